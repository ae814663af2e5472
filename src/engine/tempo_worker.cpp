#include "engine/tempo_worker.h"

namespace ritmora::engine {

TempoWorker::TempoWorker(const EngineParams& p, const EngineCallbacks& user, EngineStatus& status)
    : recorder_(UpdateResult::recorder(user, &current_)), tracker_(p, recorder_, status, [this] { return now_s_; }) {}

void TempoWorker::process_pending(UpdateHandover& h) {
    h.set_busy(true);
    WorkItem item;
    while (h.pop_work(&item)) handle(h, item);
    h.set_busy(false);
}

void TempoWorker::run(UpdateHandover& h, const std::atomic<bool>& keep_running) {
    while (keep_running.load()) {
        h.wait(IDLE_WAIT);
        process_pending(h);
    }
}

void TempoWorker::handle(UpdateHandover& h, const WorkItem& item) {
    try {
        switch (item.kind) {
            case WorkItem::Kind::Onset: tracker_.record_onset(item.value); break;
            case WorkItem::Kind::ApplyPreset: tracker_.apply_preset(item.preset); break;
            case WorkItem::Kind::InjectPrior: tracker_.inject_prior(item.value); break;
            case WorkItem::Kind::ClearTapPrior: tracker_.clear_tap_prior(); break;
            case WorkItem::Kind::Update: run_update(h, item.slot); break;
        }
    } catch (...) {
        // A failing item must not end the worker; an update's slot still goes back.
        current_ = nullptr;
        if (item.kind == WorkItem::Kind::Update) h.finish(item.slot);
    }
}

void TempoWorker::run_update(UpdateHandover& h, std::uint32_t index) {
    UpdateSlot& s = h.slot(index);
    s.result.clear();
    if (!tracker_.attached()) tracker_.attach(h.take_tempo());
    // The block path never empties its rings: what an earlier update emptied is emptied here, in
    // every later copy, as if the rings had been emptied at that update's frame.
    if (reset_ptr_ > 0) {
        clear_frames_before(s.ring, s.odf_ptr, reset_ptr_);
        clear_frames_before(s.ring_short, s.odf_ptr, reset_ptr_);
        clear_frames_before(s.ring_high, s.odf_ptr, reset_ptr_);
    }
    tracker_.load_rings(s.ring, s.ring_short, s.ring_high, s.odf_ptr);
    tracker_.adopt_clock_drift(s.drift);
    now_s_ = s.now_s;
    current_ = &s.result;
    const std::uint64_t resets = tracker_.ring_resets();
    tracker_.update();
    current_ = nullptr;
    if (tracker_.ring_resets() != resets) reset_ptr_ = s.odf_ptr;
    h.finish(index);
}

}  // namespace ritmora::engine
