#pragma once
// Numeric building blocks of the engine: the 20 Hz high-pass, windows, medians, rounding,
// fixed-capacity FIFOs and FFTW transforms with plans made once.
// Thread contract: construct and destroy on a non-real-time thread (FFTW planning is serialised
// by a process-wide mutex); the processing calls are real-time safe (no allocation, no locks).

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <mutex>
#include <numbers>
#include <span>
#include <vector>

// Elementwise loops built for AVX-512, AVX2 and the baseline processor, the one this processor
// runs chosen when the program loads. Each output is one IEEE operation on its inputs: no fused
// multiply-add (AVX-512 has one, hence fp-contract=off), so all give the same values bit for bit.
// GCC only: clang refuses the clones on a function that is also noinline.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(RITMORA_NO_CLONES)
#define RITMORA_CLONES __attribute__((target_clones("avx512f", "avx2", "default"), optimize("fp-contract=off")))
#else
#define RITMORA_CLONES
#endif

namespace ritmora::engine {

// FFTW's planner is not thread-safe: every plan creation and destruction takes this mutex.
std::mutex& fftw_planner_mutex();

// Nearest integer, exact halves to the even neighbour.
inline long round_half_even(double x) { return std::lrint(x); }  // default FE_TONEAREST

// One second-order section: y = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct BiquadCoeffs {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

// Second-order Butterworth high-pass with its corner at `corner_hz`, designed for `rate_hz` by the
// bilinear transform with frequency pre-warping.
BiquadCoeffs butterworth_highpass2(double corner_hz, double rate_hz);

// Direct-form II transposed section; the state is carried from call to call.
class Biquad {
public:
    explicit Biquad(BiquadCoeffs c = {}) : c_(c) {}
    void process(float* samples, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) samples[i] = step(samples[i]);
    }
    // One sample.
    float step(float in) {
        const double x = in;
        const double y = c_.b0 * x + z1_;
        z1_ = c_.b1 * x - c_.a1 * y + z2_;
        z2_ = c_.b2 * x - c_.a2 * y;
        return static_cast<float>(y);
    }
    void reset() { z1_ = z2_ = 0.0; }
    const BiquadCoeffs& coeffs() const { return c_; }

private:
    BiquadCoeffs c_;
    double z1_ = 0.0, z2_ = 0.0;
};

// Symmetric Hann window of n points: 0.5 - 0.5 cos(2 pi i / (n - 1)); one point gives 1.
template <typename T>
std::vector<T> hann_symmetric(std::size_t n) {
    std::vector<T> w(n, T(1));
    if (n < 2) return w;
    const double step = 2.0 * std::numbers::pi / static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<T>(0.5 - 0.5 * std::cos(step * static_cast<double>(i)));
    return w;
}

// Median of `values` (mean of the two middle ones for an even count), using `scratch` (at least
// values.size() long) so the input keeps its order. Empty input gives 0.
double median(std::span<const double> values, std::span<double> scratch);

// Sum, mean and population variance.
double sum(std::span<const double> values);
double mean(std::span<const double> values);
double population_variance(std::span<const double> values);

// Fractional position of the peak at index p of `values` (whose index 0 is the position `first`):
// the vertex of the parabola through p - 1, p, p + 1; the whole position at either end or when the
// parabola is flatter than PEAK_CURVATURE_FLOOR.
double parabolic_peak(std::span<const double> values, std::size_t p, long first);

// Smallest integer >= n whose prime factors are all 2, 3, 5, 7 or 11.
std::size_t next_fast_len(std::size_t n);

// A bounded FIFO of fixed capacity: a push when full drops the oldest value. No allocation after
// construction. Index 0 is the oldest value.
template <typename T>
class BoundedFifo {
public:
    explicit BoundedFifo(std::size_t capacity) : buf_(std::max<std::size_t>(capacity, 1)) {}
    void push(T v) {
        buf_[(head_ + size_) % buf_.size()] = v;
        if (size_ < buf_.size())
            ++size_;
        else
            head_ = (head_ + 1) % buf_.size();
    }
    void clear() { head_ = size_ = 0; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return buf_.size(); }
    bool empty() const { return size_ == 0; }
    const T& operator[](std::size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
    const T& back() const { return (*this)[size_ - 1]; }
    // Replaces the value at index i (0: oldest).
    void set(std::size_t i, T v) { buf_[(head_ + i) % buf_.size()] = v; }
    // f(value) for the indices from..to - 1 in order, as at most two contiguous runs (no division
    // per value).
    template <typename F>
    void for_each(std::size_t from, std::size_t to, F&& f) const {
        const std::size_t cap = buf_.size();
        std::size_t p = (head_ + from) % cap;
        for (std::size_t left = to > from ? to - from : 0; left > 0; p = 0) {
            const std::size_t run = std::min(left, cap - p);
            for (std::size_t i = p; i < p + run; ++i) f(buf_[i]);
            left -= run;
        }
    }

private:
    std::vector<T> buf_;
    std::size_t head_ = 0, size_ = 0;
};

// The newest N samples of a stream, oldest first. Every sample is stored twice, N apart, so the
// window is always one contiguous run and a push copies only the new samples.
template <std::size_t N>
class SlidingWindow {
public:
    void push(const float* s, std::size_t len) {
        if (len > N) {
            s += len - N;
            len = N;
        }
        const std::size_t first = std::min(len, N - oldest_);
        std::copy(s, s + first, buf_.begin() + static_cast<std::ptrdiff_t>(oldest_));
        std::copy(s, s + first, buf_.begin() + static_cast<std::ptrdiff_t>(oldest_ + N));
        std::copy(s + first, s + len, buf_.begin());
        std::copy(s + first, s + len, buf_.begin() + static_cast<std::ptrdiff_t>(N));
        oldest_ = (oldest_ + len) % N;
    }
    const float* data() const { return buf_.data() + oldest_; }
    static constexpr std::size_t size() { return N; }

private:
    std::array<float, 2 * N> buf_{};
    std::size_t oldest_ = 0;  // index of the oldest sample
};

// Real-input FFT of a fixed length in single precision (the analysis window's spectrum). Its plan
// is made with the first transform of its length in the process and shared by every later one.
class RealFftF {
public:
    explicit RealFftF(std::size_t n);
    ~RealFftF();
    RealFftF(const RealFftF&) = delete;
    RealFftF& operator=(const RealFftF&) = delete;
    std::size_t size() const { return n_; }
    std::size_t bins() const { return n_ / 2 + 1; }
    float* input() { return in_; }                              // n values
    const std::complex<float>* output() const { return out_; }  // n / 2 + 1 bins
    void execute();                                             // forward transform of input() into output()

private:
    std::size_t n_;
    float* in_ = nullptr;
    std::complex<float>* out_ = nullptr;
    void* plan_ = nullptr;
};

// Real-input FFT and its inverse of a fixed length in double precision (ring autocorrelations),
// their plans shared as RealFftF's are.
class RealFftD {
public:
    explicit RealFftD(std::size_t n);
    ~RealFftD();
    RealFftD(const RealFftD&) = delete;
    RealFftD& operator=(const RealFftD&) = delete;
    std::size_t size() const { return n_; }
    std::size_t bins() const { return n_ / 2 + 1; }
    // Forward: `in` (n values, FFTW-aligned) to `out` (n / 2 + 1 bins, FFTW-aligned).
    void forward(double* in, std::complex<double>* out) const;
    // Inverse, unnormalised (a forward then inverse gives n times the input); `in` is destroyed.
    void inverse(std::complex<double>* in, double* out) const;

private:
    std::size_t n_;
    void* fwd_ = nullptr;
    void* inv_ = nullptr;
};

// FFTW-aligned storage (fftw_malloc), fixed size after construction.
template <typename T>
class AlignedBuffer {
public:
    explicit AlignedBuffer(std::size_t n);
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    T* data() { return p_; }
    const T* data() const { return p_; }
    std::size_t size() const { return n_; }
    T& operator[](std::size_t i) { return p_[i]; }
    const T& operator[](std::size_t i) const { return p_[i]; }
    std::span<T> span() { return {p_, n_}; }
    std::span<const T> span() const { return {p_, n_}; }

private:
    T* p_ = nullptr;
    std::size_t n_ = 0;
};

}  // namespace ritmora::engine
