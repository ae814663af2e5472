#pragma once
// Synthetic onset-strength rings and their spectra, prepared as the tempo update prepares them.

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include <fftw3.h>

namespace ritmora::test {

// Gaussian pulses of width sigma (frames) every period_frames, the first at first_frame.
inline std::vector<double> pulse_ring(int n, double period_frames, double first_frame, double sigma = 1.5) {
    std::vector<double> v(static_cast<std::size_t>(n), 0.0);
    for (double t = first_frame; t < n + 4 * sigma; t += period_frames)
        for (int i = 0; i < n; ++i) {
            const double z = (i - t) / sigma;
            v[static_cast<std::size_t>(i)] += std::exp(-0.5 * z * z);
        }
    return v;
}

// Symmetric Hann window, mean removed after windowing, zero-padded real FFT of n_fft points.
inline std::vector<std::complex<double>> ring_spectrum(const std::vector<double>& seq, int n_fft) {
    const std::size_t m = seq.size();
    std::vector<double> in(static_cast<std::size_t>(n_fft), 0.0);
    double mean = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double w =
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(m - 1));
        in[i] = seq[i] * w;
        mean += in[i];
    }
    mean /= static_cast<double>(m);
    for (std::size_t i = 0; i < m; ++i) in[i] -= mean;
    std::vector<std::complex<double>> out(static_cast<std::size_t>(n_fft / 2 + 1));
    fftw_plan plan = fftw_plan_dft_r2c_1d(n_fft, in.data(), reinterpret_cast<fftw_complex*>(out.data()), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return out;
}

}  // namespace ritmora::test
