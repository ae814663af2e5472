#pragma once
// Notices a capture path that has stopped delivering audio: a device unplugged, a sound server
// gone, a driver that stalls. The path then ends with one error instead of listening to nothing.
// Thread contract: block() on the audio thread (wait-free); arm() and check() on one other
// thread (the engine thread, or the WatchdogThread while one runs).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ritmora::engine {

class CaptureWatchdog {
public:
    static constexpr double SILENCE_LIMIT_S = 1.0;  // no block for this long: the input has stopped

    using Seconds = std::function<double()>;  // a monotonic clock
    // Empty: the steady clock.
    explicit CaptureWatchdog(Seconds now = {});

    // Blocks are due from now on (the stream has just started).
    void arm();
    // One block has arrived.
    void block() noexcept { blocks_.fetch_add(1, std::memory_order_relaxed); }
    // The error text when no block has arrived for SILENCE_LIMIT_S since arm() or the last block.
    std::optional<std::string> check();

private:
    double now() const;

    Seconds now_;
    std::atomic<std::uint64_t> blocks_{0};
    std::uint64_t seen_ = 0;
    double last_change_ = 0.0;
};

// Calls check() every POLL on a thread of its own, for a capture path whose engine thread may
// itself be stuck in a blocking read. Reports a stall once, from that thread.
class WatchdogThread {
public:
    static constexpr std::chrono::milliseconds POLL{50};

    WatchdogThread(CaptureWatchdog& watchdog, std::function<void(const std::string&)> on_stall);
    ~WatchdogThread();  // stops checking and joins
    WatchdogThread(const WatchdogThread&) = delete;
    WatchdogThread& operator=(const WatchdogThread&) = delete;

    // A stall has been reported (any thread).
    bool fired() const { return fired_.load(); }

private:
    void run(CaptureWatchdog& watchdog, const std::function<void(const std::string&)>& on_stall);

    std::mutex m_;
    std::condition_variable cv_;
    bool quit_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// The text of an input that stopped while listening: "Audio input stopped: <why>".
std::string input_stopped_text(const std::string& why);

}  // namespace ritmora::engine
