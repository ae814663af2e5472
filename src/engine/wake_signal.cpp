/*
 * Wraps an operating system semaphore that starts at zero, one form for Windows and one for POSIX.
 * A post made before the wait is kept in the count, so that wait returns at once.
 */
#include "engine/wake_signal.h"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <semaphore.h>

#include <cerrno>
#include <ctime>
#endif

namespace ritmora::engine {

#ifdef _WIN32

struct WakeSignal::Impl {
    HANDLE sem = CreateSemaphoreW(nullptr, 0, 0x7fffffff, nullptr);
};

WakeSignal::WakeSignal() : impl_(std::make_unique<Impl>()) {
    if (!impl_->sem) throw std::runtime_error("cannot create a semaphore");
}
WakeSignal::~WakeSignal() { CloseHandle(impl_->sem); }
void WakeSignal::post() { ReleaseSemaphore(impl_->sem, 1, nullptr); }
bool WakeSignal::wait_for(std::chrono::milliseconds limit) {
    return WaitForSingleObject(impl_->sem, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

#else

struct WakeSignal::Impl {
    sem_t sem;
};

WakeSignal::WakeSignal() : impl_(std::make_unique<Impl>()) {
    if (sem_init(&impl_->sem, 0, 0) != 0) throw std::runtime_error("cannot create a semaphore");
}
WakeSignal::~WakeSignal() { sem_destroy(&impl_->sem); }
void WakeSignal::post() { sem_post(&impl_->sem); }
bool WakeSignal::wait_for(std::chrono::milliseconds limit) {
    // sem_timedwait takes an absolute CLOCK_REALTIME deadline with nanoseconds below one second.
    // From .3 s, a limit of 900 ms gives 1200000000 ns: one second is carried and 200000000 stays.
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    const long long ns = static_cast<long long>(until.tv_nsec) + limit.count() * 1000000LL;
    until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    until.tv_nsec = static_cast<long>(ns % 1000000000LL);
    // A signal handler can interrupt the wait; as the deadline is absolute, waiting again does not
    // lengthen the limit.
    while (sem_timedwait(&impl_->sem, &until) != 0)
        if (errno != EINTR) return false;
    return true;
}

#endif

}  // namespace ritmora::engine
