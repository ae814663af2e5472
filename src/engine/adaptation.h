#pragma once
// Fast adaptation (the short ring's tempo confirming a new tempo) and stuck-state recovery
// (confident long-window readings far from the estimate forcing it). Owns their four counters;
// the engine applies the effects on the Kalman filter, vote, history and precision state.
// Thread contract: audio thread only (the engine resets it between blocks); no allocation after
// construction.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace ritmora::engine {

struct AdaptationOptions {
    static constexpr double FAST_ADAPT_CONF = 3.5;       // peak-to-median score ratio
    static constexpr double FAST_ADAPT_JUMP = 0.08;      // relative tempo difference
    static constexpr double FAST_ADAPT_HARM_TOL = 0.09;  // absolute ratio tolerance
    static constexpr int FAST_ADAPT_MIN_FRAMES = 2;      // confirmations, non-harmonic ratio
    static constexpr int FAST_ADAPT_HARM_FRAMES = 6;     // confirmations, harmonic ratio
    static constexpr int FAST_ADAPT_COOLDOWN = 20;       // fast-adaptation runs after a recovery
    static constexpr double CANDIDATE_MATCH = 0.05;      // relative distance that confirms a candidate
    static constexpr double STUCK_CONF = 0.75;           // confidence
    static constexpr double STUCK_THRESH = 0.2;          // relative tempo difference
    static constexpr int STUCK_FRAMES = 8;               // accepted readings
    static constexpr std::array<double, 10> FAST_ADAPT_HARM = {0.5,  0.6,       2.0 / 3.0, 0.75,      0.8,
                                                               1.25, 4.0 / 3.0, 1.5,       5.0 / 3.0, 2.0};

    double conf = FAST_ADAPT_CONF;
    double jump = FAST_ADAPT_JUMP;
    double harm_tol = FAST_ADAPT_HARM_TOL;
    int min_frames = FAST_ADAPT_MIN_FRAMES;
    int harm_frames = FAST_ADAPT_HARM_FRAMES;
    int cooldown = FAST_ADAPT_COOLDOWN;
    double candidate_match = CANDIDATE_MATCH;
    double stuck_conf = STUCK_CONF;
    double stuck_thresh = STUCK_THRESH;
    int stuck_frames = STUCK_FRAMES;
    std::array<double, 10> harm = FAST_ADAPT_HARM;
    // Commit only a change: the short window must have agreed with the estimate within the last
    // `agree_memory` runs (a short window that never agrees holds a different view, not news).
    bool commit_needs_agreement = false;
    static constexpr int FAST_ADAPT_AGREE_MEMORY = 30;  // runs, about 10 s
    int agree_memory = FAST_ADAPT_AGREE_MEMORY;
};

enum class FastAdaptOutcome {
    NoReading,     // the short window's peak is too weak: candidate kept as it is
    Agrees,        // within the jump of the octave-adjusted reference: candidate dropped
    NearEstimate,  // disagrees with the reference but within the jump of the estimate: no change
    Counting,      // a candidate was set or confirmed, not yet enough times
    Commit,        // the candidate is confirmed; candidate and stuck count are cleared here, and the
                   // engine appends bpm_fast to the history, steps the Kalman filter with reset at
                   // confidence 0.75, clears the high-confidence count, vote, no-beat count and
                   // precision state, and calls on_tempo_change
};

struct FastAdaptResult {
    FastAdaptOutcome outcome = FastAdaptOutcome::NoReading;
    double bpm_fast = 0.0;  // the short window's tempo, BPM (0 for NoReading)
    bool harmonic = false;  // the ratio to the estimate lies in a harmonic band
    int required = 0;       // confirmations needed for this ratio
};

class TempoAdaptation {
public:
    // max_lags: the most candidate lags a short-window score list can hold (the short ring's length).
    explicit TempoAdaptation(std::size_t max_lags = 0, AdaptationOptions options = {});
    // Sizes the work space once the short ring's length is known (not on the audio thread).
    void reserve(std::size_t max_lags);

    // --- Fast adaptation, at the end of an update that has a Kalman estimate ---
    // Step 1: true while in cooldown (counted down by this call); the engine then skips the
    // short-window work for this update.
    bool consume_cooldown();
    // The short window's harmonic-sum scores of the lags lo, lo + 1, ... (no prior weight), the
    // frame rate, the tempo range, the Kalman estimate and the committed hypothesis. Call only
    // after consume_cooldown() returned false and the short ring gave a score list.
    // `work`: median work space of at least scores.size() values (empty: the own one).
    FastAdaptResult evaluate_scores(std::span<const double> scores, long lo, double fr, double min_bpm, double max_bpm,
                                    double kalman_x, int hyp_active, std::span<double> work = {},
                                    double reference_scale = 1.0);
    // The decision on a short-window tempo alone. The harmonic bands are tested on the ratio to
    // the estimate itself, also while the estimate is still walking towards a newly committed
    // octave (where a ratio near 0.9 needs only min_frames confirmations).
    // reference_scale multiplies the octave-adjusted reference (4/3 under a layered x0.75).
    FastAdaptResult evaluate_reading(double bpm_fast, double kalman_x, int hyp_active, double reference_scale = 1.0);
    // The ratio bpm / estimate lies in one of the harmonic bands.
    bool is_harmonic(double ratio) const;

    // --- Stuck-state check, on every accepted reading after the DFT refinement ---
    // True when this reading is a recovery: the engine then sets the Kalman estimate to bpm_raw
    // with variance 100, resets the vote and the precision state, and skips the tempo inertia.
    // has_label: the octave stage gave a correction for this reading.
    bool stuck_check(double bpm_raw, bool has_label, std::optional<double> kalman_x, double confidence);

    // All four counters to 0 (preset, tap, signal return).
    void reset();

    int fast_adapt_count() const { return fast_adapt_count_; }
    double fast_adapt_cand() const { return fast_adapt_cand_; }
    int fast_adapt_cooldown() const { return fast_adapt_cooldown_; }
    int stuck_count() const { return stuck_count_; }
    int runs_since_agreement() const { return runs_since_agree_; }
    const AdaptationOptions& options() const { return options_; }

private:
    AdaptationOptions options_;
    std::vector<double> scratch_;  // median work space, sized at construction
    int fast_adapt_count_ = 0;
    double fast_adapt_cand_ = 0.0;  // 0: no candidate
    int fast_adapt_cooldown_ = 0;
    int stuck_count_ = 0;
    int runs_since_agree_ = NEVER_AGREED;
    static constexpr int NEVER_AGREED = 1 << 20;
};

}  // namespace ritmora::engine
