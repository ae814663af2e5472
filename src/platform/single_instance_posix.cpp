#ifndef _WIN32
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>

namespace ritmora {

namespace {

class LockFileGuard : public SingleInstanceGuard {
public:
    explicit LockFileGuard(int fd) : fd_(fd) {}
    // The file stays open (and locked) until the process ends; it is never deleted.
    ~LockFileGuard() override { ::close(fd_); }

private:
    int fd_;
};

}  // namespace

InstanceLock _acquire_single_instance_lock(const std::filesystem::path& lock_dir) {
    InstanceLock result;
    std::filesystem::path dir = lock_dir;
    if (dir.empty()) {
        std::error_code ec;
        dir = std::filesystem::temp_directory_path(ec);
        if (ec) return result;  // fail open
    }
    const std::filesystem::path file = dir / "ritmora.lock";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        // A lock file we cannot open (another user's in a shared /tmp) counts as a running instance.
        result.check = InstanceCheck::AlreadyRunning;
        return result;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        result.check = InstanceCheck::AlreadyRunning;
        return result;
    }
    result.check = InstanceCheck::Acquired;
    result.guard = std::make_unique<LockFileGuard>(fd);
    return result;
}

const char* already_running_text() { return "Ritmora is already running."; }

void set_app_user_model_id(const char*) {}

}  // namespace ritmora
#endif
