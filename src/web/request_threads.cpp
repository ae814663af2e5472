#include "web/request_threads.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

namespace ritmora {

namespace {

// Waiting time before another try when the system refuses a new thread.
constexpr auto THREAD_RETRY = std::chrono::milliseconds(20);

// httplib deletes its queue after shutdown; the threads belong to RequestThreads.
class QueueView : public httplib::TaskQueue {
public:
    explicit QueueView(RequestThreads& owner) : owner_(owner) {}
    void enqueue(std::function<void()> fn) override { owner_.enqueue(std::move(fn)); }
    void shutdown() override {}

private:
    RequestThreads& owner_;
};

}  // namespace

httplib::TaskQueue* RequestThreads::make_queue() { return new QueueView(*this); }

void RequestThreads::enqueue(std::function<void()> fn) {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || active_ < max_threads_; });
            if (stopping_) break;
            ++active_;
        }
        try {
            std::thread([this, task]() mutable {
                try {
                    (*task)();
                } catch (...) {
                    // httplib answers handler failures itself; nothing may leave this thread.
                }
                task.reset();
                finished();
            }).detach();
            return;
        } catch (const std::system_error&) {
            // No thread to be had right now: try again shortly.
            finished();
            std::this_thread::sleep_for(THREAD_RETRY);
        }
    }
    (*task)();
}

void RequestThreads::finished() {
    std::lock_guard lock(mutex_);
    --active_;
    changed_.notify_all();
}

void RequestThreads::stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
}

void RequestThreads::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return active_ == 0; });
}

std::size_t RequestThreads::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

}  // namespace ritmora
