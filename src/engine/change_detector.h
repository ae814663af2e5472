#pragma once
// The quick change detector: the newest few seconds of onset strength, scored on their own, tell a
// new song at another tempo before the 4 s short window does. It fires when windows of 2.5 s and
// 3 s agree, for a few updates in a row, on a confident tempo that is no metrical relative of the
// filter's tempo and in which the filter's tempo has lost its support. With the family rule the
// windows, and the updates, may also read metrical relatives of one another (a break that reads
// 140 and 187 by turns); the new tempo is then the reading nearest the tempo prior. With an early
// run, after a sudden change of loudness, a run may start on updates where the filter's tempo keeps
// up to EARLY_SUPPORT in the windows; it fires only on an update where it keeps no more than
// MAX_SUPPORT.
// Thread contract: the tempo update's thread only; no allocation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ritmora::engine {

namespace change_detector_consts {
inline constexpr std::array<double, 2> WINDOW_SECS = {2.5, 3.0};  // s, newest onset strength, shortest first
inline constexpr int UPDATES = 3;                                 // successive updates that must bring the change
inline constexpr double AGREE = 0.04;             // relative: the windows, and the updates, agree this closely
inline constexpr double UNRELATED_TOL = 0.05;     // a reading this close to a metrical relative is no change
inline constexpr double MIN_CONTRAST = 3.0;       // the window's peak over its median, heights above its minimum
inline constexpr double MAX_SUPPORT = 0.1;        // the filter's tempo, scored between median (0) and peak (1)
inline constexpr double FAMILY_TOL = 0.02;        // relative: readings at a metrical ratio of one another (family rule)
inline constexpr std::size_t MAX_HEARD = 16;      // readings of one run kept for the family rule
inline constexpr double SHORT_MAX_SUPPORT = 0.6;  // the same for the short window's own change reading
inline constexpr double EARLY_SUPPORT = 0.3;      // the same while an early run grows
inline constexpr double LEVEL_JUMP = 1.4;         // an early run: the newest 2.5 s this many times louder
inline constexpr double LEVEL_BEFORE_SECS = 5.0;  // or softer than these seconds before them
inline constexpr int CUT_UPDATES = 2;             // a cut's run: updates enough where no window keeps
inline constexpr double CUT_SUPPORT = 0.03;       // more support than this for the filter's tempo
inline constexpr double CUT_AGREE = 0.01;         // relative: and the short window reads the change this closely
inline constexpr double CLEAR_PULSE = 1.1;        // a change's tempo: its train's contrast over the longest
                                                  // window's onsets, in spreads of them (that mend on)
inline constexpr double FRESH_SPAN = 0.04;        // a fresh change's tempo: relative, sought this far about a
inline constexpr int FRESH_STEPS = 8;             // relative of its reading, in this many steps each side
inline constexpr double CUT_NEAREST_S = 1.0;      // s: a cut is sought at least this far before the newest onsets
inline constexpr double FRESH_AFTER_S = 2.0;      // s: a fresh change's run takes CUT_UPDATES once this much
                                                  // follows the cut; its tempo is fitted on at least this much
}  // namespace change_detector_consts

// One window's harmonic scores: scores[i] belongs to lag lo + i (frames).
struct WindowScores {
    std::span<const double> scores;
    long lo = 0;
};

// How well the window scores state_bpm: 0 at the curve's median, 1 at its peak (0 where the
// curve is flat, the median where the lag lies outside it). scratch as for change_reading.
double state_support(const WindowScores& w, double fr, double state_bpm, std::span<double> scratch);

// The window's best tempo when it speaks for a change from state_bpm: a confident peak, no
// metrical relative of state_bpm, in which state_bpm's support is at most max_support (stored in
// *support when given). fr: frames per second; the tempo is limited to [min_bpm, max_bpm];
// scratch holds at least as many values as the curve. Where state_bpm's support is at most
// dotted_support (when not negative), a peak at its x4/3 or x3/4 (and at no other relative)
// speaks for a change too.
std::optional<double> change_reading(const WindowScores& w, double fr, double state_bpm, double min_bpm, double max_bpm,
                                     std::span<double> scratch,
                                     double max_support = change_detector_consts::MAX_SUPPORT,
                                     double* support = nullptr, double dotted_support = -1.0);

class ChangeDetector {
public:
    // family: the family rule above.
    explicit ChangeDetector(bool family = false) : family_(family) {}
    void reset() { run_ = 0; }
    // One update: the change readings of the windows of WINDOW_SECS (empty: not every window
    // spoke for a change). Returns the new tempo, the longest window's reading, when the windows
    // agree and the change has come UPDATES updates in a row; then it starts afresh. With the
    // family rule, the new tempo is the run's reading nearest prior_bpm (when it is above 0).
    // firm: every window kept the filter's tempo within MAX_SUPPORT; a run grows on updates that
    // are not, but fires only on one that is. updates: how many the run needs (at most UPDATES).
    std::optional<double> confirm(std::span<const double> readings, double prior_bpm = 0.0, bool firm = true,
                                  int updates = change_detector_consts::UPDATES);

private:
    bool agree(double a, double b) const;

    bool family_;
    int run_ = 0;
    double run_bpm_ = 0.0;
    std::array<double, change_detector_consts::MAX_HEARD> heard_{};  // the readings of the run
    std::size_t heard_count_ = 0;
};

// How many of the newest values of the ring follow its likeliest step of level (a cut): the split
// of the newest `span` values into two parts whose means differ the most for their sizes, sought
// between lo and hi values from the newest (hi where the ring is too short).
std::size_t after_cut(std::span<const double> ring, std::uint64_t ptr, std::size_t span, std::size_t lo,
                      std::size_t hi);

// True when bpm lies within tol of a metrical relative (x1, x2, x1/2, x3/2, x2/3, x4/3, x3/4, x3,
// x1/3) of `of`.
bool metrically_related(double bpm, double of, double tol);
// True when bpm lies within tol of x4/3 or x3/4 of `of`, and of no other of those relatives.
bool dotted_relative(double bpm, double of, double tol);

}  // namespace ritmora::engine
