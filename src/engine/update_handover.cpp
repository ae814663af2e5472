/*
 * Hands tempo updates and queued operations to a worker and brings the callbacks of each update
 * back. A slot goes from take_slot through push_update to the worker, which records into the
 * slot's UpdateResult and calls finish; pop_done then returns the slot so that its result can be
 * replayed. The ring helpers serve copies of a ring: copy_frames_since transfers only new frames,
 * and clear_frames_before repeats an earlier emptying on a later copy. Counts of queued and
 * finished updates let a caller wait for the worker.
 */
#include "engine/update_handover.h"

#include <algorithm>

namespace ritmora::engine {

void clear_frames_before(std::span<double> ring, std::uint64_t ptr_now, std::uint64_t reset_ptr) {
    const std::uint64_t m = ring.size();
    if (m == 0) return;
    // Frame f sits at f % m and only the last m frames are still held. With m = 8, ptr_now = 20
    // and reset_ptr = 15, frames 12 to 14 are zeroed, at positions 4 to 6; a reset at frame 12 or
    // before clears nothing.
    const std::uint64_t first = ptr_now > m ? ptr_now - m : 0;
    const std::uint64_t end = std::min(reset_ptr, ptr_now);
    for (std::uint64_t f = first; f < end; ++f) ring[static_cast<std::size_t>(f % m)] = 0.0;
}

// Copies the frames from since up to, but not including, now. Both rings need the same length, or
// a frame's position would differ between them.
void copy_frames_since(std::span<const double> from, std::span<double> to, std::uint64_t since, std::uint64_t now) {
    const std::uint64_t m = std::min(from.size(), to.size());
    if (m == 0 || now <= since) return;
    if (now - since >= m) {
        std::copy_n(from.begin(), m, to.begin());
        return;
    }
    // Fewer than m frames are left here, so a and b cannot be equal. With m = 8, since = 6 and now
    // = 10, positions 6 and 7 are copied first, then 0 and 1.
    const std::size_t a = static_cast<std::size_t>(since % m), b = static_cast<std::size_t>(now % m);
    if (a < b) {
        std::copy(from.begin() + static_cast<std::ptrdiff_t>(a), from.begin() + static_cast<std::ptrdiff_t>(b),
                  to.begin() + static_cast<std::ptrdiff_t>(a));
    } else {  // the span wraps around the ring's end
        std::copy(from.begin() + static_cast<std::ptrdiff_t>(a), from.begin() + static_cast<std::ptrdiff_t>(m),
                  to.begin() + static_cast<std::ptrdiff_t>(a));
        std::copy(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(b), to.begin());
    }
}

// Sets only the callbacks that user has, which is why replay can call them untested; it has to be
// given the same set. The double pointer is read at each call, so one recorder serves every slot,
// and *current must point at a result whenever a callback fires.
EngineCallbacks UpdateResult::recorder(const EngineCallbacks& user, UpdateResult* const* current) {
    EngineCallbacks cb;
    if (user.on_confidence) cb.on_confidence = [current](double c) { (*current)->add(Kind::Confidence, c); };
    if (user.on_debug_acf_curve)
        cb.on_debug_acf_curve = [current](std::span<const double> scores, std::span<const double> bpms) {
            UpdateResult& r = **current;
            // Cut to the shortest of the two inputs and the store, so both copies stay in bounds.
            r.curve_len_ = std::min({scores.size(), bpms.size(), r.scores_.size()});
            std::copy_n(scores.begin(), r.curve_len_, r.scores_.begin());
            std::copy_n(bpms.begin(), r.curve_len_, r.bpms_.begin());
            r.add(Kind::Curve, 0.0);
        };
    if (user.on_debug_acf)
        cb.on_debug_acf = [current](double conf, const std::string& fix) {
            (*current)->label_ = fix;
            (*current)->add(Kind::Acf, conf);
        };
    if (user.on_stabilized) cb.on_stabilized = [current](double v) { (*current)->add(Kind::Stabilized, v); };
    // An empty tempo is stored as 0.0 with its flag off, so that replay can tell it from a value
    // of 0.
    if (user.on_bpm)
        cb.on_bpm = [current](std::optional<double> v) { (*current)->add(Kind::Bpm, v.value_or(0.0), v.has_value()); };
    if (user.on_beat_phase) cb.on_beat_phase = [current](double t) { (*current)->add(Kind::BeatPhase, t); };
    if (user.on_tempo_change) cb.on_tempo_change = [current] { (*current)->add(Kind::TempoChange, 0.0); };
    return cb;
}

void UpdateResult::replay(const EngineCallbacks& cb) const {
    for (std::size_t i = 0; i < count_; ++i) {
        const Call& c = calls_[i];
        switch (c.kind) {
            case Kind::Confidence: cb.on_confidence(c.value); break;
            case Kind::Curve:
                cb.on_debug_acf_curve(std::span<const double>(scores_.data(), curve_len_),
                                      std::span<const double>(bpms_.data(), curve_len_));
                break;
            case Kind::Acf: cb.on_debug_acf(c.value, label_); break;
            case Kind::Stabilized: cb.on_stabilized(c.value); break;
            case Kind::Bpm: cb.on_bpm(c.present ? std::optional<double>(c.value) : std::nullopt); break;
            case Kind::BeatPhase: cb.on_beat_phase(c.value); break;
            case Kind::TempoChange: cb.on_tempo_change(); break;
        }
    }
}

void UpdateHandover::prepare(std::vector<std::unique_ptr<UpdateSlot>> slots, std::unique_ptr<TempoBuffers> tempo) {
    slots_ = std::move(slots);
    tempo_ = std::move(tempo);
}

bool UpdateHandover::push_work(const WorkItem& item) {
    if (work_.push(item)) return true;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

UpdateSlot* UpdateHandover::take_slot(std::uint32_t* index) {
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
        // One bit marks each slot in use, which limits the mask to 32 slots. pop_done leaves the
        // bit set, so a slot is not handed out again while its result is being read.
        if (in_flight_ & (1u << i)) continue;
        in_flight_ |= 1u << i;
        *index = i;
        return slots_[i].get();
    }
    skipped_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

void UpdateHandover::push_update(std::uint32_t index) {
    WorkItem item;
    item.kind = WorkItem::Kind::Update;
    item.slot = index;
    if (!push_work(item)) {
        // The worker will not see this slot, so it has to be freed here or it would stay in use.
        release(index);
        return;
    }
    updates_queued_.fetch_add(1);
    wake_.post();
}

UpdateSlot* UpdateHandover::pop_done(std::uint32_t* index) {
    if (!done_.pop(index)) return nullptr;
    return slots_[*index].get();
}

void UpdateHandover::finish(std::uint32_t index) {
    done_.push(index);  // never full: one entry per slot
    // Counted after the push, so a waiter that sees the new count finds the slot in done_.
    updates_finished_.fetch_add(1);
    wake_waiters();
}

template <typename Done>
bool UpdateHandover::wait_until(Done&& done, std::chrono::steady_clock::time_point until) {
    if (done()) return true;
    // Each sleep is short, so a post consumed by an earlier wait costs one slice at most.
    constexpr auto SLICE = std::chrono::milliseconds(5);
    waiters_.fetch_add(1);
    // Tested again after registering, as the work may have finished between the first test and the
    // count.
    bool ok = done();
    while (!ok) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        // Rounded up, so that a remainder under a millisecond sleeps for 1 ms instead of spinning
        // on a wait of 0.
        waiter_signal_.wait_for(std::min(SLICE, std::chrono::ceil<std::chrono::milliseconds>(until - now)));
        ok = done();
    }
    waiters_.fetch_sub(1);
    return ok;
}

bool UpdateHandover::wait_idle(std::chrono::steady_clock::time_point until) {
    return wait_until([this] { return idle(); }, until);
}

bool UpdateHandover::wait_updates(std::chrono::steady_clock::time_point until) {
    // The target is fixed on entry, so updates queued later do not prolong the wait: with 3 queued
    // and 2 finished, one more ends it.
    const std::uint64_t queued = updates_queued_.load();
    return wait_until([this, queued] { return updates_finished_.load() >= queued; }, until);
}

}  // namespace ritmora::engine
