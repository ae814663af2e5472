#pragma once
// Lets callbacks into the application through until it is closed; closing waits for the ones in
// progress, so none runs after close returns.
// Thread contract: Pass on any thread (wait-free); close on the owner's thread (waits, bounded,
// for callbacks in progress).

#include <atomic>
#include <chrono>
#include <thread>

namespace ritmora::engine {

class CallbackGate {
public:
    // Held for a stretch of callbacks; check open() before making them.
    class Pass {
    public:
        explicit Pass(CallbackGate& g) : g_(g) {
            g_.in_progress_.fetch_add(1);
            open_ = g_.open_.load();
        }
        ~Pass() { g_.in_progress_.fetch_sub(1); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        bool open() const { return open_; }

    private:
        CallbackGate& g_;
        bool open_ = false;
    };

    // Closes the gate; true once no callback is in progress, false if some still is after `limit`.
    bool close(std::chrono::milliseconds limit) {
        open_.store(false);
        const auto until = std::chrono::steady_clock::now() + limit;
        while (in_progress_.load() != 0) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::yield();
        }
        return true;
    }
    bool is_open() const { return open_.load(); }

private:
    // Sequentially consistent on both sides: a pass either sees the gate closed, or close sees
    // the pass in progress and waits for it.
    std::atomic<bool> open_{true};
    std::atomic<int> in_progress_{0};
};

}  // namespace ritmora::engine
