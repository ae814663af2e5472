/*
 * Checks the signal-processing parts under the engine, mostly against a second, slower computation
 * written out in the test itself: a difference equation, a double loop over lags, plain indexing.
 * Comparisons are exact where both sides only copy values or repeat the same arithmetic, and carry
 * a tolerance where they may round differently. The containers are driven past their capacity, so
 * that wrapped storage is read as well as fresh storage. The transform test at the end is about
 * lifetimes instead: it compares transforms of one length with each other while some are destroyed
 * and others made.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/dsp.h"
#include "engine/onset.h"
#include "engine/tempo.h"

using namespace ritmora::engine;

namespace {

// Coefficients are scaled so that the leading feedback one is 1 and is left out; a1 and a2 are
// subtracted in the difference equation, so a stable low corner shows a1 near -2 and a2 just under
// 1.
struct HighpassReference {
    double rate;
    double b0, b1, b2, a1, a2;
};

// Second-order Butterworth high-pass at 20 Hz, computed independently from the analog poles
// (lowpass prototype, lowpass-to-highpass, pre-warped bilinear transform of poles and zeros).
const HighpassReference HIGHPASS_REFERENCE[] = {
    {44100, 0.99798711567511911, -1.9959742313502382, 0.99798711567511911, -1.9959701796428286, 0.99597828305764746},
    {48000, 0.99815051119045173, -1.9963010223809035, 0.99815051119045173, -1.9962976017691221, 0.99630444299268572},
    {96000, 0.99907482762390321, -1.9981496552478064, 0.99907482762390321, -1.9981487993036975, 0.99815051119191478},
    {8000, 0.98895424806713994, -1.9779084961342799, 0.98895424806713994, -1.9777864837767638, 0.97803050849179607},
};

// The rate goes into the trace because the five checks look the same for every row.
TEST(Highpass, CoefficientsMatchReferenceDesign) {
    for (const HighpassReference& r : HIGHPASS_REFERENCE) {
        SCOPED_TRACE(r.rate);
        const BiquadCoeffs c = butterworth_highpass2(20.0, r.rate);
        EXPECT_NEAR(c.b0, r.b0, 1e-12);
        EXPECT_NEAR(c.b1, r.b1, 1e-12);
        EXPECT_NEAR(c.b2, r.b2, 1e-12);
        EXPECT_NEAR(c.a1, r.a1, 1e-12);
        EXPECT_NEAR(c.a2, r.a2, 1e-12);
    }
}

// Gain of the designed section at frequency f, from its coefficients.
double gain_at(const BiquadCoeffs& c, double f, double rate) {
    // One sample of delay at frequency f is a turn by -2*pi*f/rate; the gain is the size of the
    // transfer function at that point of the unit circle.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
    const std::complex<double> num = c.b0 + c.b1 * z1 + c.b2 * z1 * z1;
    const std::complex<double> den = 1.0 + c.a1 * z1 + c.a2 * z1 * z1;
    return std::abs(num / den);
}

// Two octave-independent points and one far below: 2 Hz is a tenth of the corner, where a
// second-order slope leaves about (2/20)^2 = 0.01, hence the bound of 0.011.
TEST(Highpass, IsMinus3dBAtTheCornerAndFlatAbove) {
    for (double rate : {44100.0, 48000.0}) {
        const BiquadCoeffs c = butterworth_highpass2(20.0, rate);
        EXPECT_NEAR(gain_at(c, 20.0, rate), std::sqrt(0.5), 1e-9);  // pre-warping puts the corner exactly
        EXPECT_NEAR(gain_at(c, 1000.0, rate), 1.0, 1e-3);
        EXPECT_LT(gain_at(c, 2.0, rate), 0.011);  // 12 dB per octave below the corner
    }
}

// The constant 0.3 in the signal gives the filter a slowly decaying response, so a state lost at
// the split would show in the samples after it. The cut at 333 is uneven on purpose of the check:
// the result must not depend on where a block ends.
TEST(Highpass, StateCarriesAcrossBlocks) {
    const BiquadCoeffs c = butterworth_highpass2(20.0, 44100.0);
    std::vector<float> x(1000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)) + 0.3);
    std::vector<float> whole = x, split = x;
    Biquad a(c), b(c);
    a.process(whole.data(), whole.size());
    b.process(split.data(), 333);
    b.process(split.data() + 333, split.size() - 333);
    EXPECT_EQ(whole, split);
    // Against the direct form of the difference equation.
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    // The reference runs in double precision while the filter writes floats, so this comparison
    // has a tolerance where the split one above is exact.
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double y = c.b0 * x[i] + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        x2 = x1, x1 = x[i], y2 = y1, y1 = y;
        ASSERT_NEAR(whole[i], y, 1e-5) << i;
    }
}

// Symmetric means the divisor is n - 1: for 2048 points the last index, 2047, completes the full
// turn and returns to zero. The top falls between samples 1023 and 1024, so neither is exactly 1.
// A length of 1 would divide by zero in that formula and has to give 1.
TEST(Hann, SymmetricWindowEndsAtZeroAndPeaksAtOne) {
    const std::vector<float> w = hann_symmetric<float>(2048);
    EXPECT_EQ(w.front(), 0.0f);
    EXPECT_NEAR(w.back(), 0.0f, 1e-7);
    EXPECT_NEAR(w[1023], 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 1023 / 2047), 1e-7);
    for (std::size_t i = 0; i < w.size(); ++i) ASSERT_NEAR(w[i], w[w.size() - 1 - i], 1e-6);
    EXPECT_EQ(hann_symmetric<double>(1), std::vector<double>{1.0});
}

// The scratch of 8 is larger than every input, so the result may depend on the input's length
// alone and not on what an earlier call left in the scratch. An even count takes the mean of the
// middle two: 1, 2, 3, 4 gives 2.5.
TEST(Median, OddEvenAndKeepsInputOrder) {
    std::vector<double> scratch(8);
    const std::vector<double> odd = {5, 1, 4, 2, 3};
    EXPECT_EQ(median(odd, scratch), 3.0);
    const std::vector<double> even = {4, 1, 3, 2};
    EXPECT_EQ(median(even, scratch), 2.5);
    EXPECT_EQ(even, (std::vector<double>{4, 1, 3, 2}));
    EXPECT_EQ(median(std::vector<double>{-1.0, -3.0}, scratch), -2.0);
}

// A length is accepted when it has no prime factor above 11: 4158 = 2 * 27 * 7 * 11, while 13 is
// prime and moves on to 14.
TEST(NextFastLen, ElevenSmoothSizes) {
    EXPECT_EQ(next_fast_len(4134), 4158u);  // m = 2067 at 44100 Hz, blocks of 256
    EXPECT_EQ(next_fast_len(16536), 16632u);
    EXPECT_EQ(next_fast_len(1024), 1024u);
    EXPECT_EQ(next_fast_len(13), 14u);
    EXPECT_EQ(next_fast_len(1), 1u);
    // The sweep checks that the result is no shorter than asked and divides down to 1; that it is
    // the nearest such length is held by the fixed cases above.
    for (std::size_t n = 2; n < 3000; ++n) {
        std::size_t r = next_fast_len(n);
        ASSERT_GE(r, n);
        for (std::size_t p : {2u, 3u, 5u, 7u, 11u})
            while (r % p == 0) r /= p;
        ASSERT_EQ(r, 1u) << n;
    }
}

// Five pushes into three places leave 3, 4, 5, with index 0 the oldest.
TEST(BoundedFifo, DropsOldestWhenFull) {
    BoundedFifo<int> f(3);
    for (int i = 1; i <= 5; ++i) f.push(i);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0], 3);
    EXPECT_EQ(f.back(), 5);
    f.clear();
    EXPECT_TRUE(f.empty());
}

TEST(BoundedFifo, ForEachVisitsTheRangeInIndexOrderWhereverTheStorageWraps) {
    // Every range of every fill level of a FIFO of 5, pushed past its capacity up to twice, so the
    // oldest value sits at each storage position and ranges run across the storage's end.
    constexpr std::size_t CAP = 5;
    // Up to 11 pushes: the first five fill the FIFO and the other six each drop one value, which
    // moves the oldest through all five positions and back to the start.
    for (int pushes = 0; pushes <= 2 * static_cast<int>(CAP) + 1; ++pushes) {
        BoundedFifo<int> f(CAP);
        for (int i = 0; i < pushes; ++i) f.push(100 + i);
        // Ranges are half open, and from == to is included, so an empty range must visit nothing,
        // even on an empty FIFO.
        for (std::size_t from = 0; from <= f.size(); ++from)
            for (std::size_t to = from; to <= f.size(); ++to) {
                std::vector<int> seen, want;
                f.for_each(from, to, [&](int v) { seen.push_back(v); });
                for (std::size_t i = from; i < to; ++i) want.push_back(f[i]);
                ASSERT_EQ(seen, want) << pushes << " pushes, [" << from << ", " << to << ")";
            }
    }
}

TEST(SlidingWindow, HoldsTheNewestSamplesOldestFirstWhateverThePushSizes) {
    // Push sizes that land on, just before and just after the window's end, wrap it many times and
    // replace it whole; after each push the window is compared with the stream's newest 16 values.
    constexpr std::size_t N = 16;
    const std::size_t pushes[] = {1, 3, 12, 15, 16, 17, 5, 31, 32, 2, 14, 1, 1, 40, 7, 9, 16, 0, 33};
    SlidingWindow<N> w;
    // The reference starts with N zeros, so its newest 16 values exist from the first push on,
    // before 16 real samples have arrived.
    std::vector<float> stream(N, 0.0f);  // starts as silence
    float next = 1.0f;
    for (std::size_t len : pushes) {
        std::vector<float> block(len);
        // The count runs on across pushes, so each sample is a distinct value and one that is
        // misplaced, lost or repeated cannot match by chance.
        for (float& v : block) v = next++;
        w.push(block.data(), block.size());
        stream.insert(stream.end(), block.begin(), block.end());
        for (std::size_t i = 0; i < N; ++i) ASSERT_EQ(w.data()[i], stream[stream.size() - N + i]) << len << " " << i;
    }
}

TEST(RingAcf, MatchesDirectAutocorrelationAndUnrollsOldestFirst) {
    const std::size_t m = 300;
    std::vector<double> ring(m);
    for (std::size_t i = 0; i < m; ++i)
        ring[i] = std::sin(0.37 * static_cast<double>(i)) + 0.01 * static_cast<double>(i % 7);
    RingAcf acf(m);
    EXPECT_EQ(acf.n_fft(), next_fast_len(2 * m));
    // ptr counts all values ever written, so ptr mod m is the next place to be overwritten, which
    // holds the oldest value; the one just before it, 33, holds the newest.
    const std::uint64_t ptr = 1234;  // oldest value at 1234 mod 300 = 34
    const std::span<const double> seq = acf.unroll(ring, ptr);
    EXPECT_EQ(seq[0], ring[34]);
    EXPECT_EQ(seq[m - 1], ring[33]);
    std::vector<double> s(seq.begin(), seq.end());
    const std::vector<double> w = hann_symmetric<double>(m);
    double mu = 0;
    // The order matters: the window is applied first and the mean is taken from the windowed
    // values, so the sequence that is correlated sums to zero.
    for (std::size_t i = 0; i < m; ++i) mu += (s[i] *= w[i]);
    mu /= m;
    for (double& v : s) v -= mu;
    std::vector<double> direct(m, 0.0);
    // Products stop at the end of the sequence and do not wrap round. The transform matches this
    // only because its length is at least 2m, 600 here, which leaves room for the padding.
    for (std::size_t L = 0; L < m; ++L)
        for (std::size_t i = 0; i + L < m; ++i) direct[L] += s[i] * s[i + L];
    // compute() returns the value at lag 0 before scaling, while acf() is divided by it.
    const double peak = acf.compute();
    EXPECT_NEAR(peak, direct[0], 1e-9 * direct[0]);
    for (std::size_t L = 0; L < m; ++L) ASSERT_NEAR(acf.acf()[L], direct[L] / direct[0], 1e-12) << L;
    EXPECT_EQ(acf.spectrum().size(), acf.n_fft() / 2 + 1);
}

TEST(HarmonicScores, SumsAcfAtMultiplesOfTheLag) {
    std::vector<double> acf(100);
    for (std::size_t i = 0; i < acf.size(); ++i) acf[i] = 1.0 / (1.0 + static_cast<double>(i));
    std::vector<double> out(11);
    harmonic_scores(acf, 10, 20, out);
    for (long L = 10; L <= 20; ++L) {
        double want = 0;
        // Multiples past the end of the curve are left out: lag 10 sums k = 1 to 9, as 100 is
        // outside, and lag 20 stops at k = 4.
        for (int k = 1; k <= 16 && k * L < 100; ++k) want += acf[static_cast<std::size_t>(k * L)] / k;
        EXPECT_NEAR(out[static_cast<std::size_t>(L - 10)], want, 1e-15) << L;
    }
}

// The third argument is the lag of index 0. For 1, 3, 2 the vertex is 51 + 0.5 * (-1) / (-3),
// about 51.17, leaning to the higher neighbour. An end has only one neighbour, and a flat top
// makes the divisor zero, so both give the whole lag.
TEST(ParabolicLag, VertexInsideAndWholeLagAtTheEnds) {
    const std::vector<double> s = {1.0, 3.0, 2.0};
    EXPECT_DOUBLE_EQ(parabolic_peak(s, 1, 50), 51.0 + 0.5 * (1.0 - 2.0) / (1.0 - 6.0 + 2.0));
    EXPECT_EQ(parabolic_peak(s, 0, 50), 50.0);
    EXPECT_EQ(parabolic_peak(s, 2, 50), 52.0);
    const std::vector<double> flat = {2.0, 2.0, 2.0};
    EXPECT_EQ(parabolic_peak(flat, 1, 50), 51.0);
}

}  // namespace

TEST(RealFft, TransformsOfOneLengthGiveTheSameNumbersWhicheverWereMadeOrDestroyedBefore) {
    // Transforms of a length share one plan: one destroyed must leave the others (and the next
    // one made) working, bit for bit as the first one computed.
    for (std::size_t n : {std::size_t{1386}, std::size_t{2048}, std::size_t{4158}}) {
        auto ring_pair = [n](RealFftD& fft) {
            AlignedBuffer<double> x(n), back(n);
            AlignedBuffer<std::complex<double>> spec(n / 2 + 1);
            for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.01 * static_cast<double>(i * i % 977));
            fft.forward(x.data(), spec.data());
            std::vector<double> out;
            // The spectrum is copied out before the inverse runs, so the comparison holds even if
            // the inverse uses its input as working space.
            for (std::size_t k = 0; k < spec.size(); ++k) out.insert(out.end(), {spec[k].real(), spec[k].imag()});
            fft.inverse(spec.data(), back.data());
            out.insert(out.end(), back.data(), back.data() + n);
            return out;
        };
        auto window = [n](RealFftF& fft) {
            // The input is filled again on each call, so a result does not rest on what an earlier
            // run left in the buffer.
            for (std::size_t i = 0; i < n; ++i)
                fft.input()[i] = static_cast<float>(std::cos(0.3 * static_cast<double>(i)));
            fft.execute();
            std::vector<float> out;
            for (std::size_t k = 0; k < fft.bins(); ++k)
                out.insert(out.end(), {fft.output()[k].real(), fft.output()[k].imag()});
            return out;
        };
        auto first_d = std::make_unique<RealFftD>(n);
        auto first_f = std::make_unique<RealFftF>(n);
        const std::vector<double> want_d = ring_pair(*first_d);
        const std::vector<float> want_f = window(*first_f);
        // The second pair is made while the first is alive and used only after it is gone; the
        // third is made after that, with the second still alive.
        RealFftD second_d(n);
        RealFftF second_f(n);
        first_d.reset();
        first_f.reset();
        EXPECT_EQ(ring_pair(second_d), want_d) << n;
        EXPECT_EQ(window(second_f), want_f) << n;
        RealFftD third_d(n);
        RealFftF third_f(n);
        EXPECT_EQ(ring_pair(third_d), want_d) << n;
        EXPECT_EQ(window(third_f), want_f) << n;
    }
}
