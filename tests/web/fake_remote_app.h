/*
 * Records commands from any thread and carries them out later on one thread. Each remote_ command
 * goes through post(), which logs it and queues a closure; ui_loop takes the closures one by one
 * and lets them change the state. Reads skip the queue, so a change is visible only once its
 * closure has run, and a test calls wait_ui_idle before looking. The queue and the state have
 * separate mutexes, and no member takes one while holding the other, so slow UI work does not
 * block posting.
 */
#pragma once
// A stand-in for the application behind the web remote: its state under one mutex, and a UI
// thread of its own that runs the posted commands in order, like the real controller would.
// Thread contract: every member is safe from any thread.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "web/remote_app.h"

namespace ritmora::test {

class FakeRemoteApp : public RemoteApp {
public:
    struct Command {
        std::string name;
        std::string arg;     // the preset name
        double arrival = 0;  // the tap instant handed over by the server
    };

    FakeRemoteApp() {
        state_.preset = "Auto";
        state_.presets = {"Auto", "Rock / Live", "Techno", "Hip-Hop"};
        ranges_ = {{"Auto", {60, 200}}, {"Rock / Live", {90, 180}}, {"Techno", {120, 150}}, {"Hip-Hop", {70, 110}}};
        // Started last, when the members the thread uses are all constructed and the presets are
        // filled in.
        ui_ = std::thread([this] { ui_loop(); });
    }
    // A closure that is already running is finished, but those still queued are dropped, even
    // while the UI is held. Joining before the members go keeps the thread from using destroyed
    // ones.
    ~FakeRemoteApp() override {
        {
            std::lock_guard lock(queue_mutex_);
            quit_ = true;
        }
        queue_cv_.notify_all();
        ui_.join();
    }
    FakeRemoteApp(const FakeRemoteApp&) = delete;
    FakeRemoteApp& operator=(const FakeRemoteApp&) = delete;

    // RemoteApp
    void read_remote_state(RemoteState& out) const override {
        std::lock_guard lock(state_mutex_);
        out = state_;
    }
    bool remote_running() const override {
        std::lock_guard lock(state_mutex_);
        return state_.running;
    }
    void remote_start() override {
        post(Command{"start", "", 0.0}, [this] { ui_start(); });
    }
    void remote_stop() override {
        post(Command{"stop", "", 0.0}, [this] { ui_stop(); });
    }
    void remote_resync() override {
        // Changes no state, but still passes through the queue, so it is logged, delayed and held
        // like the others.
        post(Command{"resync", "", 0.0}, [] {});
    }
    void remote_toggle_lock() override {
        post(Command{"lock", "", 0.0}, [this] { edit([](RemoteState& s) { s.locked = !s.locked; }); });
    }
    void remote_div2() override {
        // Halving stops at 0.25 and doubling at 4: from 0.5, two calls give 0.25 and 0.25. A tempo
        // already in bpm is not rescaled; the factor counts from the next tap.
        post(Command{"div2", "", 0.0},
             [this] { edit([](RemoteState& s) { s.factor = std::max(0.25, s.factor / 2); }); });
    }
    void remote_mul2() override {
        post(Command{"mul2", "", 0.0},
             [this] { edit([](RemoteState& s) { s.factor = std::min(4.0, s.factor * 2); }); });
    }
    void remote_tap(double arrival) override {
        // The instant travels with the closure, so a held or slow UI thread does not distort the
        // tapped tempo.
        post(Command{"tap", "", arrival}, [this, arrival] { ui_tap(arrival); });
    }
    void remote_preset(const std::string& name) override {
        post(Command{"preset", name, 0.0}, [this, name] { ui_preset(name); });
    }

    // Test controls.
    void edit(const std::function<void(RemoteState&)>& f) {
        // f runs under the lock, which is not recursive: calling state() or edit() from inside it
        // would deadlock.
        std::lock_guard lock(state_mutex_);
        f(state_);
    }
    RemoteState state() const {
        std::lock_guard lock(state_mutex_);
        return state_;
    }
    // While held, posted calls wait in the queue (a busy UI thread).
    void hold_ui(bool hold) {
        {
            // Holding does not interrupt a closure that ui_loop has already taken.
            std::lock_guard lock(queue_mutex_);
            held_ = hold;
        }
        queue_cv_.notify_all();
    }
    void set_ui_delay(std::chrono::milliseconds d) {
        // Applies from the next closure taken; one already sleeping keeps its old delay.
        std::lock_guard lock(queue_mutex_);
        delay_ = d;
    }
    // True once every posted call has run, false after `timeout`.
    bool wait_ui_idle(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        std::unique_lock lock(queue_mutex_);
        // An empty queue is not enough, because a closure leaves it before it runs; busy_ covers
        // that gap. Under hold_ui with work queued, this runs into the timeout.
        return idle_cv_.wait_for(lock, timeout, [&] { return queue_.empty() && !busy_; });
    }
    // The commands in posting order, as the request threads handed them over.
    std::vector<Command> posted() const {
        std::lock_guard lock(queue_mutex_);
        return posted_;
    }
    std::size_t posted_count(const std::string& name) const {
        std::lock_guard lock(queue_mutex_);
        return static_cast<std::size_t>(
            std::count_if(posted_.begin(), posted_.end(), [&](const Command& c) { return c.name == name; }));
    }
    int sessions() const {
        std::lock_guard lock(state_mutex_);
        return sessions_;
    }
    std::thread::id ui_thread_id() const { return ui_.get_id(); }
    // The threads the posted calls ran on (all must be the UI thread).
    std::vector<std::thread::id> run_threads() const {
        std::lock_guard lock(queue_mutex_);
        return run_threads_;
    }

private:
    void post(Command c, std::function<void()> fn) {
        {
            // Log and queue grow under one lock, so posted() shows the order of execution even
            // when several threads post at once.
            std::lock_guard lock(queue_mutex_);
            posted_.push_back(std::move(c));
            queue_.push_back(std::move(fn));
        }
        queue_cv_.notify_all();
    }

    void ui_loop() {
        std::unique_lock lock(queue_mutex_);
        for (;;) {
            // quit_ is tested apart from held_, so a held UI can still be shut down.
            queue_cv_.wait(lock, [&] { return quit_ || (!held_ && !queue_.empty()); });
            if (quit_) return;
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            const auto delay = delay_;
            // Released for the sleep and the call, so other threads can keep posting and closures
            // can take state_mutex_.
            lock.unlock();
            std::this_thread::sleep_for(delay);
            fn();
            lock.lock();
            // Noted before busy_ is cleared, so whoever wakes from wait_ui_idle finds this run in
            // the list.
            run_threads_.push_back(std::this_thread::get_id());
            busy_ = false;
            idle_cv_.notify_all();
        }
    }

    void ui_start() {
        std::lock_guard lock(state_mutex_);
        if (state_.running) return;  // a second start while running changes nothing
        state_.running = true;
        // Counts changes from stopped to running: start, start, stop, start makes 2.
        ++sessions_;
    }
    // Clears what a session measured, and the taps, so the next tap opens a new series. The
    // preset, its range and the factor outlive the stop.
    void ui_stop() {
        std::lock_guard lock(state_mutex_);
        state_.running = false;
        state_.bpm.reset();
        state_.locked = state_.auto_locked = false;
        state_.conf = 0.0;
        state_.fix.clear();
        state_.vu.clear();
        state_.odf_flux.clear();
        state_.odf_thr.clear();
        state_.odf_ons.clear();
        state_.metro_period_ms = 0;
        state_.bar_beat = -1;
        taps_.clear();
    }
    // Tap tempo: a pause over 2.5 s starts a new series, the last 8 taps are averaged.
    void ui_tap(double t) {
        std::lock_guard lock(state_mutex_);
        if (!taps_.empty() && t - taps_.back() > 2.5) taps_.clear();
        taps_.push_back(t);
        if (taps_.size() > 8) taps_.erase(taps_.begin());
        if (taps_.size() < 2) return;
        // n taps enclose n - 1 gaps. Taps at 0, 0.5 and 1.0 s give a mean of 0.5 s and a raw tempo
        // of 120; a factor of 2 makes bpm 240 and the period 250 ms.
        const double mean = (taps_.back() - taps_.front()) / static_cast<double>(taps_.size() - 1);
        // Clamped before the factor is applied, so bpm itself may lie outside the preset's range.
        // Two taps at the same instant divide by zero, and the infinity ends up as max_bpm.
        const double raw = std::clamp(60.0 / mean, state_.min_bpm, state_.max_bpm);
        const double v = raw * state_.factor;
        state_.bpm = v;
        state_.metro_period_ms = static_cast<int>(60000.0 / v);
    }
    // Sets the limits for later taps only; a bpm already shown is not clamped again.
    void ui_preset(const std::string& name) {
        std::lock_guard lock(state_mutex_);
        auto it = ranges_.find(name);
        if (it == ranges_.end()) return;  // unknown names change nothing
        state_.preset = name;
        state_.min_bpm = it->second.first;
        state_.max_bpm = it->second.second;
    }

    // Guards state_, taps_ and sessions_. ranges_ is not changed after the constructor.
    mutable std::mutex state_mutex_;
    RemoteState state_;
    std::vector<double> taps_;
    std::map<std::string, std::pair<double, double>> ranges_;
    int sessions_ = 0;

    // Guards the queue, both logs, the delay and the three flags.
    mutable std::mutex queue_mutex_;
    // queue_cv_ wakes the UI thread for work, release or quitting; idle_cv_ wakes wait_ui_idle
    // after each closure.
    std::condition_variable queue_cv_, idle_cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<Command> posted_;
    std::vector<std::thread::id> run_threads_;
    std::chrono::milliseconds delay_{0};
    bool held_ = false, busy_ = false, quit_ = false;
    std::thread ui_;
};

}  // namespace ritmora::test
