/*
 * Builds the wake-up on an unnamed POSIX semaphore, whose count remembers posts made before the
 * waiting thread arrives.
 */
#ifndef _WIN32

#include "osc/wakeup.h"

#include <cerrno>
#include <ctime>

#include <semaphore.h>

namespace ritmora {

struct Wakeup::Impl {
    sem_t sem;
};

Wakeup::Wakeup() : impl_(std::make_unique<Impl>()) { sem_init(&impl_->sem, 0, 0); }
Wakeup::~Wakeup() { sem_destroy(&impl_->sem); }

void Wakeup::post() noexcept { sem_post(&impl_->sem); }

void Wakeup::wait() noexcept {
    // A signal handler can interrupt the wait with EINTR; going round again keeps that from
    // passing for a post.
    while (sem_wait(&impl_->sem) != 0 && errno == EINTR) {
    }
}

void Wakeup::wait_until(std::chrono::steady_clock::time_point deadline) noexcept {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(deadline.time_since_epoch()).count();
    // Past this line ns is positive, so the timespec never gets a negative nanosecond field, which
    // the semaphore call would reject.
    if (ns <= 0) return;
#ifdef __linux__
    // steady_clock is CLOCK_MONOTONIC here, so the deadline needs no conversion.
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (sem_clockwait(&impl_->sem, CLOCK_MONOTONIC, &ts) != 0 && errno == EINTR) {
    }
#else
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return;
    // sem_timedwait counts on the realtime clock, so the time left is added to system_clock's now.
    const auto wall = duration_cast<nanoseconds>((system_clock::now() + left).time_since_epoch()).count();
    timespec ts{static_cast<time_t>(wall / 1000000000), static_cast<long>(wall % 1000000000)};
    while (sem_timedwait(&impl_->sem, &ts) != 0 && errno == EINTR) {
    }
#endif
}

}  // namespace ritmora

#endif  // _WIN32
