/*
 * Builds the wake-up on a Win32 semaphore, whose count keeps posts that come before the wait.
 */
#ifdef _WIN32

#include "osc/wakeup.h"

#include <windows.h>

namespace ritmora {

struct Wakeup::Impl {
    HANDLE sem = nullptr;
};

Wakeup::Wakeup() : impl_(std::make_unique<Impl>()) { impl_->sem = CreateSemaphoreW(nullptr, 0, 0x7fffffff, nullptr); }
Wakeup::~Wakeup() {
    if (impl_->sem) CloseHandle(impl_->sem);
}

void Wakeup::post() noexcept { ReleaseSemaphore(impl_->sem, 1, nullptr); }
void Wakeup::wait() noexcept { WaitForSingleObject(impl_->sem, INFINITE); }

void Wakeup::wait_until(std::chrono::steady_clock::time_point deadline) noexcept {
    using namespace std::chrono;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return;
    // The cap keeps a far deadline from turning into INFINITE (0xffffffff) when narrowed to a
    // DWORD; the longest single wait is about 24 days.
    WaitForSingleObject(impl_->sem, static_cast<DWORD>(left > 0x7ffffffe ? 0x7ffffffe : left));
}

}  // namespace ritmora

#endif  // _WIN32
