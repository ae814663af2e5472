// The Link session on Ableton's library.
#ifdef RITMORA_HAVE_LINK

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include <ableton/Link.hpp>

#include "link/clock_pair.h"
#include "link/tempo_link.h"

namespace ritmora {

namespace {

constexpr double MIN_TEMPO_BPM = 20.0, MAX_TEMPO_BPM = 999.0;  // Link's own limits

// Each command captures Link's application session state, edits that copy and commits it; without
// the commit the change would not reach the session.
class AbletonTempoLink final : public TempoLink {
public:
    explicit AbletonTempoLink(double quantum) : quantum_(quantum > 0 ? quantum : 4.0), link_(120.0) {
        link_.setNumPeersCallback([this](std::size_t n) { peers_.store(n, std::memory_order_relaxed); });
    }
    ~AbletonTempoLink() override {
        link_.enable(false);
        // Replaces the callback that captured this: peers_ is declared after link_ and so is
        // destroyed before it.
        link_.setNumPeersCallback([](std::size_t) {});
    }

    void set_enabled(bool on) override {
        link_.enable(on);
        // Zeroed here so that peers() does not keep an old count after leaving.
        if (!on) peers_.store(0, std::memory_order_relaxed);
    }
    bool enabled() const override { return link_.isEnabled(); }

    void set_tempo(double bpm, double at_s) override {
        // std::clamp would let a NaN through, so it is dropped here; a finite tempo of 5 is raised
        // to 20 below.
        if (!std::isfinite(bpm) || bpm <= 0) return;
        auto state = link_.captureAppSessionState();
        state.setTempo(std::clamp(bpm, MIN_TEMPO_BPM, MAX_TEMPO_BPM), to_link(at_s));
        link_.commitAppSessionState(state);
    }

    void align_beat(double beat_s, int bar_beat) override {
        if (bar_beat < 1) return;
        const auto t = to_link(beat_s);
        auto state = link_.captureAppSessionState();
        // With a quantum of 4, bar_beat 6 wraps to phase 1.
        const double wanted = std::fmod(static_cast<double>(bar_beat - 1), quantum_);
        const double phase = state.phaseAtTime(t, quantum_);
        double err = phase - wanted;  // beats, folded into (-q/2, q/2]
        // Takes the short way round the bar: with a quantum of 4, phase 3.9 and wanted 0 give 3.9,
        // which folds to -0.1, so the grid moves by a tenth of a beat instead of almost a whole
        // bar.
        err -= quantum_ * std::round(err / quantum_);
        if (std::abs(err) < 1e-3) return;
        // Keep the session's beat count, only move its grid under the beat.
        state.forceBeatAtTime(state.beatAtTime(t, quantum_) - err, t, quantum_);
        link_.commitAppSessionState(state);
    }

    void force_bar_start(double at_s) override {
        const auto t = to_link(at_s);
        auto state = link_.captureAppSessionState();
        const double beat = state.beatAtTime(t, quantum_);
        // Rounds up to a whole bar so the beat count does not jump back: with a quantum of 4, beat
        // 5.3 becomes 8. The 1e-9 keeps a beat of 8.0000000001 at 8 instead of sending it on to
        // 12.
        state.forceBeatAtTime(quantum_ * std::ceil(beat / quantum_ - 1e-9), t, quantum_);
        link_.commitAppSessionState(state);
    }

    double session_tempo() const override { return link_.captureAppSessionState().tempo(); }
    std::size_t peers() const override { return peers_.load(std::memory_order_relaxed); }
    double quantum() const override { return quantum_; }

private:
    // A wall-clock instant on Link's monotonic clock.
    std::chrono::microseconds to_link(double at_s) const {
        return wall_to_micros(at_s, [this] { return link_.clock().micros(); });
    }

    const double quantum_;
    ableton::Link link_;
    std::atomic<std::size_t> peers_{0};
};

}  // namespace

std::unique_ptr<TempoLink> make_tempo_link(double quantum) { return std::make_unique<AbletonTempoLink>(quantum); }
bool link_available() { return true; }

}  // namespace ritmora

#endif  // RITMORA_HAVE_LINK
