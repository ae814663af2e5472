// The application's tempo path on simulated time: the engine's callbacks posting their readings
// as the controller's do, the 20 ms poll tick handing them, in their order, to the preset gates,
// the auto-lock, the BPM policy and the metronome, and a sender that records what would go out as
// "/bpm" and "/beat".

#include <deque>
#include <map>
#include <memory>
#include <stdexcept>

#include "app/app_state.h"
#include "app/bpm_policy.h"
#include "app/control_view.h"
#include "app/engine_readings.h"
#include "app/metronome.h"
#include "app/preset_gates.h"
#include "app/session_ports.h"
#include "audio_file.h"
#include "config/config.h"
#include "sim_time.h"
#include "timeline.h"

namespace ritmora::analyze {

namespace {

constexpr int POLL_MS = 20;  // the controller's poll tick

// Stands in for the window. The lock look and the status text are stored because the interface
// lets its users read them back; the other calls have no effect.
class NoView final : public ControlView {
public:
    void set_bpm_label(const std::string&) override {}
    void show_factor_look(bool) override {}
    void show_lock_look(LockLook look) override { look_ = look; }
    LockLook lock_look() const override { return look_; }
    void show_active_preset(const std::string&) override {}
    std::string status_text() const override { return status_; }
    void set_status(const std::string& text) override { status_ = text; }
    void set_status_transient(const std::string&, int) override {}
    void update_bar() override {}

private:
    LockLook look_ = LockLook::Unlocked;
    std::string status_ = "Listening…";
};

// Reports a closed stream and fails to start, so the metronome runs without any sound output.
class NoClick final : public ClickPlayer {
public:
    bool stream_open() const override { return false; }
    void play(bool) override {}
    std::optional<ClickProblem> start() override { return ClickProblem{true, "Click output error", "No click here"}; }
    void stop() override {}
    double output_latency() const override { return 0.0; }
    bool conflicts_with_loopback(const std::string&, const std::string&) override { return false; }
};

// Records the messages the targets would receive, at simulated time since the start. A beat
// handed ahead is recorded when the simulated time reaches its instant, as the sender sends it.
class RecordingSender final : public OscOut {
public:
    RecordingSender(Timeline& tl, const Clock& clock, Timers& timers) : tl_(tl), clock_(clock), timers_(timers) {}
    // Each waiting timer holds a pointer to this object, so they are cancelled before it goes. The
    // timers must outlive the sender for this.
    ~RecordingSender() override { cancel_beats(); }
    void tick() override {}
    void send_beat() override {}
    void send_bar_beat(int beat) override { add(Event::Kind::SentBeat, beat); }
    void send_bpm(double bpm) override {
        add(Event::Kind::SentBpm, bpm);
        tl_.final_bpm = bpm;
    }
    void send_resync() override {}
    void send_confidence(double) override {}
    void send_beat_at(double at, int bar, std::int64_t seq) override {
        // A beat that has gone out is never sent again, nor is one with a lower number. The start
        // value of -1 lets number 0 through.
        if (seq <= sent_seq_) return;
        // A new time for a waiting beat replaces the old one: number 5 set for 10.00 and then for
        // 10.02 is recorded once, at 10.02.
        if (auto it = pending_.find(seq); it != pending_.end()) {
            timers_.cancel(it->second);
            pending_.erase(it);
        }
        pending_[seq] = timers_.at(at, [this, bar, seq] {
            // The entry is removed first, so a later cancel_beats() does not try to cancel a timer
            // that has already fired.
            pending_.erase(seq);
            sent_seq_ = seq;
            send_bar_beat(bar);
        });
    }
    void cancel_beats() override {
        for (auto& [seq, id] : pending_) timers_.cancel(id);
        // sent_seq_ stays as it is, so beats already sent remain blocked after a cancel.
        pending_.clear();
    }
    std::uint64_t dropped() const override { return 0; }

private:
    void add(Event::Kind k, double v) { tl_.events.push_back({k, clock_.now() - SIM_EPOCH, v, {}}); }
    Timeline& tl_;
    const Clock& clock_;
    Timers& timers_;
    std::map<std::int64_t, TimerId> pending_;
    std::int64_t sent_seq_ = -1;
};

// A reading on its way from the engine to the poll tick.
struct Posted {
    enum class Kind { Bpm, BeatPhase, Confidence, Stabilized, TempoChange } kind;
    // Empty for a TempoChange, and for a Bpm reading when the engine has no tempo. The other kinds
    // are queued with a value, and the poll tick relies on that.
    std::optional<double> value;
};

}  // namespace

Timeline analyze_app_file(const std::filesystem::path& file, const Options& opt) {
    const Audio audio = load_audio(file, opt.rate);
    Timeline tl;
    SimTime time(SIM_EPOCH);

    Config cfg;
    cfg.presets = DEFAULT_PRESETS;
    cfg.buffer_size = opt.buffer_size;
    AppState st;
    EngineReadings readings;
    SessionLinks links;
    PublishedConfig published;
    NoView view;
    NoClick click;
    Metronome metronome(st, links, click, view, time, time);
    // The policy works on cfg itself and publishes it through its last argument, while the gates
    // see only the published copy. A change to cfg that is not published does not reach them.
    BpmPolicy policy(
        st, readings, links, cfg, view, metronome, time, [] { return true; }, [&] { published.publish(cfg); });
    const PresetGates gates(published);
    published.publish(cfg);
    if (opt.preset != cfg.preset) {
        policy.apply_preset_live(opt.preset);
        // An unknown name shows itself only by cfg.preset staying unchanged, hence the comparison
        // after the call.
        if (cfg.preset != opt.preset) throw std::runtime_error("no preset named '" + opt.preset + "'");
    }

    // Taken after the preset has been applied, so the engine starts with the preset's values.
    EngineParams p = engine_params_of(cfg);
    p.mends = opt.mends;

    std::deque<Posted> queue;
    EngineCallbacks cb;
    cb.on_bpm = [&](std::optional<double> bpm) {
        // The history is written at once, while the reading itself waits in the queue for the next
        // tick. The confidence callback divides its work in the same way.
        if (bpm) readings.append_history(*bpm);
        queue.push_back({Posted::Kind::Bpm, bpm});
    };
    cb.on_beat_phase = [&](double t) { queue.push_back({Posted::Kind::BeatPhase, t}); };
    cb.on_debug_acf = [&](double conf, const std::string& fix) {
        readings.set_acf(conf, fix);
        queue.push_back({Posted::Kind::Confidence, conf});
    };
    cb.on_stabilized = [&](double bpm) { queue.push_back({Posted::Kind::Stabilized, bpm}); };
    cb.on_tempo_change = [&] { queue.push_back({Posted::Kind::TempoChange, std::nullopt}); };
    BPMEngine engine(p, cb, [&] { return time.now(); });

    links.sender = std::make_unique<RecordingSender>(tl, time, time);
    links.audio_sender = links.sender.get();
    links.engine = std::make_unique<EngineRef>(engine);
    links.audio_engine = links.engine.get();
    st._running = true;

    // The poll tick's handling of the tempo readings.
    std::function<void()> poll = [&] {
        while (!queue.empty()) {
            const Posted ev = queue.front();
            // The reading is copied and removed before it is handled, so the handlers run with the
            // queue already in its next state.
            queue.pop_front();
            if (ev.kind == Posted::Kind::BeatPhase) {
                metronome.phase_correct(*ev.value);
            } else if (ev.kind == Posted::Kind::Confidence) {
                gates.on_confidence(st._auto_locked, *ev.value);
            } else if (ev.kind == Posted::Kind::Stabilized) {
                gates.on_stabilized(links.engine.get(), *ev.value);
            } else if (ev.kind == Posted::Kind::TempoChange) {
                gates.on_tempo_change(links.engine.get());
            } else if (ev.value) {
                // Only Bpm is left at this point. Without a value it means no beat, which clears
                // the display and stops the beats unless the configuration asks to hold them.
                policy.on_bpm_update(*ev.value);
            } else if (!cfg.metro_hold_on_nobeat) {
                policy.show_no_beat();
                metronome.stop_beats();
                metronome.reset_bar();
            }
        }
        // The tick sets its own next run, so it repeats for as long as the simulated clock is
        // moved on. It refers to the local poll, which must exist while the clock runs.
        time.after_ms(POLL_MS, poll);
    };
    time.after_ms(POLL_MS, poll);

    long long frames_done = 0;
    feed_blocks(audio, p.hop_size, [&](const float* x, std::size_t frames) {
        frames_done += static_cast<long long>(frames);
        // The clock moves to the end of the block before the engine sees it, so readings carry
        // that time. With 480 frames at 48000 per second, each block is 10 ms and every second one
        // brings a tick. Dividing the total count keeps rounding errors from adding up.
        time.run_until(SIM_EPOCH + static_cast<double>(frames_done) / audio.rate);
        engine.process_block(x, static_cast<unsigned long>(frames), audio.channels, audio.rate);
    });
    // The clock stops at the end of the last block, so beats scheduled beyond it are not recorded.
    tl.duration = static_cast<double>(frames_done) / audio.rate;
    // The plain pointer is cleared before its owner frees the object, so it never points to a
    // destroyed engine link.
    links.audio_engine = nullptr;
    links.engine.reset();
    return tl;
}

}  // namespace ritmora::analyze
