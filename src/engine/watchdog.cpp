/*
 * Detects a stalled input by comparing the block counter with the value seen at the previous
 * check: a change restarts the silence time, no change lets it grow. The thread class polls that
 * check until it has reported one stall or is being destroyed.
 */
#include "engine/watchdog.h"

#include <chrono>
#include <cstdio>

namespace ritmora::engine {

CaptureWatchdog::CaptureWatchdog(Seconds now) : now_(std::move(now)) {}

double CaptureWatchdog::now() const {
    if (now_) return now_();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void CaptureWatchdog::arm() {
    // Blocks counted before this point become the baseline, so only later ones count as a sign of
    // life.
    seen_ = blocks_.load(std::memory_order_relaxed);
    last_change_ = now();
}

std::optional<std::string> CaptureWatchdog::check() {
    const std::uint64_t blocks = blocks_.load(std::memory_order_relaxed);
    const double t = now();
    if (blocks != seen_) {
        seen_ = blocks;
        // This is the time of the check, not of the block: a block at 0.01 s first seen at 0.05 s
        // is reported missing from 1.05 s on.
        last_change_ = t;
        return std::nullopt;
    }
    const double silent = t - last_change_;
    if (silent < SILENCE_LIMIT_S) return std::nullopt;
    char buf[96];
    std::snprintf(buf, sizeof buf, "no audio from the device for %.1f s", silent);
    return input_stopped_text(buf);
}

// thread_ is the last member declared, so the mutex, the condition variable and both flags exist
// before the new thread uses them.
WatchdogThread::WatchdogThread(CaptureWatchdog& watchdog, std::function<void(const std::string&)> on_stall)
    : thread_([this, &watchdog, on_stall = std::move(on_stall)] { run(watchdog, on_stall); }) {}

WatchdogThread::~WatchdogThread() {
    {
        // Setting the flag under the mutex keeps it from changing between the loop's test and its
        // sleep, where the notification would be missed.
        std::lock_guard lock(m_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void WatchdogThread::run(CaptureWatchdog& watchdog, const std::function<void(const std::string&)>& on_stall) {
    std::unique_lock lock(m_);
    while (!cv_.wait_for(lock, POLL, [&] { return quit_; })) {
        if (std::optional<std::string> text = watchdog.check()) {
            fired_ = true;
            // The callback runs without the mutex, so the destructor can set quit_ meanwhile; its
            // join still waits for the callback to return.
            lock.unlock();
            on_stall(*text);
            return;
        }
    }
}

std::string input_stopped_text(const std::string& why) { return "Audio input stopped: " + why; }

}  // namespace ritmora::engine
