#pragma once
// A sequence lock for one writer and any number of readers: the writer never waits, and a reader
// copies again when a write overlapped its copy. The guarded data are atomics read and written
// relaxed, so an overlapped copy is discarded, never a data race.
// Thread contract: write_begin/write_end on one writer at a time; read on any thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace ritmora {

class SeqLock {
public:
    void write_begin() noexcept {
        seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    void write_end() noexcept { seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    // Runs `copy` until it ran with no write in between.
    template <class Copy>
    void read(Copy&& copy) const {
        for (;;) {
            const std::uint64_t before = seq_.load(std::memory_order_acquire);
            if (before & 1) {
                std::this_thread::yield();  // a write is under way: it is a bounded copy
                continue;
            }
            copy();
            std::atomic_thread_fence(std::memory_order_acquire);
            if (seq_.load(std::memory_order_relaxed) == before) return;
        }
    }

private:
    std::atomic<std::uint64_t> seq_{0};
};

// A fixed-size ring of atomics under a SeqLock's protection: push by the writer, at(i) in a read.
template <class T, std::size_t N>
class AtomicRing {
public:
    void push(T x) noexcept {
        const std::size_t h = head_.load(std::memory_order_relaxed);
        v_[h].store(x, std::memory_order_relaxed);
        head_.store((h + 1) % N, std::memory_order_relaxed);
        const std::size_t c = count_.load(std::memory_order_relaxed);
        if (c < N) count_.store(c + 1, std::memory_order_relaxed);
    }
    void clear() noexcept {
        head_.store(0, std::memory_order_relaxed);
        count_.store(0, std::memory_order_relaxed);
    }
    std::size_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
    std::size_t head() const noexcept { return head_.load(std::memory_order_relaxed); }
    // Entry i of `count` entries ending before `head` (0: the oldest).
    T at(std::size_t head, std::size_t count, std::size_t i) const noexcept {
        return v_[(head + N - count + i) % N].load(std::memory_order_relaxed);
    }

private:
    std::array<std::atomic<T>, N> v_{};
    std::atomic<std::size_t> head_{0}, count_{0};
};

}  // namespace ritmora
