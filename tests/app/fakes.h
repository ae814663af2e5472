/*
 * Replaces the session's outside partners with objects that write down what they are asked to do.
 * FakeBackends supplies the factories; the engines and senders they make write into logs owned by
 * FakeBackends, so a test can still read them after the session has destroyed those objects. It
 * also keeps the callbacks the session passed in, and a test calls these to play the part of the
 * engine or the network. FakeClick and RecordingView hold their records themselves. Logs, clocks
 * and timers are held by reference or pointer and must outlive their users.
 */
#pragma once
// Recording stand-ins for the engine, the OSC sender, the click and the window's looks.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bpm_policy.h"
#include "app/control_view.h"
#include "app/session_ports.h"

namespace ritmora::test {

// What every engine made by FakeBackends did; survives the engine.
struct EngineLog {
    int made = 0, started = 0, stopped = 0;
    EngineParams last_params;
    EngineCallbacks last_callbacks;
    std::vector<double> injected;
    int cleared_priors = 0;
    std::vector<std::vector<double>> presets;  // min, max, prior, mul2, div2
    // Both gates read -1 until a setter runs. They live in the log, so a newly made engine reports
    // the value its predecessor was given.
    std::atomic<double> div2{-1.0}, mul2{-1.0};
};

// Holds no state of its own: each recorded call lands in the shared log, and the gate getters read
// back from there.
class FakeEngine final : public EngineControl {
public:
    explicit FakeEngine(EngineLog& log) : log_(log) {}
    void start() override { ++log_.started; }
    void stop() override { ++log_.stopped; }
    void apply_preset(const TempoPreset& p) override {
        log_.presets.push_back({p.min_bpm, p.max_bpm, p.prior_bpm, p.mul2_gate, p.div2_gate});
    }
    void inject_prior(double bpm) override { log_.injected.push_back(bpm); }
    void clear_tap_prior() override { ++log_.cleared_priors; }
    void set_div2_gate(double v) override { log_.div2 = v; }
    void set_mul2_gate(double v) override { log_.mul2 = v; }
    double div2_gate() const override { return log_.div2; }
    double mul2_gate() const override { return log_.mul2; }
    EngineStatus status() const override { return {}; }

private:
    EngineLog& log_;
};

// Messages in the order they were sent, e.g. "bpm 120.00", "beat", "bar 1", "resync".
struct SendLog {
    // Guards msgs in add, take and of.
    std::mutex mu;
    std::vector<std::string> msgs;
    int ticks = 0;
    int made = 0;
    void add(std::string m) {
        std::lock_guard l(mu);
        msgs.push_back(std::move(m));
    }
    // Hands over the messages and leaves the log empty, so a second call returns just what was
    // sent in between. The clear() is needed because a moved-from vector has no guaranteed
    // contents.
    std::vector<std::string> take() {
        std::lock_guard l(mu);
        auto out = std::move(msgs);
        msgs.clear();
        return out;
    }
    // Copies the messages that begin with the prefix and leaves the log as it was. Searching with
    // rfind from position 0 can match at the very start only, so "bar" finds "bar 1" but not a
    // later occurrence inside a message.
    std::vector<std::string> of(const std::string& prefix) {
        std::lock_guard l(mu);
        std::vector<std::string> out;
        for (auto& m : msgs)
            if (m.rfind(prefix, 0) == 0) out.push_back(m);
        return out;
    }
};

// Beats handed ahead go out when `timers` reach their instant (at once without timers).
class FakeSender final : public OscOut {
public:
    explicit FakeSender(SendLog& log, Timers* timers = nullptr) : log_(log), timers_(timers) {}
    // The timer callbacks capture this, so those still waiting must be cancelled before the sender
    // goes away.
    ~FakeSender() override { cancel_beats(); }
    void tick() override { ++log_.ticks; }
    void send_beat() override { log_.add("beat"); }
    void send_bar_beat(int beat) override { log_.add("bar " + std::to_string(beat)); }
    void send_bpm(double bpm) override { log_.add("bpm " + BpmPolicy::format_bpm(bpm)); }
    void send_resync() override { log_.add("resync"); }
    void send_confidence(double conf) override { log_.add("conf " + std::to_string(conf)); }
    void send_beat_at(double at, int bar, std::int64_t seq) override {
        // A beat whose number is not above the highest one sent is ignored, so planning it again
        // cannot send it twice. One still waiting is replaced instead: number 5 planned for 10.0
        // and then for 10.2 goes out once, at 10.2.
        if (seq <= sent_seq_) return;
        if (auto it = pending_.find(seq); it != pending_.end()) {
            timers_->cancel(it->second);
            pending_.erase(it);
        }
        // Without timers a beat goes out here and is not stored, so pending_ stays empty and the
        // places that use timers_ to cancel are not reached with a null pointer.
        if (!timers_) return go_out(bar, seq);
        pending_[seq] = timers_->at(at, [this, bar, seq] {
            pending_.erase(seq);
            go_out(bar, seq);
        });
    }
    // Leaves sent_seq_ alone, so a cancelled beat may be planned again under the same number.
    void cancel_beats() override {
        for (auto& [seq, id] : pending_) timers_->cancel(id);
        pending_.clear();
    }
    std::uint64_t dropped() const override { return 0; }

private:
    void go_out(int bar, std::int64_t seq) {
        // Timers may release beats out of number order, and the maximum keeps the mark from moving
        // back: after 7, a late 6 still leaves it at 7.
        sent_seq_ = std::max(sent_seq_, seq);
        send_beat();
        send_bar_beat(bar);
    }

    SendLog& log_;
    Timers* timers_;
    std::map<std::int64_t, TimerId> pending_;
    std::int64_t sent_seq_ = -1;
};

struct FakeBackends {
    EngineLog engines;
    SendLog sends;
    OnTargetSend on_send;
    OnTcpStatus on_tcp;
    bool sender_throws = false;
    Timers* timers = nullptr;  // the senders' clock for beats handed ahead

    // The factories capture this, so the FakeBackends object must stay at its address for as long
    // as the returned backends can be called.
    SessionBackends make() {
        SessionBackends b;
        b.make_engine = [this](EngineParams p, EngineCallbacks cb) -> std::unique_ptr<EngineControl> {
            ++engines.made;
            engines.last_params = p;
            engines.last_callbacks = cb;
            return std::make_unique<FakeEngine>(engines);
        };
        b.make_sender = [this](const Json&, OnTargetSend s, OnTcpStatus t) -> std::unique_ptr<OscOut> {
            // Throws before the counter and the callbacks change, so a failed attempt leaves no
            // trace in the log.
            if (sender_throws) throw std::runtime_error("no sockets");
            ++sends.made;
            // Each new sender overwrites these, so a test that calls them reaches the callbacks of
            // the latest one.
            on_send = std::move(s);
            on_tcp = std::move(t);
            return std::make_unique<FakeSender>(sends, timers);
        };
        return b;
    }
};

class FakeClick final : public ClickPlayer {
public:
    explicit FakeClick(const Clock& clock) : clock_(clock) {}
    bool open = true;
    struct Play {
        double at;
        bool accent;
    };
    std::vector<Play> plays;
    std::optional<ClickProblem> start_problem;  // what start() reports instead of opening
    bool conflict = false;
    double latency = 0.0;
    int starts = 0, stops = 0;
    bool stream_open() const override { return open; }
    // Stamps the click with the given clock's current time; it is recorded whether or not the
    // stream is open.
    void play(bool accent) override { plays.push_back({clock_.now(), accent}); }
    std::optional<ClickProblem> start() override {
        ++starts;
        // A reported problem still counts as a start but leaves open untouched.
        if (start_problem) return start_problem;
        open = true;
        return std::nullopt;
    }
    void stop() override {
        ++stops;
        open = false;
    }
    double output_latency() const override { return latency; }
    bool conflicts_with_loopback(const std::string&, const std::string&) override { return conflict; }

private:
    const Clock& clock_;
};

struct RecordingView final : public ControlView {
    std::string bpm_label = "--.-";
    bool factor_active = false;
    LockLook look = LockLook::Unlocked;
    std::string active_preset;
    std::string status = "Ready.";
    std::vector<std::pair<std::string, int>> transients;
    int bar_updates = 0;

    void set_bpm_label(const std::string& t) override { bpm_label = t; }
    void show_factor_look(bool a) override { factor_active = a; }
    void show_lock_look(LockLook l) override { look = l; }
    LockLook lock_look() const override { return look; }
    void show_active_preset(const std::string& n) override { active_preset = n; }
    std::string status_text() const override { return status; }
    void set_status(const std::string& t) override { status = t; }
    // The text simply stays: no timer restores the earlier status, and the duration is kept in
    // transients for the test to check.
    void set_status_transient(const std::string& t, int ms) override {
        status = t;
        transients.emplace_back(t, ms);
    }
    void update_bar() override { ++bar_updates; }
};

}  // namespace ritmora::test
