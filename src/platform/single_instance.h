#pragma once
// One running instance per user session: a locked file (POSIX) or a named mutex (Windows).
// Thread contract: UI thread, once at start-up.

#include <filesystem>
#include <memory>

namespace ritmora {

// Held for the life of the process; the system releases it when the process ends.
class SingleInstanceGuard {
public:
    virtual ~SingleInstanceGuard() = default;
};

enum class InstanceCheck {
    Acquired,        // this is the only instance; the guard is held
    AlreadyRunning,  // another instance holds the guard: warn and exit
    FailOpen,        // the guard could not be set up; start anyway
};

struct InstanceLock {
    InstanceCheck check = InstanceCheck::FailOpen;
    std::unique_ptr<SingleInstanceGuard> guard;
};

// Takes the guard. `lock_dir` overrides the temporary directory (tests).
InstanceLock _acquire_single_instance_lock(const std::filesystem::path& lock_dir = {});

// The warning text of a second instance on this system.
const char* already_running_text();

// Windows: sets the explicit application user model id; a no-op elsewhere.
void set_app_user_model_id(const char* id);

}  // namespace ritmora
