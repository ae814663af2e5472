// The system's close requests (SIGTERM, SIGINT) arrive as calls on a thread of their own.
#include "platform/close_signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace ritmora {
namespace {

using namespace std::chrono_literals;

// The callback runs on another thread, so count and thread are written under mu and cv wakes the
// test body. callback() captures this, so a Calls object has to outlive the handler it is given
// to.
struct Calls {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    std::thread::id thread;

    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mu);
            ++count;
            thread = std::this_thread::get_id();
            cv.notify_all();
        };
    }
    // Waits for at least n calls, so one that came before the wait began still counts. Gives false
    // after 10 s instead of hanging.
    bool wait_for(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return count >= n; });
    }
};

// With a null new action sigaction just reads the present one, so asking changes nothing.
void (*handler_of(int sig))(int) {
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

TEST(CloseSignals, EachSignalIsACallOffTheSignalledThreadAndTheOldHandlerComesBack) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto* const before = handler_of(sig);
        // Declared before signals and therefore destroyed after it, also when an ASSERT leaves the
        // body early.
        Calls calls;
        auto signals = install_close_signals(calls.callback());
        ASSERT_TRUE(signals);
        EXPECT_NE(handler_of(sig), before);

        ASSERT_EQ(::kill(::getpid(), sig), 0);
        ASSERT_TRUE(calls.wait_for(1));
        EXPECT_NE(calls.thread, std::this_thread::get_id());
        // A second request is passed on too; the close sequence itself ignores repeats.
        ASSERT_EQ(::kill(::getpid(), sig), 0);
        ASSERT_TRUE(calls.wait_for(2));

        signals.reset();
        EXPECT_EQ(handler_of(sig), before);
        std::lock_guard lock(calls.mu);
        EXPECT_EQ(calls.count, 2);
    }
}

TEST(CloseSignals, OneAtATimeAndNeverWithoutACallback) {
    Calls calls;
    EXPECT_FALSE(install_close_signals(nullptr));
    auto first = install_close_signals(calls.callback());
    ASSERT_TRUE(first);
    EXPECT_FALSE(install_close_signals(calls.callback()));
    first.reset();
    // The result is a temporary that ends with this statement, so nothing stays installed for
    // later tests.
    EXPECT_TRUE(install_close_signals(calls.callback()));
}

}  // namespace
}  // namespace ritmora
