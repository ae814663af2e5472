/*
 * Detects a second instance through a named mutex: whoever creates the name first holds it through
 * the guard, and later callers find it taken.
 */
#ifdef _WIN32
#include "platform/single_instance.h"

#include <shobjidl.h>
#include <windows.h>

#include <string>

namespace ritmora {

namespace {

constexpr DWORD kErrorAlreadyExists = 183;

class MutexGuard : public SingleInstanceGuard {
public:
    explicit MutexGuard(HANDLE h) : h_(h) {}
    ~MutexGuard() override { CloseHandle(h_); }

private:
    HANDLE h_;
};

std::wstring widen(const char* s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    // n counts the terminating null, so "abc" gives n = 4 and a string of length 3; a failed
    // conversion (n = 0) gives an empty string.
    std::wstring w(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    return w;
}

}  // namespace

InstanceLock _acquire_single_instance_lock(const std::filesystem::path&) {
    InstanceLock result;
    HANDLE h = CreateMutexW(nullptr, TRUE, L"Ritmora_SingleInstance");
    // Read straight after the create call, before another system call can overwrite it.
    DWORD err = GetLastError();
    if (err == kErrorAlreadyExists) {
        // An existing mutex still yields a valid handle, which would keep the name alive if left
        // open.
        if (h) CloseHandle(h);
        result.check = InstanceCheck::AlreadyRunning;
        return result;
    }
    if (!h) return result;  // fail open
    result.check = InstanceCheck::Acquired;
    result.guard = std::make_unique<MutexGuard>(h);
    return result;
}

const char* already_running_text() { return "Ritmora is already running.\nCheck the taskbar or the system tray."; }

void set_app_user_model_id(const char* id) { SetCurrentProcessExplicitAppUserModelID(widen(id).c_str()); }

}  // namespace ritmora
#endif
