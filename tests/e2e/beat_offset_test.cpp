// Per-target beat offsets in the real application: three UDP targets at 0, -40 and +30 ms while
// music plays into the virtual sound card; each target's /beat arrives that much before or after
// the zero-offset target's.
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "test_support.h"

namespace ritmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double LIMIT_S = 0.003;  // median error of the offset

std::vector<double> beat_times(const OscLog& rx) {
    std::vector<double> out;
    for (const auto& e : rx.events())
        if (e.path == "/beat") out.push_back(e.at);
    return out;
}

// Median of (nearest beat of `other`) - (beat of `ref`), over the beats of `ref` that have one
// within half a period.
std::optional<double> median_shift(const std::vector<double>& ref, const std::vector<double>& other, std::size_t* n) {
    std::vector<double> d;
    for (double a : ref) {
        auto it = std::min_element(other.begin(), other.end(),
                                   [a](double x, double y) { return std::fabs(x - a) < std::fabs(y - a); });
        if (it != other.end() && std::fabs(*it - a) < 0.2) d.push_back(*it - a);
    }
    *n = d.size();
    if (d.empty()) return std::nullopt;
    std::sort(d.begin(), d.end());
    return d[d.size() / 2];
}

TEST(BeatOffsetEndToEnd, EachTargetsBeatsArriveAtItsOffset) {
    const std::string display = test_display();
    X11Client x(display);
    if (const std::string why = rig_app_unavailable(display, x); !why.empty()) GTEST_SKIP() << why;
    const fs::path clip = audio_dir() / "sp_garzul.flac";
    if (audio_dir().empty() || !fs::exists(clip)) GTEST_SKIP() << "sp_garzul.flac not found next to the project";

    OscLog zero, early, late;
    ASSERT_TRUE(zero.ok() && early.ok() && late.ok());
    Json config = rig_app_config(zero.port());
    Json targets = Json::array();
    for (auto [rx, offset] : {std::pair<OscLog*, int>{&zero, 0}, {&early, -40}, {&late, 30}}) {
        Json t = config["targets"][0];
        t["name"] = "offset " + std::to_string(offset);
        t["port"] = rx->port();
        t["beat_offset_ms"] = offset;
        targets.push_back(t);
    }
    config["targets"] = targets;

    TempDir home;
    LaunchedApp app(home.path(), display, config);
    std::string why;
    ASSERT_TRUE(app.wait_listening(x, &why)) << why;
    RigPlayer player(clip);
    ASSERT_TRUE(player.started());
    EXPECT_TRUE(player.wait(45s));
    EXPECT_EQ(app.close(x), std::optional<int>(0));

    const auto ref = beat_times(zero);
    ASSERT_GE(ref.size(), 10u) << "too few beats at the zero-offset target";
    for (auto [rx, offset] : {std::pair<const OscLog*, int>{&early, -40}, {&late, 30}}) {
        std::size_t n = 0;
        const auto shift = median_shift(ref, beat_times(*rx), &n);
        ASSERT_TRUE(shift) << offset;
        std::printf("[ offset   ] target at %+d ms: median shift %+.2f ms over %zu beats\n", offset, *shift * 1000, n);
        EXPECT_NEAR(*shift, offset / 1000.0, LIMIT_S) << offset;
        EXPECT_GE(n, ref.size() * 9 / 10) << "beats missing at the target at " << offset << " ms";
    }
}

}  // namespace
}  // namespace ritmora::test
