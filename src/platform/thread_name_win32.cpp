/*
 * Names the calling thread through SetThreadDescription, looked up once at run time so that a
 * Windows without it merely skips the naming.
 */
#ifdef _WIN32

#include "platform/thread_name.h"

#include <string>

#include <windows.h>

namespace ritmora {

void name_this_thread(const char* name) noexcept {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set) return;
    wchar_t wide[16] = {};
    // The zeroed 16th element stays as terminator; unsigned char stops bytes above 0x7f from
    // sign-extending.
    for (int i = 0; i < 15 && name[i]; ++i) wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
    set(GetCurrentThread(), wide);
}

}  // namespace ritmora

#endif  // _WIN32
