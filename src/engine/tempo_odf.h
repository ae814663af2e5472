#pragma once
// The onset strength of a sustained sound whose partials beat: a stream of small rises on every
// frame, tens of times a second, that the autocorrelation reads as a fast pulse. The flutter
// measure finds it in a window; the conditioning gives the onset strength low-passed (the flutter
// goes) less its mean over the last fraction of a second (a swell of it counts as one onset).
// Thread contract: built off the audio thread; the rest on the tempo update's thread, no allocation.

#include <cstddef>
#include <span>
#include <vector>

namespace ritmora::engine {

namespace tempo_odf_consts {
inline constexpr double LOWPASS_HZ = 12.0;     // corner of the second-order Butterworth low-pass
inline constexpr double MEAN_SECS = 0.2;       // s, the trailing mean taken off
inline constexpr double FLUTTER_LO_HZ = 18.0;  // the rates of flutter sought
inline constexpr double FLUTTER_HI_HZ = 35.0;
inline constexpr double FLUTTER_ON = 0.3;     // flutter from which the windows are conditioned
inline constexpr double FLUTTER_MIN_S = 3.9;  // s, the shortest window that measures it (the 4 s one)
}  // namespace tempo_odf_consts

class TempoOdf {
public:
    // fr: frames per second; n: the longest window that flutter() measures, values.
    TempoOdf(double fr, std::size_t n);
    // The autocorrelation of the window's part above LOWPASS_HZ, at its strongest lag between
    // FLUTTER_HI_HZ and FLUTTER_LO_HZ, over its value at lag 0: near 1 for a steady flutter, near
    // or below 0 for onsets.
    double flutter(std::span<const double> values);
    // The conditioned value of the next frame's onset strength.
    double step(double flux);
    void reset();
    // s, how late the low-pass puts a pulse (its group delay at low frequencies).
    static double delay_s();

private:
    void _lowpass(std::span<const double> in, std::span<double> out) const;

    double fr_;
    double b0_ = 1.0, b1_ = 0.0, b2_ = 0.0, a1_ = 0.0, a2_ = 0.0;
    std::vector<double> work_;
    double z1_ = 0.0, z2_ = 0.0;  // the low-pass's state
    std::vector<double> recent_;  // the low-passed values of the trailing mean
    std::size_t next_ = 0;
    double sum_ = 0.0;
};

}  // namespace ritmora::engine
