#ifndef _WIN32
#include "platform/close_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace ritmora {

namespace {

constexpr unsigned char REQUEST = 1, QUIT = 0;
constexpr int SIGNALS[] = {SIGTERM, SIGINT};

// The write end of the wake-up pipe, for the handler; -1 while no CloseSignals is alive.
std::atomic<int> g_wake_fd{-1};

void on_signal(int) {
    const int saved = errno;
    const unsigned char b = REQUEST;
    const int fd = g_wake_fd.load();
    if (fd >= 0) [[maybe_unused]]
        ssize_t n = ::write(fd, &b, 1);  // full pipe: a request is pending anyway
    errno = saved;
}

// The handler only writes a byte; a thread of ours reads it and makes the call.
class PosixCloseSignals final : public CloseSignals {
public:
    PosixCloseSignals(int read_fd, int write_fd, std::function<void()> on_request)
        : read_fd_(read_fd), write_fd_(write_fd), on_request_(std::move(on_request)) {
        thread_ = std::thread([this] { run(); });
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < std::size(SIGNALS); ++i) sigaction(SIGNALS[i], &sa, &old_[i]);
    }

    ~PosixCloseSignals() override {
        for (std::size_t i = 0; i < std::size(SIGNALS); ++i) sigaction(SIGNALS[i], &old_[i], nullptr);
        g_wake_fd.store(-1);
        const unsigned char b = QUIT;
        // The reader always drains, so a blocking write of the quit byte cannot stall for long.
        int flags = ::fcntl(write_fd_, F_GETFL);
        ::fcntl(write_fd_, F_SETFL, flags & ~O_NONBLOCK);
        while (::write(write_fd_, &b, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
        ::close(read_fd_);
        ::close(write_fd_);
    }

private:
    void run() {
        for (;;) {
            unsigned char b = QUIT;
            const ssize_t n = ::read(read_fd_, &b, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || b == QUIT) return;
            on_request_();
        }
    }

    int read_fd_, write_fd_;
    std::function<void()> on_request_;
    std::thread thread_;
    struct sigaction old_[std::size(SIGNALS)]{};
};

}  // namespace

std::unique_ptr<CloseSignals> install_close_signals(std::function<void()> on_request) {
    if (!on_request || g_wake_fd.load() >= 0) return nullptr;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    int expected = -1;
    if (!g_wake_fd.compare_exchange_strong(expected, fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return nullptr;
    }
    return std::make_unique<PosixCloseSignals>(fds[0], fds[1], std::move(on_request));
}

}  // namespace ritmora
#endif
