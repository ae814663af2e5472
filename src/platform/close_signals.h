#pragma once
// The system's requests to end the program, turned into one ordinary callback: SIGTERM and SIGINT
// (logout, Ctrl+C) on POSIX; Ctrl+C, Ctrl+Break and closing the console window on Windows.
// Thread contract: install and destroy on the UI thread. The callback runs on another thread
// (never inside a signal handler) and should only post work to the UI thread. Once the object
// is destroyed the callback is not called again.

#include <functional>
#include <memory>

namespace ritmora {

class CloseSignals {
public:
    // Restores the handlers that were there before. On Windows a console close that is waiting
    // for the close sequence may now let the system end the process.
    virtual ~CloseSignals() = default;
};

// Installs the handlers. Null when they cannot be installed or another CloseSignals is alive;
// the program then runs without them.
std::unique_ptr<CloseSignals> install_close_signals(std::function<void()> on_request);

}  // namespace ritmora
