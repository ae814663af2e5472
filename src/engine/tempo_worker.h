#pragma once
// The tempo worker: runs the tempo update, as a unit, on the slots the block path hands over, and
// applies the onsets and tempo operations queued before them, in their order.
// Thread contract: process_pending and run on one thread at a time (the engine's worker thread, or
// the feeding thread in offline use); tracker() for read-only status from any thread (atomics).

#include <atomic>
#include <chrono>
#include <cstdint>

#include "engine/tempo.h"
#include "engine/update_handover.h"

namespace ritmora::engine {

class TempoWorker {
public:
    // The run flag's poll while no work comes: a stop and every update wake the worker at once,
    // and onsets queued alone wait for the next update (which takes them first, in order).
    static constexpr std::chrono::milliseconds IDLE_WAIT{1000};

    // user: the engine's callbacks (the update's are recorded, not called, here).
    TempoWorker(const EngineParams& p, const EngineCallbacks& user, EngineStatus& status);

    const TempoTracker& tracker() const { return tracker_; }

    // Takes every queued item and finishes it, in queue order.
    void process_pending(UpdateHandover& h);
    // Waits for work and processes it until keep_running clears.
    void run(UpdateHandover& h, const std::atomic<bool>& keep_running);

private:
    void handle(UpdateHandover& h, const WorkItem& item);
    void run_update(UpdateHandover& h, std::uint32_t index);

    UpdateResult* current_ = nullptr;  // where the running update's callbacks are recorded
    double now_s_ = 0.0;               // wall clock of the running update's frame
    std::uint64_t reset_ptr_ = 0;      // frame count of the newest update that emptied the rings
    const EngineCallbacks recorder_;
    TempoTracker tracker_;
};

}  // namespace ritmora::engine
