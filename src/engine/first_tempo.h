#pragma once
// The first tempo's metrical choice: before the first report, the whole sound heard so far is
// scored once more, and the tempo's metrical relatives (x2, x1/2, x3/2, x2/3, x4/3, x3/4) of the
// strongest autocorrelation peaks compete on the harmonic score, on how well the onsets fit a
// pulse train at half their period (the subdivision a true beat carries) and on a log-normal
// tempo prior. A tempo and its double and half count together: the family that covers the most
// plausible readings wins, so that a split between a tempo and its 3:2 or 4:3 relative goes to
// the reading whose octaves are also likely.
// Thread contract: the tempo update's thread only; storage sized at construction, no allocation
// afterwards.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/tempo_filter.h"

namespace ritmora::engine {

namespace first_tempo_consts {
inline constexpr double MAX_SECS = 3.0;       // s: the newest sound scored
inline constexpr std::size_t HARMONICS = 16;  // terms of the harmonic-sum score
inline constexpr std::size_t PEAKS = 4;       // strongest score peaks whose relatives compete
inline constexpr std::array<double, 7> RELATIVES = {1.0, 2.0, 0.5, 1.5, 2.0 / 3.0, 4.0 / 3.0, 0.75};
inline constexpr double SCORE_WEIGHT = 1.0;   // harmonic score, between the curve's median (0) and peak (1)
inline constexpr double SUB_WEIGHT = 2.0;     // half-period train's contrast, in onset-strength deviations
inline constexpr double CHANCE_SHARE = 0.5;   // of the contrast chance gives that train, taken off
inline constexpr double PRIOR_OCTAVES = 0.8;  // width of the log-normal prior
inline constexpr double PRIOR_WEIGHT = 2.0;   // times its log-density
inline constexpr double FAMILY_TOL = 0.03;    // relative: a reading is a tempo's double or half
inline constexpr double FAMILY_SHARE = 0.5;   // weight of the family's other readings
inline constexpr double MIN_LEAD = 0.45;      // a family outside the filter's tempo's must lead by this
// With the filter's belief as a vote: each reading also scores the log of the belief near it
// (relative to the belief's peak, floored), and the half-period train weighs more.
inline constexpr double BELIEF_WEIGHT = 0.25;     // times the log of that share
inline constexpr double BELIEF_FLOOR = 1e-3;      // share below which the belief says no more
inline constexpr double BELIEF_TOL = 0.02;        // relative: the belief near a reading
inline constexpr double BELIEF_SUB_WEIGHT = 3.0;  // replaces SUB_WEIGHT
inline constexpr double BELIEF_MIN_LEAD = 0.1;    // replaces MIN_LEAD
// With the high bands (hats, cymbals) read apart: their half-period train votes too, as a true
// beat's off-beats are often played there.
inline constexpr double HIGH_SUB_WEIGHT = 2.5;  // that train's contrast, in its own deviations
// Over a range of more than an octave and a half, the relatives of weaker peaks compete too (the
// trains often find the beat at a peak the harmonic score ranks low), and a family outside the
// filter's octaves needs a larger lead.
inline constexpr std::size_t WIDE_PEAKS = 16;  // replaces PEAKS
inline constexpr double WIDE_MIN_LEAD = 0.6;   // replaces MIN_LEAD and BELIEF_MIN_LEAD
inline constexpr double WIDE_RANGE = 2.828;    // max_bpm / min_bpm above which the range is wide
inline constexpr double TIE_TOL = 1e-9;        // family values this close tie
inline constexpr std::size_t MAX_CANDIDATES = WIDE_PEAKS * RELATIVES.size() + 1;
// The first tempo's reading, refined on all the sound heard: the peak of the harmonic score at
// fractional lags near the reading (within the span), and the reading, count alike.
inline constexpr double REFINE_SPAN = 0.04;   // relative, each way
inline constexpr double REFINE_STEP = 0.001;  // relative, between the tempi tried
}  // namespace first_tempo_consts

class FirstTempoChoice {
public:
    // fr: frames per second of the onset-strength values.
    explicit FirstTempoChoice(double fr);

    // The chosen tempo from the newest `filled` values of a ring whose next write goes to ptr mod
    // its size (at most MAX_SECS of them are read), within [min_bpm, max_bpm]; 0 when they give
    // no choice (too few values, a flat curve).
    // `state`, the tempo the filter holds, competes too. With `belief`, the filter's belief votes
    // (the BELIEF_ weights); without it, the choice reads the onsets alone. A non-empty `high`, a
    // ring of the high bands' part of the same values (same ptr), votes with its half-period train.
    // `peaks`: how many of the strongest score peaks give relatives (at most WIDE_PEAKS).
    // `octave_tie`: when the chosen family's octaves tie on its value, the octave nearest
    // `prior_bpm` goes out if the belief also holds it most (otherwise the first listed).
    double choose(std::span<const double> ring, std::uint64_t ptr, std::size_t filled, double min_bpm, double max_bpm,
                  double prior_bpm, double state, const TempoStateFilter* belief = nullptr,
                  std::span<const double> high = {}, std::size_t peaks = first_tempo_consts::PEAKS,
                  bool octave_tie = false);

    // After a choose that scored the sound: `bpm` refined on the whole of it, the mean (in log) of
    // bpm and the tempo within REFINE_SPAN of it (and [min_bpm, max_bpm]) where the harmonic score
    // at fractional lags peaks (bpm where that lies at the span's edge). `bpm` itself when choose
    // scored nothing.
    double refine(double bpm, double min_bpm, double max_bpm) const;

    // After choose: how much the chosen family's value exceeds that of the family of `bpm` (the
    // largest value when no candidate lies in that family).
    double lead_over(double bpm) const;

    // True when a and b lie within FAMILY_TOL of each other, or of twice or half the other.
    static bool same_family(double a, double b);

private:
    // 0, 1, 2 when a lies within FAMILY_TOL of b, twice b or half b; 3 otherwise.
    static std::size_t octave_of(double a, double b);
    double _score_at(double lag, long lo) const;  // the harmonic score, interpolated
    double _harmonic_at(double lag) const;        // the harmonic sum of the autocorrelation, interpolated
    double _octave_of_tie(double chosen, double prior_bpm, const TempoStateFilter* belief) const;

    double fr_;
    std::size_t cap_;
    std::vector<double> seq_, acf_, scores_, scratch_;
    std::array<double, first_tempo_consts::MAX_CANDIDATES> cand_{}, value_{}, family_{};
    std::size_t count_ = 0;
    std::size_t scored_ = 0;  // values the last choose scored (0: none)
    double best_ = 0.0;
};

}  // namespace ritmora::engine
