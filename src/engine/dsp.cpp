#include "engine/dsp.h"

#include <fftw3.h>

#include <cstring>
#include <map>
#include <new>
#include <numeric>

#include "engine/fft_wisdom.h"
#include "engine/floors.h"

namespace ritmora::engine {

namespace {
// Plans by estimate, or from the built-in wisdom (fft_wisdom.h): the same plan in every run, so
// results repeat bit for bit, and set-up takes milliseconds. Measured plans were no faster in
// place for the rings (the update's transforms alternate).
constexpr unsigned WINDOW_PLAN_FLAGS = FFTW_ESTIMATE;
constexpr unsigned RING_PLAN_FLAGS = FFTW_ESTIMATE;
}  // namespace

std::mutex& fftw_planner_mutex() {
    static std::mutex m;
    return m;
}

namespace {
// Plans by length, made once per process and kept to its end, so an engine made again (a new
// stream, another rate) plans only lengths it has not seen. A plan runs on any arrays of the same
// alignment (FFTW's new-array execute; every buffer here comes from fftw_malloc). Read and
// written with fftw_planner_mutex() held. The tables are never destroyed: a thread still running
// at exit keeps its plans, and the plans stay reachable (no leak is reported at exit).
struct RingPlans {
    void* forward = nullptr;
    void* inverse = nullptr;
};
std::map<std::size_t, void*>& window_plans() {
    static auto* plans = new std::map<std::size_t, void*>;
    return *plans;
}
std::map<std::size_t, RingPlans>& ring_plans() {
    static auto* plans = new std::map<std::size_t, RingPlans>;
    return *plans;
}
}  // namespace

BiquadCoeffs butterworth_highpass2(double corner_hz, double rate_hz) {
    // Analog prototype s^2 / (s^2 + sqrt2 wa s + wa^2), wa pre-warped so the digital corner lands
    // at corner_hz; bilinear s = 2 fs (1 - z^-1) / (1 + z^-1). With K = tan(pi fc / fs):
    const double k = std::tan(std::numbers::pi * corner_hz / rate_hz);
    const double k2 = k * k;
    const double norm = 1.0 / (1.0 + std::numbers::sqrt2 * k + k2);
    BiquadCoeffs c;
    c.b0 = norm;
    c.b1 = -2.0 * norm;
    c.b2 = norm;
    c.a1 = 2.0 * (k2 - 1.0) * norm;
    c.a2 = (1.0 - std::numbers::sqrt2 * k + k2) * norm;
    return c;
}

double median(std::span<const double> values, std::span<double> scratch) {
    const std::size_t n = values.size();
    if (n == 0) return 0.0;
    std::copy(values.begin(), values.end(), scratch.begin());
    auto first = scratch.begin();
    auto mid = first + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(first, mid, first + static_cast<std::ptrdiff_t>(n));
    const double upper = *mid;
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(first, mid);
    return 0.5 * (lower + upper);
}

double parabolic_peak(std::span<const double> values, std::size_t p, long first) {
    const double pos = static_cast<double>(first) + static_cast<double>(p);
    if (p == 0 || p + 1 >= values.size()) return pos;
    const double a = values[p - 1], b = values[p], c = values[p + 1];
    const double d = a - 2.0 * b + c;
    if (std::abs(d) <= PEAK_CURVATURE_FLOOR) return pos;
    return pos + 0.5 * (a - c) / d;
}

// Four partial sums keep the additions from waiting on each other.
double sum(std::span<const double> values) {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    const std::size_t n = values.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        a0 += values[i];
        a1 += values[i + 1];
        a2 += values[i + 2];
        a3 += values[i + 3];
    }
    for (; i < n; ++i) a0 += values[i];
    return (a0 + a1) + (a2 + a3);
}

double mean(std::span<const double> values) {
    if (values.empty()) return 0.0;
    return sum(values) / static_cast<double>(values.size());
}

double population_variance(std::span<const double> values) {
    if (values.empty()) return 0.0;
    const double m = mean(values);
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    const std::size_t n = values.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const double d0 = values[i] - m, d1 = values[i + 1] - m, d2 = values[i + 2] - m, d3 = values[i + 3] - m;
        a0 += d0 * d0;
        a1 += d1 * d1;
        a2 += d2 * d2;
        a3 += d3 * d3;
    }
    for (; i < n; ++i) a0 += (values[i] - m) * (values[i] - m);
    return ((a0 + a1) + (a2 + a3)) / static_cast<double>(n);
}

std::size_t next_fast_len(std::size_t n) {
    if (n <= 1) return 1;
    for (std::size_t c = n;; ++c) {
        std::size_t r = c;
        for (std::size_t p : {2u, 3u, 5u, 7u, 11u})
            while (r % p == 0) r /= p;
        if (r == 1) return c;
    }
}

template <typename T>
AlignedBuffer<T>::AlignedBuffer(std::size_t n) : n_(n) {
    p_ = static_cast<T*>(fftw_malloc(sizeof(T) * std::max<std::size_t>(n, 1)));
    if (!p_) throw std::bad_alloc();
    std::memset(static_cast<void*>(p_), 0, sizeof(T) * std::max<std::size_t>(n, 1));
}

template <typename T>
AlignedBuffer<T>::~AlignedBuffer() {
    fftw_free(p_);
}

template class AlignedBuffer<float>;
template class AlignedBuffer<double>;
template class AlignedBuffer<std::complex<float>>;
template class AlignedBuffer<std::complex<double>>;

RealFftF::RealFftF(std::size_t n) : n_(n) {
    in_ = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
    out_ = static_cast<std::complex<float>*>(fftwf_malloc(sizeof(std::complex<float>) * (n / 2 + 1)));
    if (!in_ || !out_) {
        fftwf_free(in_);
        fftwf_free(out_);
        throw std::bad_alloc();
    }
    {
        std::lock_guard lock(fftw_planner_mutex());
        void*& plan = window_plans()[n];
        if (!plan) {
            import_fft_wisdom();
            plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in_, reinterpret_cast<fftwf_complex*>(out_),
                                         WINDOW_PLAN_FLAGS);
        }
        plan_ = plan;
    }
    std::memset(in_, 0, sizeof(float) * n);
}

RealFftF::~RealFftF() {
    fftwf_free(in_);
    fftwf_free(out_);
}

void RealFftF::execute() {
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), in_, reinterpret_cast<fftwf_complex*>(out_));
}

RealFftD::RealFftD(std::size_t n) : n_(n) {
    std::lock_guard lock(fftw_planner_mutex());
    RingPlans& plans = ring_plans()[n];
    if (!plans.forward || !plans.inverse) {
        AlignedBuffer<double> re(n);
        AlignedBuffer<std::complex<double>> cx(n / 2 + 1);
        if (!plans.forward)
            plans.forward = fftw_plan_dft_r2c_1d(static_cast<int>(n), re.data(),
                                                 reinterpret_cast<fftw_complex*>(cx.data()), RING_PLAN_FLAGS);
        if (!plans.inverse)
            plans.inverse = fftw_plan_dft_c2r_1d(static_cast<int>(n), reinterpret_cast<fftw_complex*>(cx.data()),
                                                 re.data(), RING_PLAN_FLAGS);
    }
    fwd_ = plans.forward;
    inv_ = plans.inverse;
}

RealFftD::~RealFftD() = default;

void RealFftD::forward(double* in, std::complex<double>* out) const {
    fftw_execute_dft_r2c(static_cast<fftw_plan>(fwd_), in, reinterpret_cast<fftw_complex*>(out));
}

void RealFftD::inverse(std::complex<double>* in, double* out) const {
    fftw_execute_dft_c2r(static_cast<fftw_plan>(inv_), reinterpret_cast<fftw_complex*>(in), out);
}

}  // namespace ritmora::engine
