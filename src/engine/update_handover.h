#pragma once
// The hand-over of tempo updates from the block path to the tempo worker: the block path keeps the
// onset-strength rings, copies them into a free update slot at an update frame and queues the
// slot behind the onsets and tempo operations that came before it; the worker runs the update on
// the slot, records the update's callbacks in it and hands it back, and the block path makes those
// callbacks at its next block end, in their order.
// Thread contract: one producer (the audio thread: push_*, take_slot, pop_done, release) and one
// consumer (the worker: pop_work, finish); wait-free on both sides, no allocation after prepare;
// counters readable from any thread; wait_idle on any thread but the worker's (tools and tests).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/clock_drift.h"
#include "engine/engine_params.h"
#include "engine/spsc_queue.h"
#include "engine/tempo.h"
#include "engine/tempo_preset.h"
#include "engine/wake_signal.h"

namespace ritmora::engine {

namespace handover_consts {
inline constexpr std::size_t SLOTS = 4;             // updates in flight: about 1.4 s of backlog
inline constexpr std::size_t WORK_CAPACITY = 1024;  // queued onsets, operations and updates
inline constexpr std::size_t MAX_CALLS = 8;         // callbacks one update makes at most
}  // namespace handover_consts

// Zeroes the values of every frame before `reset_ptr` that a ring of ring.size() values still
// holds after `ptr_now` frames: what an update that emptied the ring at frame count reset_ptr
// left of them.
void clear_frames_before(std::span<double> ring, std::uint64_t ptr_now, std::uint64_t reset_ptr);

// Copies the values of the frames from `since` to `now` (frame counts) from one ring to another of
// the same length: all of them when the ring has wrapped since.
void copy_frames_since(std::span<const double> from, std::span<double> to, std::uint64_t since, std::uint64_t now);

// The long and short onset-strength rings as the block path writes them, and the high bands' part
// of the newest values (as long as the short ring). An update that empties the rings does so on
// the worker's copy; the worker empties the same frames in every later copy.
class OdfRings {
public:
    explicit OdfRings(const DerivedSizes& s) : ring_(s.n, 0.0), ring_short_(s.n_s, 0.0), ring_high_(s.n_s, 0.0) {}
    void push(double flux, double high) {
        ring_[static_cast<std::size_t>(ptr_ % ring_.size())] = flux;
        ring_short_[static_cast<std::size_t>(ptr_ % ring_short_.size())] = flux;
        ring_high_[static_cast<std::size_t>(ptr_ % ring_high_.size())] = high;
        ++ptr_;
    }
    std::uint64_t ptr() const { return ptr_; }
    std::span<const double> ring() const { return ring_; }
    std::span<const double> ring_short() const { return ring_short_; }
    std::span<const double> ring_high() const { return ring_high_; }

private:
    std::vector<double> ring_, ring_short_, ring_high_;
    std::uint64_t ptr_ = 0;
};

// One update's callbacks, recorded where the update ran and made again on the audio thread.
class UpdateResult {
public:
    explicit UpdateResult(std::size_t max_lags) : scores_(max_lags, 0.0), bpms_(max_lags, 0.0) {}
    void clear() { count_ = 0; }
    // Callbacks that record into *current for the callbacks `user` has (absent ones stay absent).
    static EngineCallbacks recorder(const EngineCallbacks& user, UpdateResult* const* current);
    // Makes the recorded callbacks through `cb`, in the order they were recorded.
    void replay(const EngineCallbacks& cb) const;

private:
    enum class Kind : std::uint8_t { Confidence, Curve, Acf, Stabilized, Bpm, BeatPhase, TempoChange };
    struct Call {
        Kind kind = Kind::Confidence;
        double value = 0.0;
        bool present = true;  // on_bpm: a tempo, not "no tempo"
    };
    void add(Kind kind, double value, bool present = true) {
        if (count_ < calls_.size()) calls_[count_++] = Call{kind, value, present};
    }
    std::array<Call, handover_consts::MAX_CALLS> calls_{};
    std::size_t count_ = 0;
    std::vector<double> scores_, bpms_;  // the lag score curve
    std::size_t curve_len_ = 0;
    std::string label_;  // the correction label (a few bytes: no allocation)
};

// What the worker needs for one update, and what it gives back.
struct UpdateSlot {
    explicit UpdateSlot(const DerivedSizes& s)
        : ring(s.n, 0.0), ring_short(s.n_s, 0.0), ring_high(s.n_s, 0.0), result(s.n) {}
    std::vector<double> ring, ring_short, ring_high;  // as the block path held them
    std::uint64_t odf_ptr = 0;  // frame count at the fill; the next fill copies only what came after
    double now_s = 0.0;         // wall clock at the update frame
    ClockDrift drift;
    UpdateResult result;
};

// Audio thread to worker, in the order things happened between two blocks.
struct WorkItem {
    enum class Kind : std::uint8_t { Onset, ApplyPreset, InjectPrior, ClearTapPrior, Update };
    Kind kind = Kind::Onset;
    std::uint32_t slot = 0;  // Update
    double value = 0.0;      // Onset: its time; InjectPrior: the tempo
    TempoPreset preset;      // ApplyPreset
};

class UpdateHandover {
public:
    // Slots and the tempo state the worker adopts with the first update; before the first block.
    void prepare(std::vector<std::unique_ptr<UpdateSlot>> slots, std::unique_ptr<TempoBuffers> tempo);
    bool prepared() const { return !slots_.empty(); }

    // Producer. False when the queue is full (the item is dropped and counted).
    bool push_work(const WorkItem& item);
    // Producer: a free slot, or none when every slot is in flight (the update is skipped and counted).
    UpdateSlot* take_slot(std::uint32_t* index);
    // Producer: queues the filled slot and wakes the worker.
    void push_update(std::uint32_t index);
    // Producer: the next slot the worker has finished, in queue order; release it after use.
    UpdateSlot* pop_done(std::uint32_t* index);
    void release(std::uint32_t index) { in_flight_ &= ~(1u << index); }
    void wake() { wake_.post(); }

    // Consumer.
    bool pop_work(WorkItem* item) { return work_.pop(item); }
    UpdateSlot& slot(std::uint32_t index) { return *slots_[index]; }
    std::unique_ptr<TempoBuffers> take_tempo() { return std::move(tempo_); }
    void finish(std::uint32_t index);
    bool wait(std::chrono::milliseconds limit) { return wake_.wait_for(limit); }

    // Any thread.
    long long skipped_updates() const { return skipped_.load(std::memory_order_relaxed); }
    long long dropped_items() const { return dropped_.load(std::memory_order_relaxed); }
    // The worker has taken every queued item and finished it (finished slots may wait in pop_done).
    bool idle() const { return work_.empty() && busy_.load() == 0; }
    // Consumer. Going idle wakes the threads in wait_idle (a system call only when one waits).
    void set_busy(bool b) {
        busy_.store(b ? 1 : 0);
        if (!b) wake_waiters();
    }
    // Waits until idle() or `until`, asleep (no polling); true when idle.
    bool wait_idle(std::chrono::steady_clock::time_point until);
    // Waits until every update queued so far is finished (onsets and operations queued after the
    // last of them may still wait) or `until`; true when they are. No system call when they are.
    bool wait_updates(std::chrono::steady_clock::time_point until);

private:
    std::vector<std::unique_ptr<UpdateSlot>> slots_;
    std::unique_ptr<TempoBuffers> tempo_;
    std::uint32_t in_flight_ = 0;  // producer only: bit i set while slot i is out
    SpscQueue<WorkItem, handover_consts::WORK_CAPACITY> work_;
    SpscQueue<std::uint32_t, handover_consts::SLOTS> done_;
    WakeSignal wake_;
    std::atomic<long long> skipped_{0}, dropped_{0};
    std::atomic<int> busy_{0};
    std::atomic<std::uint64_t> updates_queued_{0}, updates_finished_{0};
    // Sequentially consistent with busy_ and updates_finished_: either the worker sees a waiter or
    // the waiter sees what it waits for.
    std::atomic<int> waiters_{0};
    WakeSignal waiter_signal_;
    void wake_waiters() {
        if (waiters_.load() > 0) waiter_signal_.post();
    }
    template <typename Done>
    bool wait_until(Done&& done, std::chrono::steady_clock::time_point until);
};

}  // namespace ritmora::engine
