// The test click heard back in a capture window: found where it starts, told apart from other
// sound, and the latency settled from several of them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "audio/click_voice.h"
#include "click/click_echo.h"

namespace ritmora::test {
namespace {

constexpr int RATE = 48000;
// 48000 * 3 / 10 = 14400 samples, which is 0.3 s. Multiplying first keeps the integer division
// exact.
constexpr std::size_t WINDOW = RATE * 3 / 10;

std::vector<float> wave(double hz) { return audio::ClickVoice::make_waveform(RATE, hz); }
// Built once and handed out by reference, because it is both the default click of `with_click` and
// the reference that each case is compared with.
const std::vector<float>& high() {
    static const std::vector<float> w = wave(audio::ClickVoice::HIGH_HZ);
    return w;
}

// A window of silence with `w` times `gain` added from `at` on (cut off at the window's end).
std::vector<double> with_click(std::size_t at, double gain, const std::vector<float>& w = high(),
                               std::size_t size = WINDOW) {
    std::vector<double> mono(size, 0.0);
    // The second condition cuts the click off: with `at` = WINDOW - 100 only its first 100 samples
    // are added.
    for (std::size_t k = 0; k < w.size() && at + k < size; ++k) mono[at + k] += gain * w[k];
    return mono;
}

void add(std::vector<double>& mono, const std::function<double(std::size_t)>& sound, std::size_t from = 0,
         std::size_t to = WINDOW) {
    for (std::size_t i = from; i < std::min(to, mono.size()); ++i) mono[i] += sound(i);
}

double sine(std::size_t i, double hz, double level) {
    return level * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / RATE);
}
// Deterministic noise in -level..level.
double noise(std::size_t i, double level) {
    // The product wraps modulo 2^32, which scatters neighbouring indices. Its top 24 bits divided
    // by 2^23 lie in 0 up to but not including 2, and subtracting 1 centres them; sample 0 gives
    // exactly -level.
    const std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u;
    return level * (static_cast<double>(x >> 8) / (1u << 23) - 1.0);
}

TEST(ClickEcho, FindsTheClickAndTellsItFromOtherSound) {
    struct Case {
        const char* what;
        std::vector<double> mono;
        Echo::Kind kind;
        // A half-open range: 1200 and 1203 accept an onset of 1200, 1201 or 1202. The slack is
        // there because a click's very first samples may still be under the threshold.
        std::size_t onset_from = 0, onset_to = 0;  // where the first sample over the threshold may lie
    };
    auto noisy = with_click(1200, 0.5);
    add(noisy, [](std::size_t i) { return noise(i, 0.015); });
    auto over_music = with_click(1200, 0.8);
    add(over_music, [](std::size_t i) { return sine(i, 220.0, 0.08) + sine(i, 55.0, 0.08); });
    auto after_burst = with_click(1200, 0.5);
    // The burst covers samples 300 to 699 and is over well before the click at 1200. The onset is
    // expected at the burst, so what follows it does not match the click, although a real one
    // comes later.
    add(
        after_burst, [](std::size_t i) { return noise(i, 0.4); }, 300, 700);
    auto drowned = with_click(1200, 0.5);
    add(drowned, [](std::size_t i) { return sine(i, 110.0, 0.6); });
    // A negative gain flips the polarity, as some sound paths do; the result must still be a
    // click.
    auto inverted = with_click(500, -0.5);
    auto under_floor = with_click(900, 0.015);
    const std::vector<Case> cases = {
        {"a click in silence", with_click(1200, 0.5), Echo::Kind::Click, 1200, 1203},
        {"a click at the window's first sample", with_click(0, 0.5), Echo::Kind::Click, 0, 3},
        {"a click under a noise floor", noisy, Echo::Kind::Click, 1200, 1203},
        {"a click over quiet music", over_music, Echo::Kind::Click, 1200, 1203},
        {"inverted", inverted, Echo::Kind::Click, 500, 503},
        {"half of it before the window's end", with_click(WINDOW - 720, 0.5), Echo::Kind::Click, WINDOW - 720,
         WINDOW - 717},
        {"only its first 100 samples in the window", with_click(WINDOW - 100, 0.5), Echo::Kind::NotClick, WINDOW - 100,
         WINDOW - 97},
        {"a burst of noise before the click", after_burst, Echo::Kind::NotClick, 300, 310},
        {"the click drowned in loud music", drowned, Echo::Kind::NotClick, 0, 400},
        {"the low click, not the test click", with_click(1200, 0.5, wave(audio::ClickVoice::LOW_HZ)),
         Echo::Kind::NotClick, 1200, 1210},
        {"nothing", std::vector<double>(WINDOW, 0.0), Echo::Kind::Silent},
        {"a click under the 0.02 floor", under_floor, Echo::Kind::Silent},
        {"an empty window", {}, Echo::Kind::Silent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Echo e = find_echo(c.mono, high());
        EXPECT_EQ(e.kind, c.kind) << "likeness " << e.likeness;
        // Silent rows leave both onset bounds at 0, and no unsigned onset is below 0, so the range
        // check must be skipped for them.
        if (c.kind == Echo::Kind::Silent) continue;
        EXPECT_GE(e.onset, c.onset_from);
        EXPECT_LT(e.onset, c.onset_to);
    }
}

TEST(ClickEcho, TheSettledLatencyIsTheMedianOfEnoughHeardClicks) {
    struct Case {
        const char* what;
        std::vector<double> heard;
        std::size_t min_heard;
        std::optional<double> expected;
    };
    // The outlier row sorts to 0.0098, 0.0100, 0.0105, 0.0110, 0.0315, and the middle one is
    // 0.0105, untouched by the 0.0315. The even row sorts to 0.008, 0.010, 0.011, 0.012, and the
    // mean of the middle two is again 0.0105. With a minimum of 0, an empty list meets the minimum
    // and must still give no value.
    const std::vector<Case> cases = {
        {"none heard", {}, 3, std::nullopt},
        {"fewer than needed", {0.010, 0.011}, 3, std::nullopt},
        {"none needed, none heard", {}, 0, std::nullopt},
        {"an odd count", {0.012, 0.009, 0.010}, 3, 0.010},
        {"one far outlier", {0.0105, 0.0315, 0.0100, 0.0110, 0.0098}, 3, 0.0105},
        {"an even count: the middle two", {0.012, 0.008, 0.010, 0.011}, 3, 0.0105},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = settled_latency(c.heard, c.min_heard);
        // Fatal, so that `*c.expected` below is read only when both sides hold a value.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_NEAR(*got, *c.expected, 1e-12);
        }
    }
}

}  // namespace
}  // namespace ritmora::test
