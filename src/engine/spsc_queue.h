#pragma once
// A bounded single-producer single-consumer FIFO of trivially copyable values.
// Thread contract: push on one thread, pop on one other thread; wait-free on both sides, no
// allocation after construction.

#include <array>
#include <atomic>
#include <cstddef>
#include <type_traits>

namespace ritmora::engine {

template <typename T, std::size_t Capacity>
class SpscQueue {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(std::atomic<std::size_t>::is_always_lock_free);

public:
    // Producer only. False when full (the value is not queued).
    bool push(const T& v) {
        const std::size_t t = tail_.load(std::memory_order_relaxed);
        if (t - head_.load(std::memory_order_acquire) >= Capacity) return false;
        slots_[t % Capacity] = v;
        tail_.store(t + 1, std::memory_order_release);
        return true;
    }
    // Consumer only. False when empty.
    bool pop(T* out) {
        const std::size_t h = head_.load(std::memory_order_relaxed);
        if (h == tail_.load(std::memory_order_acquire)) return false;
        *out = slots_[h % Capacity];
        head_.store(h + 1, std::memory_order_release);
        return true;
    }
    // Either side; a snapshot that may be stale by the time it returns.
    bool empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }

private:
    std::array<T, Capacity> slots_{};
    alignas(64) std::atomic<std::size_t> head_{0};  // consumer only
    alignas(64) std::atomic<std::size_t> tail_{0};  // producer only
};

}  // namespace ritmora::engine
