#ifdef _WIN32
#include "platform/close_signals.h"

#include <windows.h>

#include <mutex>

namespace ritmora {

namespace {

// The system ends the process as soon as the handler of a console close returns, and at the
// latest about 5 s after the event: wait for the close sequence a little less than that.
constexpr DWORD CLOSE_WAIT_MS = 4500;

std::mutex g_mu;
std::function<void()> g_on_request;  // empty while no CloseSignals is alive
HANDLE g_closed = nullptr;           // manual-reset event: the close sequence has run

// Runs on a thread the system creates for each console event.
BOOL WINAPI on_console_event(DWORD type) {
    HANDLE closed = nullptr;
    {
        std::lock_guard lock(g_mu);
        if (!g_on_request) return FALSE;
        g_on_request();  // only posts; under the lock so it never runs after destruction
        closed = g_closed;
    }
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(closed, CLOSE_WAIT_MS);
    return TRUE;
}

class ConsoleCloseSignals final : public CloseSignals {
public:
    ~ConsoleCloseSignals() override {
        SetConsoleCtrlHandler(on_console_event, FALSE);
        std::lock_guard lock(g_mu);
        g_on_request = nullptr;
        SetEvent(g_closed);  // left open: a waiting handler may still hold it
    }
};

}  // namespace

std::unique_ptr<CloseSignals> install_close_signals(std::function<void()> on_request) {
    if (!on_request) return nullptr;
    std::lock_guard lock(g_mu);
    if (g_on_request) return nullptr;
    if (!g_closed) g_closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_closed || !ResetEvent(g_closed)) return nullptr;
    g_on_request = std::move(on_request);
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
        g_on_request = nullptr;
        return nullptr;
    }
    return std::make_unique<ConsoleCloseSignals>();
}

}  // namespace ritmora
#endif
