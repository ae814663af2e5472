#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>
#include <vector>

#include "engine/dsp.h"
#include "engine/onset.h"
#include "engine/refinement.h"
#include "fixtures.h"

using namespace ritmora::engine;
using ritmora::test::Lcg;

namespace {

std::function<double()> at(double t) {
    return [t] { return t; };
}

// Fills the threshold memory with 42 values so the next decision sees a known threshold.
OnsetDetector primed(double value = 1.0) {
    OnsetDetector d;
    for (int i = 0; i < 42; ++i) EXPECT_EQ(d.decide(value, 0.1, at(100.0)).thr, 0.0);
    return d;
}

TEST(OnsetDetector, NoThresholdBefore43Values) {
    OnsetDetector d;
    for (int i = 0; i < 42; ++i) {
        const OnsetDetector::Decision r = d.decide(1000.0, 1.0, at(100.0 + i));
        EXPECT_EQ(r.thr, 0.0);
        EXPECT_FALSE(r.is_onset);
    }
    EXPECT_GT(d.decide(1000.0, 1.0, at(200.0)).thr, 0.0);
}

TEST(OnsetDetector, ThresholdFromThe42ValuesBeforeTheNewest) {
    OnsetDetector d;
    // 21 values of 1 and 21 of 3: mean 2, population std 1.
    for (int i = 0; i < 42; ++i) d.decide(i % 2 ? 3.0 : 1.0, 0.1, at(0.0));
    const OnsetDetector::Decision r = d.decide(100.0, 0.1, at(10.0));
    EXPECT_DOUBLE_EQ(r.thr, 3.5);  // max(2 + 1.5, 1.35 x 2, 1e-10)
    EXPECT_TRUE(r.is_onset);
    // The mean rule wins for a steady memory: 1.35 x mean.
    OnsetDetector e = primed(2.0);
    EXPECT_DOUBLE_EQ(e.decide(0.0, 0.1, at(10.0)).thr, 2.7);
}

TEST(OnsetDetector, StrictComparisons) {
    // A flux exactly at the threshold is no onset.
    OnsetDetector a = primed(1.0);
    EXPECT_FALSE(a.decide(1.35, 0.1, at(10.0)).is_onset);
    // A block RMS of exactly 0.002 is no onset, however large the flux.
    OnsetDetector b = primed(1.0);
    EXPECT_FALSE(b.decide(1e6, 0.002, at(10.0)).is_onset);
    OnsetDetector c = primed(1.0);
    EXPECT_TRUE(c.decide(1e6, 0.0021, at(10.0)).is_onset);
}

TEST(OnsetDetector, MinimumGapBetweenOnsets) {
    struct Case {
        double gap;
        bool fires;
    };
    for (const Case& k : {Case{0.25, false}, Case{0.2501, true}, Case{0.1, false}}) {
        SCOPED_TRACE(k.gap);
        OnsetDetector d = primed(1.0);
        ASSERT_TRUE(d.decide(1e3, 0.5, at(1000.0)).is_onset);
        EXPECT_EQ(d.decide(1e6, 0.5, at(1000.0 + k.gap)).is_onset, k.fires);
    }
}

TEST(OnsetDetector, DigitalSilenceGivesTheFloorThreshold) {
    OnsetDetector d = primed(0.0);
    const OnsetDetector::Decision r = d.decide(0.0, 0.0, at(5.0));
    EXPECT_EQ(r.thr, 1e-10);
    EXPECT_FALSE(r.is_onset);
}

TEST(OnsetDetector, ClockReadOnlyOnceTheMemoryIsFull) {
    OnsetDetector d;
    int reads = 0;
    auto clock = [&] {
        ++reads;
        return 1.0;
    };
    for (int i = 0; i < 42; ++i) d.decide(1.0, 1.0, clock);
    EXPECT_EQ(reads, 0);
    d.decide(1.0, 1.0, clock);
    EXPECT_EQ(reads, 1);
}

TEST(BeatGrid, GateExamplesAt120Bpm) {
    const double t = 5000.0, T = 0.5;
    struct Case {
        double dt;
        bool on_grid;
    };
    // m = 2 with an error of 0.14 s (<= 0.15) is on the grid; 0.16 s is not; m = 1 at 0.3 s (0.2 s off).
    for (const Case& k :
         {Case{1.14, true}, Case{1.16, false}, Case{0.3, false}, Case{0.5, true}, Case{0.1, false}, Case{2.0, true}}) {
        SCOPED_TRACE(k.dt);
        BeatGrid grid;
        grid.record(t);
        EXPECT_EQ(grid.offer_onset(t + k.dt, 60.0 / T), k.on_grid);
    }
}

// Magnitude-only flux: every frame's window shifted by `hop` samples of `signal`.
std::vector<double> flux_of(const std::vector<float>& signal, std::size_t hop, double rate) {
    SuperFluxOdf odf(rate);
    std::vector<double> out;
    std::vector<float> window(onset_consts::N_FFT, 0.0f);
    for (std::size_t off = 0; off + hop <= signal.size(); off += hop) {
        std::copy(window.begin() + static_cast<long>(hop), window.end(), window.begin());
        std::copy(signal.begin() + static_cast<long>(off), signal.begin() + static_cast<long>(off + hop),
                  window.end() - static_cast<long>(hop));
        out.push_back(odf.compute(window.data()));
    }
    return out;
}

TEST(SuperFlux, SilenceGivesZeroAndTheFirstFrameGivesZero) {
    const std::vector<double> f = flux_of(std::vector<float>(256 * 20, 0.0f), 256, 44100);
    for (double v : f) EXPECT_EQ(v, 0.0);
    Lcg noise(3);
    std::vector<float> loud(256 * 3);
    for (float& v : loud) v = noise.next();
    EXPECT_EQ(flux_of(loud, 256, 44100).front(), 0.0);
}

TEST(SuperFlux, SteadyToneFadesToNothingOnceItFillsTheWindow) {
    std::vector<float> tone(256 * 40, 0.0f);
    for (std::size_t i = 256 * 4; i < tone.size(); ++i)
        tone[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 44100.0));
    const std::vector<double> f = flux_of(tone, 256, 44100);
    double entering = 0.0;
    for (std::size_t i = 4; i < 12; ++i) entering = std::max(entering, f[i]);
    EXPECT_GT(entering, 1.0);
    // What is left is leakage of the negative frequency and float rounding, three orders down.
    for (std::size_t i = 14; i < f.size(); ++i) EXPECT_LT(f[i], 2e-3 * entering) << i;
}

TEST(SuperFlux, LowBandsWeighMost) {
    // A burst at 50 Hz against one at 5 kHz of the same amplitude: the low band's weight (6.0 over
    // 5 bins) beats the top band's (0.1 over 233 bins).
    auto burst = [](double f) {
        std::vector<float> s(256 * 16, 0.0f);
        for (std::size_t i = 2048; i < s.size(); ++i)
            s[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / 44100.0));
        return s;
    };
    const std::vector<double> low = flux_of(burst(50.0), 256, 44100);
    const std::vector<double> high = flux_of(burst(5000.0), 256, 44100);
    EXPECT_GT(*std::max_element(low.begin(), low.end()), 10.0 * *std::max_element(high.begin(), high.end()));
}

TEST(SuperFlux, HighBandsGiveTheirOwnPart) {
    // The bands from 800 Hz up: none of a 50 Hz tone's flux, nearly all of a 5 kHz tone's (the rest
    // is the window's leakage into the lower bands), and never more than the whole. Each tone fades
    // in smoothly, so that no click spreads over every band.
    auto burst = [](double f) {
        std::vector<float> s(256 * 24, 0.0f);
        for (std::size_t i = 2048; i < s.size(); ++i) {
            const double fade = std::min(1.0, static_cast<double>(i - 2048) / 2048.0);
            const double ramp = 0.5 - 0.5 * std::cos(std::numbers::pi * fade);
            s[i] = static_cast<float>(ramp * 0.5 *
                                      std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / 44100.0));
        }
        return s;
    };
    for (const auto& [hz, share] : {std::pair{50.0, 0.0}, std::pair{5000.0, 1.0}}) {
        SCOPED_TRACE(hz);
        const std::vector<float> s = burst(hz);
        SuperFluxOdf odf(44100.0);
        std::vector<float> window(onset_consts::N_FFT, 0.0f);
        double flux_sum = 0.0, high_sum = 0.0;
        for (std::size_t off = 0; off + 256 <= s.size(); off += 256) {
            std::copy(window.begin() + 256, window.end(), window.begin());
            std::copy(s.begin() + static_cast<long>(off), s.begin() + static_cast<long>(off + 256), window.end() - 256);
            const double flux = odf.compute(window.data());
            EXPECT_GE(odf.high_flux(), 0.0);
            EXPECT_LE(odf.high_flux(), flux);
            flux_sum += flux;
            high_sum += odf.high_flux();
        }
        EXPECT_GT(flux_sum, 0.0);
        EXPECT_NEAR(high_sum / flux_sum, share, 0.01);
    }
}

// The flux as plainly defined, one bin after another: the magnitudes of the Hann-windowed frame's
// spectrum, each frame's three-bin maximum kept for the next, and per band the mean rise over the
// previous frame's maxima (in double, bin by bin), weighted and added in band order.
std::vector<double> plain_flux(const std::vector<float>& signal, std::size_t hop, double rate) {
    const std::vector<BandMask> masks = band_masks(rate);
    const std::vector<float> hann = hann_symmetric<float>(onset_consts::N_FFT);
    RealFftF fft(onset_consts::N_FFT);
    std::vector<float> window(onset_consts::N_FFT, 0.0f), prev;
    std::vector<double> out;
    for (std::size_t off = 0; off + hop <= signal.size(); off += hop) {
        std::copy(window.begin() + static_cast<long>(hop), window.end(), window.begin());
        std::copy(signal.begin() + static_cast<long>(off), signal.begin() + static_cast<long>(off + hop),
                  window.end() - static_cast<long>(hop));
        for (std::size_t i = 0; i < window.size(); ++i) fft.input()[i] = window[i] * hann[i];
        fft.execute();
        std::vector<float> mag(fft.bins());
        for (std::size_t k = 0; k < mag.size(); ++k) {
            const std::complex<float> x = fft.output()[k];
            mag[k] = std::sqrt(x.real() * x.real() + x.imag() * x.imag());
        }
        std::vector<float> maxf(mag.size());
        for (std::size_t k = 0; k < mag.size(); ++k)
            maxf[k] = std::max({mag[k == 0 ? 0 : k - 1], mag[k], mag[k + 1 < mag.size() ? k + 1 : k]});
        double flux = 0.0;
        if (!prev.empty())
            for (const BandMask& m : masks) {
                double acc = 0.0;
                for (std::size_t k = m.first; k < m.end; ++k) acc += mag[k] > prev[k] ? mag[k] - prev[k] : 0.0f;
                flux += m.weight * (acc / static_cast<double>(m.end - m.first));
            }
        out.push_back(flux);
        prev = maxf;
    }
    return out;
}

TEST(SuperFlux, EqualsThePlainDefinitionBitForBit) {
    // Noise with clicks and a swept tone, at rates whose top band is whole, cut or gone.
    Lcg noise(11);
    std::vector<float> s(256 * 60);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = 0.05f * noise.next() + (i % 5512 < 64 ? 0.7f : 0.0f) +
               static_cast<float>(0.2 * std::sin(1e-6 * static_cast<double>(i) * static_cast<double>(i)));
    for (double rate : {44100.0, 48000.0, 16000.0, 8000.0}) {
        SCOPED_TRACE(rate);
        const std::vector<double> got = flux_of(s, 256, rate), want = plain_flux(s, 256, rate);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "frame " << i;
    }
}

}  // namespace
