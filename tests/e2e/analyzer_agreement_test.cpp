// The application and the analyzer agree: a clip played through the virtual sound card into the
// running program gives the same /bpm stream at its OSC target as ritmora-analyze gives on the
// file at the sound card's rate (the same final tempo, and no tempo in one that the other lacks).
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "test_support.h"
#include "timeline.h"

namespace ritmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double FINAL_TOLERANCE = 0.005;  // relative, the last /bpm of each
constexpr double MATCH_TOLERANCE = 0.04;   // relative, a tempo found in the other stream
constexpr double DEFAULT_RIG_RATE = 48000.0;

double rig_rate() {
    const char* r = std::getenv("RIG_RATE");
    const double v = r ? std::atof(r) : 0.0;
    return v > 0.0 ? v : DEFAULT_RIG_RATE;
}

// True when `bpm` lies within the tolerance of some value of `in`, or of its double or half.
bool found_within_an_octave(double bpm, const std::vector<double>& in) {
    for (double v : in)
        for (double f : {1.0, 2.0, 0.5})
            if (std::fabs(bpm / (v * f) - 1.0) <= MATCH_TOLERANCE) return true;
    return false;
}

struct AgreementCase {
    const char* name;
    const char* clip;
};
void PrintTo(const AgreementCase& c, std::ostream* os) { *os << c.clip; }

class LiveAgreesWithTheAnalyzer : public ::testing::TestWithParam<AgreementCase> {};

TEST_P(LiveAgreesWithTheAnalyzer, SameFinalTempoAndTheSameTempi) {
    const AgreementCase& ac = GetParam();
    const std::string display = test_display();
    X11Client x(display);
    if (const std::string why = rig_app_unavailable(display, x); !why.empty()) GTEST_SKIP() << why;
    const fs::path clip = audio_dir() / ac.clip;
    if (audio_dir().empty() || !fs::exists(clip)) GTEST_SKIP() << ac.clip << " not found next to the project";

    // What the analyzer says the application sends, at the sound card's rate.
    analyze::Options opt;
    opt.rate = rig_rate();
    const analyze::Timeline offline = analyze::analyze_app_file(clip, opt);
    std::vector<double> offline_bpms;
    for (const analyze::Event& e : offline.events)
        if (e.kind == analyze::Event::Kind::SentBpm && e.value) offline_bpms.push_back(*e.value);
    ASSERT_FALSE(offline_bpms.empty());

    OscLog rx;
    ASSERT_TRUE(rx.ok());
    TempDir home;
    LaunchedApp app(home.path(), display, rig_app_config(rx.port()));
    std::string why;
    ASSERT_TRUE(app.wait_listening(x, &why)) << why;
    {
        RigPlayer player(clip);
        ASSERT_TRUE(player.started());
        EXPECT_TRUE(player.wait(std::chrono::milliseconds(static_cast<int>(offline.duration * 1000) + 10000)));
    }
    EXPECT_EQ(app.close(x), std::optional<int>(0));

    std::vector<double> live_bpms;
    for (const OscEvent& e : rx.events())
        if (e.path == "/bpm") live_bpms.push_back(e.f);
    std::printf("[ live     ] /bpm:");
    for (double v : live_bpms) std::printf(" %.2f", v);
    std::printf("\n[ analyzer ] /bpm:");
    for (double v : offline_bpms) std::printf(" %.2f", v);
    std::printf("\n");
    ASSERT_FALSE(live_bpms.empty()) << app.process().stderr_text();

    EXPECT_NEAR(live_bpms.back(), offline_bpms.back(), FINAL_TOLERANCE * offline_bpms.back());
    for (double v : live_bpms) EXPECT_TRUE(found_within_an_octave(v, offline_bpms)) << "live sent " << v;
    for (double v : offline_bpms) EXPECT_TRUE(found_within_an_octave(v, live_bpms)) << "the analyzer sent " << v;
}

INSTANTIATE_TEST_SUITE_P(Clips, LiveAgreesWithTheAnalyzer,
                         ::testing::Values(AgreementCase{"PopFunk98", "h2_georgyporgy.flac"},
                                           AgreementCase{"Techno120", "sp_garzul.flac"},
                                           AgreementCase{"House142", "lmms_house_loop01.flac"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ritmora::test
