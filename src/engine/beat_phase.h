#pragma once
// Beat phase: the wall-clock time of the next beat, from the phase of the windowed long ODF
// ring's spectrum at the tempo frequency.
// Thread contract: a pure function, called on the audio thread within the tempo update; no
// allocation.

#include <complex>
#include <cstddef>
#include <optional>
#include <span>

namespace ritmora::engine {

struct BeatPhaseOptions {
    static constexpr double GRACE_S = 0.02;  // a beat this recent still counts as the next one
    double grace_s = GRACE_S;
    // Date the ring's values where they belong: the oldest lies (n - 1) / fr before the newest,
    // and each value describes its analysis window's centre, `analysis_delay_s` before the
    // update (off: the oldest is taken to lie n / fr before now, with no delay).
    bool window_dated = false;
    double analysis_delay_s = 0.0;
    // Harmonics of the tempo frequency whose phases place the beat (1: the fundamental only);
    // harmonic h is weighted 1 / h, and the offset is the one where the pulse train they describe
    // peaks.
    int harmonics = 1;
    // With more than `harmonics`: the peak is then placed, within `fine_reach` of a period of
    // the first, on the sharper pulse train of this many equally weighted harmonics (0: not).
    int fine_harmonics = 0;
    double fine_reach = 0.125;
    static constexpr int MAX_HARMONICS = 16;
    static constexpr int OFFSET_STEPS = 256;  // offsets tried per beat period
};

struct BeatPhaseInput {
    std::span<const std::complex<double>> X;  // spectrum of the ring in time order, oldest first
    std::size_t n = 0;                        // ring length, frames
    std::size_t n_fft = 0;                    // FFT length the spectrum was taken with
    double fr = 1.0;                          // frame rate, frames/s
    double bpm = 0.0;                         // smoothed, clock-corrected tempo, before rounding
    double now_s = 0.0;                       // wall clock, s
};

// The predicted time of the next beat, in [now - grace, now - grace + period), or nothing when
// the tempo's bin pair lies outside the spectrum (or the input is not usable). The phase is read
// at the fundamental only; unless the options date the window, the ring's oldest value is taken to
// lie n / fr seconds before now,
// with no allowance for the delay of the analysis window.
std::optional<double> predict_next_beat(const BeatPhaseInput& in, const BeatPhaseOptions& options = {});

}  // namespace ritmora::engine
