// FFTW plan flags for the engine's transforms, one JSON line per transform: microseconds per
// transform (median of batches, thread CPU time) planned by estimate, from the built-in wisdom,
// measured and patient, and whether each gives the estimated plan's numbers bit for bit.
// Usage: ritmora-bench-fft-plans [--wisdom]   (--wisdom: prints a new patient wisdom text for the
// analysis window's transform, the form src/engine/fft_wisdom.cpp holds, and nothing else)

#include <fftw3.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/fft_wisdom.h"
#include "engine/onset.h"
#include "engine/tempo.h"

namespace {

constexpr int BATCHES = 15;
// In thread CPU time; with 15 batches one timed plan takes at least 0.3 s.
constexpr double BATCH_US = 20000.0;  // about this long per batch

// CPU time of the calling thread only, so time spent preempted by other processes does not enter
// the figures.
double thread_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return 1e6 * static_cast<double>(ts.tv_sec) + 1e-3 * static_cast<double>(ts.tv_nsec);
}

template <typename Run>
double median_us(Run&& run) {
    int reps = 1;
    for (double t0 = thread_us(); thread_us() - t0 < 2000.0; reps *= 2) run();
    reps = std::max(1, reps / 2);
    std::vector<double> per;
    for (int b = 0; b < BATCHES; ++b) {
        const double t0 = thread_us();
        int n = 0;
        // The clock is read once per group of runs, which spreads its cost over them. A batch may
        // overshoot its time, but the division below uses the runs really made and the time really
        // spent.
        while (thread_us() - t0 < BATCH_US) {
            for (int r = 0; r < reps; ++r) run();
            n += reps;
        }
        per.push_back((thread_us() - t0) / n);
    }
    std::sort(per.begin(), per.end());
    // BATCHES is odd, so this is the true middle value: index 7 of 15.
    return per[per.size() / 2];
}

struct Flag {
    const char* name;
    unsigned flags;
};
// ring_pair times all three in this order. window_transform skips the estimate entry, because it
// has already timed that plan as its reference.
constexpr Flag FLAGS[] = {{"estimate", FFTW_ESTIMATE}, {"measure", FFTW_MEASURE}, {"patient", FFTW_PATIENT}};

// The analysis window's single-precision transform.
void window_transform() {
    const int n = static_cast<int>(ritmora::engine::onset_consts::N_FFT);
    float* in = fftwf_alloc_real(static_cast<std::size_t>(n));
    // A real transform of n values has n / 2 + 1 complex bins; the others are mirrored conjugates.
    fftwf_complex* out = fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
    std::vector<float> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(0.37 * i) + 0.3 * std::cos(1.9 * i));
    std::vector<float> reference;
    std::string line = "{\"transform\": \"window r2c float\", \"n\": " + std::to_string(n);
    auto time_plan = [&](const char* name, fftwf_plan p) {
        // Measured and patient planning overwrite the arrays they plan on, so the input is kept in
        // x and copied in after the plan exists. Filling the array once before planning would give
        // each plan different numbers and spoil the bit comparison.
        std::copy(x.begin(), x.end(), in);
        fftwf_execute(p);
        const float* o = reinterpret_cast<const float*>(out);
        // The complex output is read as pairs of floats, hence twice the bin count. The copy is
        // taken before the timing runs write to the array again.
        std::vector<float> got(o, o + 2 * (n / 2 + 1));
        // The first plan timed becomes the reference, so the estimated plan has to come first. The
        // comparison is exact, without a tolerance: a difference in the last bit already counts as
        // not the same.
        if (reference.empty()) reference = got;
        // An out-of-place real-to-complex transform leaves its input intact by default, so each
        // repetition works on the same values.
        const double us = median_us([&] { fftwf_execute_dft_r2c(p, in, out); });
        char buf[160];
        std::snprintf(buf, sizeof buf, ", \"%s_us\": %.3f, \"%s_same_bits\": %s", name, us, name,
                      got == reference ? "true" : "false");
        line += buf;
        fftwf_destroy_plan(p);
    };
    // Planned before the wisdom is imported, because the planner uses wisdom it already holds even
    // when asked for an estimate.
    time_plan("estimate", fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE));
    ritmora::engine::import_fft_wisdom();
    // With FFTW_WISDOM_ONLY the planner returns null when no wisdom fits this transform on this
    // machine, which takes the branch that reports it as not usable.
    if (fftwf_plan p = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE | FFTW_WISDOM_ONLY))
        time_plan("wisdom", p);
    else
        line += ", \"wisdom\": \"not usable here\"";
    // Without this the measured and patient plans could be taken from the imported wisdom instead
    // of being worked out here.
    fftwf_forget_wisdom();
    for (const Flag& f : FLAGS)
        if (f.flags != FFTW_ESTIMATE) time_plan(f.name, fftwf_plan_dft_r2c_1d(n, in, out, f.flags));
    std::printf("%s}\n", line.c_str());
    fftwf_free(in);
    fftwf_free(out);
}

// The double-precision forward and inverse pair of one ring autocorrelation of m values.
void ring_pair(const char* what, std::size_t m) {
    const std::size_t n = ritmora::engine::next_fast_len(2 * m);
    double* re = fftw_alloc_real(n);
    fftw_complex* cx = fftw_alloc_complex(n / 2 + 1);
    std::string line = "{\"transform\": \"" + std::string(what) + " r2c+c2r double\", \"m\": " + std::to_string(m) +
                       ", \"n\": " + std::to_string(n);
    for (const Flag& f : FLAGS) {
        const int ni = static_cast<int>(n);
        fftw_plan fwd = fftw_plan_dft_r2c_1d(ni, re, cx, f.flags);
        fftw_plan inv = fftw_plan_dft_c2r_1d(ni, cx, re, f.flags);
        // Filled only after both plans are made, since planning may overwrite the arrays. The
        // zeros behind the m values are the padding that keeps a circular autocorrelation from
        // wrapping around.
        for (std::size_t i = 0; i < n; ++i) re[i] = i < m ? std::sin(0.1 * static_cast<double>(i)) : 0.0;
        const double us = median_us([&] {
            // The forward transform has to run in each repetition, because the inverse destroys
            // its complex input by default.
            fftw_execute_dft_r2c(fwd, re, cx);
            fftw_execute_dft_c2r(inv, cx, re);
            re[0] *= 1.0 / static_cast<double>(n);  // keeps the values from growing
        });
        char buf[96];
        std::snprintf(buf, sizeof buf, ", \"%s_us\": %.3f", f.name, us);
        line += buf;
        fftw_destroy_plan(fwd);
        fftw_destroy_plan(inv);
    }
    std::printf("%s}\n", line.c_str());
    fftw_free(re);
    fftw_free(cx);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && !std::strcmp(argv[1], "--wisdom")) {
        const int n = static_cast<int>(ritmora::engine::onset_consts::N_FFT);
        float* in = fftwf_alloc_real(static_cast<std::size_t>(n));
        fftwf_complex* out = fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
        // The plan itself is not needed: planning stores its result in the library's wisdom, which
        // outlives the plan and is exported next.
        fftwf_destroy_plan(fftwf_plan_dft_r2c_1d(n, in, out, FFTW_PATIENT));
        char* w = fftwf_export_wisdom_to_string();
        std::printf("%s", w);
        // The library allocates the exported text with malloc and leaves it to the caller to free.
        std::free(w);
        fftwf_free(in);
        fftwf_free(out);
        return 0;
    }
    window_transform();
    for (double rate : {44100.0, 48000.0}) {
        const ritmora::engine::DerivedSizes s = ritmora::engine::derive_sizes(rate, 256);
        const std::string at = rate == 44100.0 ? "44.1 kHz" : "48 kHz";
        ring_pair(("long ring, " + at).c_str(), s.n);
        ring_pair(("short ring, " + at).c_str(), s.n_s);
    }
    return 0;
}
