#pragma once
// Wakes one waiting thread: a counting semaphore of the operating system.
// Thread contract: post from any thread, real-time safe (no lock, no allocation; a system call
// only when a thread waits); wait_for on one thread.

#include <chrono>
#include <memory>

namespace ritmora::engine {

class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void post();
    // True when posted (one post consumed), false after `limit`.
    bool wait_for(std::chrono::milliseconds limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ritmora::engine
