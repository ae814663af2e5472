#pragma once
// Octave hypothesis vote: decides whether the autocorrelation peak is the beat period, half or
// twice it, or three quarters of it, by a smoothed vote over the accepted readings.
// Thread contract: audio thread only (the engine resets it between blocks); no allocation.

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "engine/tempo_preset.h"

namespace ritmora::engine {

struct OctaveOptions {
    static constexpr double HYP_EMA_ALPHA = 0.7;   // weight of the old vote
    static constexpr double HYP_COMMIT_TH = 0.54;  // vote share a hypothesis needs to take over
    double ema_alpha = HYP_EMA_ALPHA;
    double commit_th = HYP_COMMIT_TH;
    // The three-quarter correction is decided on its own, on top of the committed octave: its
    // evidence is the score at 4/3 of the octave-corrected lag against the score at that lag
    // (instead of a fourth hypothesis looking at 4/3 of the raw peak lag).
    bool three_quarter_on_corrected = false;
    static constexpr double R43_RELEASE_TH = 0.46;      // layered vote below which x0.75 ends
    static constexpr double R43_MIN_PEAK_SHARE = 0.75;  // the 4/3 lag's score against the peak's
};

// What one accepted reading looks like to the vote.
struct OctaveReading {
    std::size_t peak_index = 0;      // index of the prior-weighted peak in `scores`
    std::span<const double> scores;  // harmonic-sum score of each lag lo, lo + 1, ... (hi = lo + size - 1)
    long lo = 1;                     // first candidate lag, frames
    std::size_t n = 0;               // long ring length, frames (hi is below it)
    double fr = 1.0;                 // frame rate, frames/s
    double div2_gate = DEFAULT_TEMPO_PRESET.div2_gate;  // BPM: below it the half-lag hypothesis gets the evidence
    double mul2_gate = DEFAULT_TEMPO_PRESET.mul2_gate;  // BPM: above it the double-lag hypothesis gets the evidence
};

class OctaveSelector {
public:
    // Hypothesis indices, in vote order.
    enum Hypothesis : int {
        H_BASE = 0,  // the peak lag is the beat period
        H_DIV2 = 1,  // the true period is half the peak lag: tempo x 2
        H_MUL2 = 2,  // the true period is twice the peak lag: tempo / 2
        H_R43 = 3,   // the true period is 4/3 of the peak lag: tempo x 0.75
    };
    static constexpr int HYPOTHESIS_COUNT = 4;

    // The correction label of a hypothesis: "", "÷2", "×2" or "4:3" (static storage).
    static const std::string& label(int hyp);
    // The factor the tempo update applies to the peak tempo: 1, 2, 0.5 or 0.75.
    static double factor(int hyp);
    // The factor on the Kalman estimate that gives the tempo of the uncorrected peak: 1, 0.5, 2, 4/3.
    static double reference_factor(int hyp);

    explicit OctaveSelector(OctaveOptions options = {}) : options_(options) {}

    // Feeds one accepted reading into the vote, may commit another hypothesis, and returns the
    // hypothesis whose correction applies to this reading (H_BASE when the committed one has no
    // lag in range; it then falls back to H_BASE).
    int select(const OctaveReading& reading);

    // The committed hypothesis and its label, for rejected and held readings.
    int active() const { return active_; }
    const std::string& current_correction() const { return r43_on_ ? label(H_R43) : label(active_); }
    // The correction of the last selected reading: its label and tempo factor (the factor of the
    // hypothesis, times 0.75 when the layered three-quarter correction applies).
    const std::string& applied_label() const { return applied_r43_ ? label(H_R43) : label(applied_); }
    double applied_factor() const { return factor(applied_) * (applied_r43_ ? 0.75 : 1.0); }
    // The factor of the committed state, whatever this reading's lags allow.
    double committed_factor() const { return factor(active_) * (r43_on_ ? 0.75 : 1.0); }
    // The layered three-quarter correction is in force (its reference scale is 4/3).
    bool three_quarter_on() const { return r43_on_; }
    const std::array<double, HYPOTHESIS_COUNT>& votes() const { return votes_; }

    // All votes to 0 and back to H_BASE (preset, tap, signal return, recovery, fast commit).
    void reset();

    // For tests and state restore.
    void set_state(const std::array<double, HYPOTHESIS_COUNT>& votes, int active);

private:
    OctaveOptions options_;
    std::array<double, HYPOTHESIS_COUNT> votes_{};
    int active_ = H_BASE;
    int applied_ = H_BASE;
    double r43_vote_ = 0.0;
    bool r43_on_ = false;
    bool applied_r43_ = false;
};

}  // namespace ritmora::engine
