/*
 * Decodes a sound file into interleaved floats and, on request, converts it to another rate by
 * summing input frames under a Kaiser-windowed sinc. Loading passes the decoded audio through the
 * resampler only when a rate is given, then checks that at least one frame remains. The resampler
 * tabulates its weights when the two rates form a small enough ratio, and otherwise computes them
 * for each output frame. Bad input is reported by throwing std::runtime_error.
 */
#include "audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <string>

namespace ritmora::analyze {

namespace {
constexpr sf_count_t READ_CHUNK = 65536;  // frames per read
constexpr int ZERO_CROSSINGS = 32;        // sinc lobes on each side of a tap
constexpr double BAND_EDGE = 0.95;        // share of the lower Nyquist rate kept
constexpr double KAISER_BETA = 8.0;
constexpr long MAX_PHASES = 4096;  // offsets tabulated at most

// Sums the power series of the Bessel function, deriving each term from the one before, so no
// factorial is formed. At x = 8, the largest argument used here, it stops at k = 18.
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < 1e-12 * sum) break;
    }
    return sum;
}
}  // namespace

Audio read_audio(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file)) throw std::runtime_error("no such file: '" + file.string() + "'");
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    // No handle exists after a failed open, so the null argument asks libsndfile for the error of
    // that open.
    if (!f) throw std::runtime_error("cannot read '" + file.string() + "': " + sf_strerror(nullptr));
    // Closes the handle on every way out, including the throws below.
    struct Closer {
        SNDFILE* f;
        ~Closer() { sf_close(f); }
    } closer{f};
    if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0)
        throw std::runtime_error("'" + file.string() + "' holds no audio");
    Audio a;
    a.channels = info.channels;
    a.rate = info.samplerate;
    std::vector<float> buf(static_cast<std::size_t>(READ_CHUNK) * static_cast<std::size_t>(info.channels));
    for (;;) {
        // The count is in frames, so it is multiplied by the channels to find the end of the
        // samples read.
        const sf_count_t got = sf_readf_float(f, buf.data(), READ_CHUNK);
        if (got <= 0) break;
        a.samples.insert(a.samples.end(), buf.begin(), buf.begin() + got * info.channels);
    }
    // A read of zero frames ends the loop both at the end of the file and on an error; only this
    // check tells them apart.
    if (sf_error(f) != SF_ERR_NO_ERROR)
        throw std::runtime_error("cannot read '" + file.string() + "': " + sf_strerror(f));
    if (a.samples.empty()) throw std::runtime_error("'" + file.string() + "' holds no audio");
    return a;
}

Audio resample(const Audio& in, double rate) {
    // The negated comparison also rejects NaN.
    if (!(rate > 0.0) || !std::isfinite(rate)) throw std::runtime_error("the rate must be a positive number");
    if (rate == in.rate || in.channels <= 0) return in;
    const std::size_t nch = static_cast<std::size_t>(in.channels);
    const long n_in = static_cast<long>(in.frames());
    const double step = in.rate / rate;                                       // input frames per output frame
    const double cutoff = BAND_EDGE * std::min(1.0, rate / in.rate);          // of the input's Nyquist rate
    // Lowering the rate narrows the band and so widens the kernel: 48000 to 44100 gives a cutoff
    // of about 0.873 and 37 taps a side.
    const long half = static_cast<long>(std::ceil(ZERO_CROSSINGS / cutoff));  // taps each side
    const long n_out = static_cast<long>(std::floor(static_cast<double>(n_in) / step));
    const double i0_beta = bessel_i0(KAISER_BETA);
    auto tap = [&](double d) {  // d: input frames from the output instant
        const double r = d / static_cast<double>(half + 1);
        // The clamp keeps rounding at the window's edge from putting a negative number under the
        // root.
        const double win = bessel_i0(KAISER_BETA * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
        const double x = std::numbers::pi * cutoff * d;
        return cutoff * win * (std::abs(x) < 1e-12 ? 1.0 : std::sin(x) / x);
    };
    // Whole-number rates repeat their fractional offsets every `phases` outputs: the taps of each
    // offset are computed once.
    long phases = 0, a = 0, b = 1;
    if (in.rate == std::floor(in.rate) && rate == std::floor(rate)) {
        a = static_cast<long>(in.rate);
        b = static_cast<long>(rate);
        // For 48000 to 44100 the divisor is 300, which leaves 147 offsets. For 48000 to 44101 it
        // is 1, and 44101 offsets exceed the limit, so no table is built.
        phases = b / std::gcd(a, b);
        if (phases > MAX_PHASES) phases = 0;
    }
    const std::size_t width = static_cast<std::size_t>(2 * half + 2);
    std::vector<double> table(static_cast<std::size_t>(phases) * width);
    for (long k = 0; k < phases; ++k) {
        const double frac = static_cast<double>((k * a) % b) / static_cast<double>(b);
        for (long i = -half; i <= half + 1; ++i)
            table[static_cast<std::size_t>(k) * width + static_cast<std::size_t>(i + half)] =
                tap(static_cast<double>(i) - frac);
    }
    Audio out;
    out.channels = in.channels;
    out.rate = rate;
    out.samples.assign(static_cast<std::size_t>(n_out) * nch, 0.0f);
    std::vector<double> acc(nch);
    for (long j = 0; j < n_out; ++j) {
        const double t = static_cast<double>(j) * step;
        // Integer division keeps the base frame in step with the table row, where a rounded t
        // could fall just below a whole frame. The product is widened because long may have 32
        // bits.
        const long base =
            phases ? static_cast<long>((static_cast<long long>(j) * a) / b) : static_cast<long>(std::floor(t));
        const double* row = phases ? table.data() + static_cast<std::size_t>(j % phases) * width : nullptr;
        std::fill(acc.begin(), acc.end(), 0.0);
        for (long i = -half; i <= half + 1; ++i) {
            const long n = base + i;
            // Frames beyond either end count as silence, and the remaining weights are not
            // rescaled.
            if (n < 0 || n >= n_in) continue;
            const double w = row ? row[i + half] : tap(static_cast<double>(n) - t);
            const float* src = in.samples.data() + static_cast<std::size_t>(n) * nch;
            for (std::size_t c = 0; c < nch; ++c) acc[c] += w * src[c];
        }
        float* dst = out.samples.data() + static_cast<std::size_t>(j) * nch;
        for (std::size_t c = 0; c < nch; ++c) dst[c] = static_cast<float>(acc[c]);
    }
    return out;
}

}  // namespace ritmora::analyze

namespace ritmora::analyze {

Audio load_audio(const std::filesystem::path& file, std::optional<double> rate) {
    Audio a = read_audio(file);
    if (rate) a = resample(a, *rate);
    // Resampling rounds the length down, so a very short input can end with no frames: one frame
    // from 48000 to 1000 gives floor(1/48) = 0.
    if (a.frames() == 0) throw std::runtime_error("'" + file.string() + "' holds no audio at that rate");
    return a;
}

}  // namespace ritmora::analyze
