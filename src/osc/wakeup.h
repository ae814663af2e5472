#pragma once
// A wake-up signal for one waiting thread (a counting semaphore with a precise deadline).
// Thread contract: post on any thread, never blocking and taking no lock (safe on the audio
// thread); wait and wait_until on the one waiting thread.

#include <chrono>
#include <memory>

namespace ritmora {

class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void post() noexcept;
    void wait() noexcept;
    // Returns on a post or once `deadline` has come.
    void wait_until(std::chrono::steady_clock::time_point deadline) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ritmora
