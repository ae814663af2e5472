#pragma once
// A bounded lock-free queue of small trivially copyable commands: any number of producers, one
// consumer (a bounded ring with one sequence word per cell, after D. Vyukov).
// Thread contract: try_push on any thread, never blocking, never allocating (false when full);
// try_pop on the consumer thread only.

#include <array>
#include <atomic>
#include <cstddef>
#include <type_traits>

namespace ritmora {

template <class T, std::size_t N>
class CommandQueue {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "capacity must be a power of two");
    static_assert(std::is_trivially_copyable_v<T>);

public:
    CommandQueue() {
        for (std::size_t i = 0; i < N; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
    }
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    bool try_push(const T& v) noexcept {
        std::size_t pos = head_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& c = cells_[pos & (N - 1)];
            const std::size_t seq = c.seq.load(std::memory_order_acquire);
            const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
            if (diff == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    c.value = v;
                    c.seq.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;  // full
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
    }

    bool try_pop(T& out) noexcept {
        Cell& c = cells_[tail_ & (N - 1)];
        const std::size_t seq = c.seq.load(std::memory_order_acquire);
        if (static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(tail_ + 1) < 0) return false;
        out = c.value;
        c.seq.store(tail_ + N, std::memory_order_release);
        ++tail_;
        return true;
    }

    static constexpr std::size_t capacity() { return N; }

private:
    struct Cell {
        std::atomic<std::size_t> seq{0};
        T value{};
    };
    std::array<Cell, N> cells_{};
    alignas(64) std::atomic<std::size_t> head_{0};  // producers
    alignas(64) std::size_t tail_ = 0;              // consumer only
};

}  // namespace ritmora
