#pragma once
// Names the calling thread for the system's tools (top -H, /proc/PID/task/*/comm); at most 15
// characters are kept. Thread contract: any thread, about itself; a single cheap system call.

namespace ritmora {

void name_this_thread(const char* name) noexcept;

}  // namespace ritmora
