#pragma once
// Runs every HTTP connection on a thread of its own, up to a limit, and waits for them at the end.
// Thread contract: enqueue is called by the accept thread; wait_idle and stop by the owner; the
// counters from any thread.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include <httplib.h>

namespace ritmora {

class RequestThreads {
public:
    explicit RequestThreads(std::size_t max_threads) : max_threads_(max_threads) {}
    ~RequestThreads() { wait_idle(); }
    RequestThreads(const RequestThreads&) = delete;
    RequestThreads& operator=(const RequestThreads&) = delete;

    // Starts `fn` on a new detached thread. At the limit it waits for a thread to end (the kernel's
    // accept queue then holds new connections). Once stopping, `fn` runs on the caller's thread,
    // where the server, being stopped, only closes the connection.
    void enqueue(std::function<void()> fn);
    // From now on enqueue runs tasks inline instead of waiting for a free thread.
    void stop();
    // Returns once every started thread has finished.
    void wait_idle();
    std::size_t active() const;

    // The task queue handed to httplib: a view on this object that httplib may delete.
    httplib::TaskQueue* make_queue();

private:
    void finished();

    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t active_ = 0;
    bool stopping_ = false;
};

}  // namespace ritmora
