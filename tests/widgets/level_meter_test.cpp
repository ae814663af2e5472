#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include <QLabel>

#include "widget_test_util.h"
#include "widgets/display_theme.h"
#include "widgets/level_meter.h"

namespace ritmora {
namespace {

TEST(LevelScale, NormIsLinearInDecibelsBetweenMinus60AndZero) {
    struct Case {
        double level, norm;
    } cases[] = {
        {1.0, 1.0},  {2.0, 1.0},          {1e-6, 0.0},        {0.0, 0.0},         {-1.0, 0.0},
        {1e-3, 0.0}, {0.0316227766, 0.5}, {0.125892541, 0.7}, {0.501187234, 0.9}, {NAN, 0.0},
    };
    for (const Case& c : cases) EXPECT_NEAR(vu::norm(c.level), c.norm, 1e-6) << c.level;
}

TEST(LevelScale, BarZonesAtFullScaleAndBelow) {
    const int w = 200;
    const vu::BarSpans full = vu::bar_spans(1.0, w);
    EXPECT_EQ(full, (vu::BarSpans{0, 140, 140, 180, 180, 200}));
    EXPECT_EQ(vu::bar_spans(4.0, w), full);  // above full scale draws as full scale
    EXPECT_EQ(vu::bar_spans(1e-6, w), vu::BarSpans{});
    // -30 dBFS: half the width, green only.
    EXPECT_EQ(vu::bar_spans(0.0316227767, w), (vu::BarSpans{0, 100, 0, 0, 0, 0}));
    // -12 dBFS: into the yellow zone, no red.
    const vu::BarSpans mid = vu::bar_spans(0.2513, w);
    EXPECT_EQ(mid.green_x1, 140);
    EXPECT_EQ(mid.yellow_x0, 140);
    EXPECT_EQ(mid.yellow_x1, 160);
    EXPECT_EQ(mid.red_x1, mid.red_x0);
}

TEST(LevelScale, GridAndPeakMarker) {
    EXPECT_EQ(vu::grid_x(-48, 200), 40);
    EXPECT_EQ(vu::grid_x(-6, 200), 180);
    EXPECT_EQ(vu::grid_x(-18, 333), 233);
    EXPECT_EQ(vu::peak_marker_x(1.0, 200), 200);
    // 3 px from the left edge is drawn, 2 px is not.
    EXPECT_EQ(vu::peak_marker_x(std::pow(10.0, (3.0 / 200 * 60 - 60) / 20) * 1.0001, 200), 3);
    EXPECT_EQ(vu::peak_marker_x(std::pow(10.0, (2.5 / 200 * 60 - 60) / 20), 200), -1);
    EXPECT_EQ(vu::zone_of(0.9), vu::Zone::red);
    EXPECT_EQ(vu::zone_of(0.7), vu::Zone::yellow);
    EXPECT_EQ(vu::zone_of(0.69), vu::Zone::green);
}

TEST(LevelScale, MeterHeightPerChannelCount) {
    const int expected[] = {16, 16, 30, 44, 58};
    for (int n = 0; n < 5; ++n) EXPECT_EQ(vu::meter_height(n), expected[n]) << n;
}

TEST(LevelScale, ReadoutOfTheLoudestChannel) {
    struct Case {
        std::vector<float> levels;
        const char* text;
    } cases[] = {
        {{1.0f}, "+0.0 dB"},         {{1e-6f}, "-\u221e  "},    {{}, "-\u221e  "},
        {{0.0f, 0.25f}, "-12.0 dB"},  // stereo with one silent channel
        {{2.0f}, "+6.0 dB"},         {{0.5f, 0.1f}, "-6.0 dB"}, {{NAN, 0.1f}, "-20.0 dB"},
    };
    for (const Case& c : cases) EXPECT_EQ(vu::readout(c.levels).toStdString(), c.text);
}

TEST(LevelScale, PeaksFallAndRestartOnChannelCountChange) {
    std::vector<double> peaks;
    const std::vector<float> loud{0.8f};
    vu::update_peaks(peaks, loud);
    EXPECT_DOUBLE_EQ(peaks[0], 0.8f);
    const std::vector<float> quiet{0.1f};
    vu::update_peaks(peaks, quiet);
    EXPECT_NEAR(peaks[0], 0.8 * 0.88, 1e-6);
    vu::update_peaks(peaks, quiet);
    EXPECT_NEAR(peaks[0], 0.8 * 0.88 * 0.88, 1e-6);
    const std::vector<float> stereo{0.2f, 0.3f};
    vu::update_peaks(peaks, stereo);  // old peak is gone, not carried into channel 0
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_NEAR(peaks[0], 0.2, 1e-6);
    EXPECT_NEAR(peaks[1], 0.3, 1e-6);
}

TEST(LevelMeterWidget, FollowsLevelsAndResetsOnStop) {
    LevelMeter m;
    m.resize(300, 40);
    m.show();
    test::settle();
    EXPECT_EQ(m.readout_text(), vu::SILENT_TEXT);
    EXPECT_EQ(m.meter_height(), 16);

    const std::vector<float> full{1.0f};
    m.update_levels(full);
    EXPECT_EQ(m.readout_text(), QStringLiteral("+0.0 dB"));
    EXPECT_EQ(m.meter_height(), 16);

    const std::vector<float> stereo{0.5f, 0.001f};
    m.update_levels(stereo);
    EXPECT_EQ(m.meter_height(), 30);
    ASSERT_EQ(m.peaks().size(), 2u);
    EXPECT_NEAR(m.peaks()[0], 0.5, 1e-6);  // restarted from the current level, not 1.0
    EXPECT_EQ(m.readout_text(), QStringLiteral("-6.0 dB"));

    m.reset();
    EXPECT_TRUE(m.peaks().empty());
    EXPECT_EQ(m.readout_text(), vu::SILENT_TEXT);
    EXPECT_EQ(m.meter_height(), 16);
}

TEST(LevelMeterWidget, WritesTheReadoutIntoTheCallersLabel) {
    QWidget row;
    auto* label = new QLabel(QStringLiteral("x"), &row);
    auto* m = new LevelMeter(&row, label);
    m->resize(300, 20);
    EXPECT_EQ(label->text(), vu::SILENT_TEXT);
    EXPECT_EQ(m->findChildren<QLabel*>().size(), 0);  // the bars alone
    const std::vector<float> level{0.5f};
    m->update_levels(level);
    EXPECT_EQ(label->text(), QStringLiteral("-6.0 dB"));
    m->reset();
    EXPECT_EQ(label->text(), vu::SILENT_TEXT);
}

TEST(LevelMeterWidget, ReadoutFollowsAtAReadingPaceButAtOnceOnAChannelChange) {
    LevelMeter m;
    const std::vector<float> loud{0.5f}, soft{0.1f};
    m.update_levels(loud);
    EXPECT_EQ(m.readout_text(), QStringLiteral("-6.0 dB"));  // the first pass shows at once
    for (int pass = 1; pass < vu::READOUT_EVERY_PASSES; ++pass) {
        m.update_levels(soft);
        EXPECT_EQ(m.readout_text(), QStringLiteral("-6.0 dB")) << "pass " << pass;
    }
    m.update_levels(soft);
    EXPECT_EQ(m.readout_text(), QStringLiteral("-20.0 dB"));
    // Stereo, then the stop's empty levels: each a new channel count, each shown on its pass.
    m.update_levels(std::vector<float>{0.0f, 1.0f});
    EXPECT_EQ(m.readout_text(), QStringLiteral("+0.0 dB"));
    m.update_levels({});
    EXPECT_EQ(m.readout_text(), vu::SILENT_TEXT);
    // After a reset the next levels show at once, even with the channel count of before.
    m.update_levels(loud);
    m.reset();
    m.update_levels(soft);
    EXPECT_EQ(m.readout_text(), QStringLiteral("-20.0 dB"));
}
TEST(LevelMeterWidget, RepaintsOnlyWhenSomethingMoved) {
    LevelMeter m;
    m.resize(300, 40);
    m.show();
    test::settle();
    test::PaintCounter paints(m.canvas());
    const std::vector<float> level{0.3f};
    m.update_levels(level);
    test::settle();
    const int after_first = paints.count;
    EXPECT_GE(after_first, 1);
    // Same level: the peak has not moved either, so nothing is repainted.
    m.update_levels(level);
    test::settle();
    EXPECT_EQ(paints.count, after_first);
    // Silence: the bar disappears, the peak falls.
    const std::vector<float> silent{0.0f};
    m.update_levels(silent);
    test::settle();
    EXPECT_GT(paints.count, after_first);
}

TEST(LevelMeterWidget, RepaintsOnlyTheStretchesThatMoved) {
    // Two channels through rising, falling and crossing levels: the repainted area covers every
    // pixel that differs between the whole drawings before and after, and stays far smaller than
    // the meter when one bar moves a little.
    LevelMeter m;
    m.resize(300, 40);
    m.show();
    test::settle();
    const std::vector<std::vector<float>> steps = {{0.1f, 0.1f}, {0.12f, 0.1f}, {0.5f, 0.1f},  {0.9f, 0.05f},
                                                   {0.2f, 0.3f}, {0.0f, 0.3f},  {0.0f, 0.29f}, {0.0f, 0.0f},
                                                   {1.0f, 1.0f}, {0.98f, 1.0f}};
    m.update_levels(steps[0]);
    test::settle();
    QImage before = m.canvas()->grab().toImage();
    for (std::size_t i = 1; i < steps.size(); ++i) {
        test::PaintRegions painted(m.canvas());
        m.update_levels(steps[i]);
        test::settle();
        const QRegion repainted = painted.region;  // before grab() paints it all again
        const QImage after = m.canvas()->grab().toImage();
        EXPECT_TRUE(test::differing_pixels(before, after).subtracted(repainted).isEmpty()) << "step " << i;
        before = after;
    }
    test::PaintRegions painted(m.canvas());
    m.update_levels(std::vector<float>{0.97f, 1.0f});  // one bar a pixel or so shorter
    test::settle();
    EXPECT_LT(painted.region.boundingRect().width() * painted.region.boundingRect().height(),
              m.canvas()->width() * m.canvas()->height() / 4);
}

TEST(LevelMeterWidget, DrawsZonesGridAndPeak) {
    LevelMeter m;
    m.resize(320, 40);
    m.show();
    test::settle();
    const std::vector<float> full{1.0f};
    m.update_levels(full);
    test::settle();
    const QImage img = m.canvas()->grab().toImage();
    const int w = img.width();
    const int y = 2 + 6;
    EXPECT_EQ(QColor(img.pixel(w / 2, y)), display::METER_GREEN);
    EXPECT_EQ(QColor(img.pixel(static_cast<int>(0.8 * w), y)), display::YELLOW);
    EXPECT_EQ(QColor(img.pixel(static_cast<int>(0.95 * w), y)), display::METER_RED);
    // Below the bar: grid line at -24 dB on the background.
    const QImage idle_check = img;
    EXPECT_EQ(QColor(idle_check.pixel(vu::grid_x(-24, w), img.height() - 2)), display::GRID);
    EXPECT_EQ(QColor(idle_check.pixel(vu::grid_x(-24, w) + 3, img.height() - 2)), display::DARK_BG);
}

}  // namespace
}  // namespace ritmora
