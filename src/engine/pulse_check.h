#pragma once
// The pulse-train check of the tempo's metrical family: the onset strength is read at the pulses
// of a train at each candidate period and its best phase, and the output moves from the filter's
// tempo to a three-related relative (x3/4, x4/3, x3/2, and x2/3 where allowed) only when that
// relative's train keeps fitting the onsets clearly better. It tells a beat from a dotted beat or a triplet
// grouping, which the autocorrelation scores alike.
// Thread contract: audio thread only (the tempo update); no allocation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ritmora::engine {

namespace pulse_check_consts {
// x2/3 favours the slower train without the chance level: the last factor only with that mend.
inline constexpr std::array<double, 5> FACTORS = {1.0, 0.75, 4.0 / 3.0, 1.5, 2.0 / 3.0};
inline constexpr double MARGIN = 0.4;        // a relative's contrast over the chosen one's, relative
inline constexpr int UPDATES = 3;            // consecutive updates it must lead by that margin
inline constexpr double MIN_WINDOW_S = 5.0;  // shorter windows leave the factor as it is
inline constexpr double MOVED = 0.04;        // relative, the filter's tempo has moved
inline constexpr double REBASE_TOL = 0.03;   // relative, a factor gives the old output
inline constexpr double CHANCE_SHARE = 0.5;  // of the chance contrast taken off each train's (that mend on)
}  // namespace pulse_check_consts

// How much stronger the onsets are on the pulses of a train of the given period (frames) at its
// best phase than on average, over the newest n values of a ring whose next write goes to
// ptr mod its size.
double pulse_train_contrast(std::span<const double> ring, std::uint64_t ptr, std::size_t n, double period);
// The same with the mean of those values given (newest_mean), for several periods of one update.
double pulse_train_contrast(std::span<const double> ring, std::uint64_t ptr, std::size_t n, double period, double mean);
double newest_mean(std::span<const double> ring, std::uint64_t ptr, std::size_t n);
// The standard deviation of those values about their mean.
double newest_spread(std::span<const double> ring, std::uint64_t ptr, std::size_t n, double mean);
// What values of that spread without any pulse give a train of that period at its best phase:
// a slower train is tried at more phases over fewer pulses, so chance alone lifts its best phase
// further (the expected largest of `period` means of n / period values).
double chance_contrast(double spread, double period, std::size_t n);

class MetricalCheck {
public:
    // The factor applied to the filter's tempo.
    double factor() const { return pulse_check_consts::FACTORS[chosen_]; }
    void reset();
    // Starts from the factor of index `chosen` at the filter's tempo state_bpm (a detected change).
    void start(std::size_t chosen, double state_bpm);
    // Whether the last factor (x2/3) may be chosen by its lead; a moving filter's tempo never
    // leads to it (off at first).
    void allow_two_thirds(bool on) { two_thirds_ = on; }
    // Whether a lead may move the output by an octave (x2, x1/2: from x3/2 to x3/4, say); the
    // octave is not the trains' to choose (on at first).
    void allow_octave_moves(bool on) { octave_moves_ = on; }
    // One update: the filter's tempo and the contrast of each factor's tempo (0 where it lies
    // outside the range); returns the factor in force afterwards. When the filter's tempo has
    // moved, the factor first changes so that the reported tempo stays, if a factor gives it.
    double offer(double state_bpm, const std::array<double, pulse_check_consts::FACTORS.size()>& contrast);
    // The rebase alone: where the filter's tempo has moved, the factor that keeps the reported
    // tempo, if one does.
    void follow(double state_bpm);

private:
    void _rebase(double ratio);
    std::size_t usable_factors() const {
        return two_thirds_ ? pulse_check_consts::FACTORS.size() : pulse_check_consts::FACTORS.size() - 1;
    }

    bool two_thirds_ = false;
    bool octave_moves_ = true;
    double state_ = 0.0;  // the filter's tempo of the last update, 0 after a reset
    std::size_t chosen_ = 0;
    std::size_t leader_ = 0;
    int lead_run_ = 0;
};

}  // namespace ritmora::engine
