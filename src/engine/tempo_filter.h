#pragma once
// The tempo-state filter: a forward filter over log-spaced tempo states, fed by each update's
// harmonic-score curve, so that the tempo it reports moves only when the evidence for another
// state has built up, and then moves there at once. A change detector on the short window
// re-seeds it when the music really changes tempo.
// Thread contract: audio thread only; no allocation after construction.

#include <array>
#include <cstddef>
#include <optional>
#include <span>

namespace ritmora::engine {

namespace tempo_filter_consts {
inline constexpr double STATE_LO_BPM = 30.0;    // lowest state the grid can hold
inline constexpr double STATE_STEP = 0.01;      // relative spacing of the states
inline constexpr std::size_t MAX_STATES = 320;  // up to 30 x 1.01^319, about 720 BPM
inline constexpr double OBS_GAIN = 4.0;         // likelihood exp(gain x normalised score)
inline constexpr double JUMP_P = 0.001;         // per update, to any state
inline constexpr double MOVE_SIGMA = 1.0;       // states, drift per update
inline constexpr int MOVE_TAPS = 3;             // states each side of the drift kernel
inline constexpr double PRIOR_OCTAVES = 0.8;    // width of the log-normal tempo prior
inline constexpr double RELATED_TOL = 0.02;     // a metrical relative lies this close
inline constexpr int CHANGE_UPDATES = 6;        // updates an unrelated short reading must lead
inline constexpr double CHANGE_AGREE = 0.04;    // those readings agree this closely
inline constexpr double CHANGE_LEAD = 1.25;     // its short score over the state's short score
inline constexpr double RESEED_SIGMA = 1.5;     // states, width of a re-seeded posterior
inline constexpr std::size_t RIVAL_GAP = 4;     // states: a rival peak lies further from the best one
inline constexpr std::array<double, 9> RELATIVES = {1.0, 2.0, 0.5, 1.5, 2.0 / 3.0, 4.0 / 3.0, 0.75, 3.0, 1.0 / 3.0};
}  // namespace tempo_filter_consts

class TempoStateFilter {
public:
    TempoStateFilter();

    // The states span [min_bpm, max_bpm]; a new span starts afresh.
    void set_range(double min_bpm, double max_bpm);
    void reset();

    // One update: scores[i] is the harmonic score of lag lo + i (frames) at fr frames per second;
    // prior_bpm centres the tempo prior.
    void observe(std::span<const double> scores, long lo, double fr, double prior_bpm);
    // The tempo of the most probable state, refined between its neighbours; empty before the first
    // observation.
    std::optional<double> tempo() const;

    // The short window's best reading; true when it re-seeded the filter at that tempo (it has
    // led, unrelated to the state, for CHANGE_UPDATES updates).
    bool offer_short(double short_bpm, double short_score, double state_short_score);

    // The highest other peak of the belief, more than RIVAL_GAP states from the most probable
    // state, as a share of that state's probability: near 0 when one tempo stands alone, near 1
    // when another one is almost as likely. 0 before the first observation.
    double rival_share() const;

    // The most probable state within tol (relative) of bpm, as a share of the most probable
    // state's probability: 1 at the filter's tempo, near 0 where the belief has left. 0 before
    // the first observation.
    double share_near(double bpm, double tol) const;

    // True when bpm lies within RELATED_TOL of a metrical relative of `of`.
    static bool related(double bpm, double of);

    std::size_t states() const { return n_; }
    double state_bpm(std::size_t i) const { return bpm_[i]; }

    // Starts from a narrow posterior around bpm (a tap, a detected change).
    void seed(double bpm);

private:
    std::size_t n_ = 0;
    std::array<double, tempo_filter_consts::MAX_STATES> bpm_{};
    std::array<double, tempo_filter_consts::MAX_STATES> post_{};
    std::array<double, tempo_filter_consts::MAX_STATES> work_{};
    std::array<double, 2 * tempo_filter_consts::MOVE_TAPS + 1> kernel_{};  // drift per update
    bool seeded_ = false;
    double min_bpm_ = 0.0, max_bpm_ = 0.0;
    int change_run_ = 0;
    double change_bpm_ = 0.0;
};

}  // namespace ritmora::engine
