/*
 * Tests the algorithm monitor from the numbers up to the pixels. The first part calls the `algo`
 * functions and the plots' static compute() with small inputs worked out by hand, with no widget
 * on screen. The later part shows real widgets, feeds them readings and checks texts, geometry and
 * painting. Onset data travels as three parallel lists (flux, threshold, onset flag) with one
 * entry per hop. In the scrolling tests a growing stream hands its last 512 hops to the plot on
 * each pass, and the picture built up step by step is compared with one drawn whole. Events must
 * be settled before anything painted is read.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "live_readings.h"
#include "widget_test_util.h"
#include "widgets/algo_monitor.h"
#include "widgets/algo_monitor_plots.h"
#include "widgets/display_theme.h"

namespace ritmora {
namespace {

using algo::Readout;

TEST(OnsetReduction, MaximaAndAnyPerColumn) {
    //                         col 0 | col 1       | col 2 | col 3
    const std::vector<double> flux{1, 5, 2, 9, 3, 4, 4, 0, 7, 1};
    // Ten entries onto four columns start at 0, 2, 5 and 7, that is i * 10 / 4 rounded down.
    // Column 1 thus holds entries 2 to 4: flux 2, 9, 3 gives 9 and threshold 2, 2, 8 gives 8, each
    // the largest on its own, from different hops.
    const std::vector<double> thr{0, 1, 2, 2, 8, 1, 1, 3, 3, 3};
    const std::vector<std::uint8_t> ons{0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    algo::OnsetColumns c;
    algo::reduce_onsets(flux, thr, ons, 4, c);
    EXPECT_EQ(c.flux, (std::vector<double>{5, 9, 4, 7}));
    EXPECT_EQ(c.thr, (std::vector<double>{1, 8, 1, 3}));
    EXPECT_EQ(c.ons, (std::vector<std::uint8_t>{0, 1, 0, 0}));  // a single-hop onset survives
}

TEST(OnsetReduction, ShortHistoryIsCopiedAndStretched) {
    const std::vector<double> flux{1, 2, 3};
    const std::vector<double> thr{0, 0, 0};
    const std::vector<std::uint8_t> ons{1, 0, 1};
    algo::OnsetColumns c;
    // Three entries for 100 pixels: nothing is merged, so the lists keep three entries and
    // spread_x() places them across the width.
    algo::reduce_onsets(flux, thr, ons, 100, c);
    EXPECT_EQ(c.flux, flux);
    EXPECT_EQ(c.ons, ons);
    EXPECT_EQ(algo::spread_x(0, 3, 100), 0);
    // The last entry must land on pixel 99, so the step is 99 / 2 and entry 1 falls at 49.5,
    // rounded down.
    EXPECT_EQ(algo::spread_x(1, 3, 100), 49);
    EXPECT_EQ(algo::spread_x(2, 3, 100), 99);
}

TEST(OnsetReduction, FiveHundredTwelveEntriesOntoAnyWidth) {
    std::vector<double> flux(512), thr(512, 0.5);
    std::vector<std::uint8_t> ons(512, 0);
    for (int i = 0; i < 512; ++i) flux[static_cast<std::size_t>(i)] = i;
    ons[511] = 1;
    // All widths are below 512, so entries are merged each time. Flux rises steadily and the one
    // onset is the last entry, so the last column shows whether the newest hop is lost to
    // rounding.
    for (int w : {1, 4, 300, 511}) {
        algo::OnsetColumns c;
        algo::reduce_onsets(flux, thr, ons, w, c);
        ASSERT_EQ(c.flux.size(), static_cast<std::size_t>(w));
        EXPECT_EQ(c.flux.back(), 511.0);
        EXPECT_EQ(c.ons.back(), 1);
    }
}

TEST(OnsetScale, RisesAtOnceAndDecaysPerRedraw) {
    algo::OnsetColumns c;
    c.flux = {0.5, 2.0};
    c.thr = {1.0, 1.0};
    // The largest value of both lists counts, here the flux of 2.0, and it replaces the tiny old
    // scale in one step.
    EXPECT_DOUBLE_EQ(algo::next_scale(1e-10, c), 2.0);
    c.flux = {0.1, 0.1};
    c.thr = {0.1, 0.1};
    // The data have fallen to 0.1, but the scale only sinks by 0.3 % a redraw, to 1.994, so a
    // single peak does not make the curve jump.
    EXPECT_DOUBLE_EQ(algo::next_scale(2.0, c), 2.0 * 0.997);
    c.flux = {0, 0};
    c.thr = {0, 0};
    // The lower bound keeps the scale positive, so a silent signal can still be divided by it.
    EXPECT_DOUBLE_EQ(algo::next_scale(0.0, c), 1e-10);
}

TEST(Stability, NeedsFourValuesAndUsesTheLatestTwenty) {
    // -1 means "no value yet"; a real spread cannot be negative, so the two cannot be confused.
    EXPECT_EQ(algo::stability(std::vector<double>{120, 121, 122}), -1.0);
    EXPECT_DOUBLE_EQ(algo::stability(std::vector<double>{120, 120, 120, 120}), 0.0);
    // Each value lies 1 from the mean of 120. This is the deviation divided by n; dividing by n -
    // 1 would give about 1.155.
    EXPECT_DOUBLE_EQ(algo::stability(std::vector<double>{119, 121, 119, 121}), 1.0);
    std::vector<double> h(30, 100.0);
    // The latest twenty alternate around 130 at a distance of 0.5. If even one of the 100s
    // counted, the result would be far larger.
    for (int i = 10; i < 30; ++i) h[static_cast<std::size_t>(i)] = (i % 2) ? 130.5 : 129.5;
    EXPECT_DOUBLE_EQ(algo::stability(h), 0.5);  // the ten 100s are outside the window
}

TEST(Readouts, StabilityThresholds) {
    // The colour follows the raw value, not the rounded text: 0.099 and 0.1 both read 0.10 but are
    // green and yellow. From 0.5 on the text has one decimal instead of two, so 0.499 reads 0.50
    // and 0.5 reads 0.5.
    struct Case {
        double s;
        const char* text;
        QColor fg;
    } cases[] = {
        {-1.0, "\u00b1--", display::FG_DIM},    {0.0, "\u00b10.00", display::GREEN},
        {0.099, "\u00b10.10", display::GREEN},  {0.1, "\u00b10.10", display::YELLOW},
        {0.499, "\u00b10.50", display::YELLOW}, {0.5, "\u00b10.5", display::ACCENT},
        {2.26, "\u00b12.3", display::ACCENT},
    };
    for (const Case& c : cases) {
        const Readout r = algo::stability_readout(c.s);
        EXPECT_EQ(r.text.toStdString(), c.text) << c.s;
        EXPECT_EQ(r.fg, c.fg) << c.s;
        EXPECT_EQ(r.bg, display::PANEL_BG);
    }
}

TEST(Readouts, PrecisionStates) {
    // `active` matters only from 16 beats on, where it chooses between HIGH and NORM. Below that
    // the beat count decides alone: none gives the dash, 1 to 15 give SYNC.
    struct Case {
        int beats;
        bool active;
        const char* text;
        QColor fg;
    } cases[] = {
        {0, true, "\u2014", display::FG_DIM}, {1, false, "SYNC", display::YELLOW}, {15, true, "SYNC", display::YELLOW},
        {16, false, "NORM", display::FG_DIM}, {16, true, "HIGH", display::GREEN},  {400, true, "HIGH", display::GREEN},
    };
    for (const Case& c : cases) {
        const Readout r = algo::precision_readout(c.beats, c.active);
        EXPECT_EQ(r.text.toStdString(), c.text) << c.beats;
        EXPECT_EQ(r.fg, c.fg) << c.beats;
    }
}

TEST(Readouts, PriorStatesAndResetButton) {
    // The cases show the precedence: a prior of 0 means none, whatever the flags say, and a tap
    // wins over an adapted prior. The tap case alone enables the reset. Halves round to the even
    // number, so 120.5 reads 120 and 121.5 reads 122.
    struct Case {
        double prior;
        bool tap, adapted;
        const char* text;
        QColor fg;
        bool reset;
    } cases[] = {
        {0.0, true, true, "\u2014", display::FG_DIM, false},
        {120.0, true, true, "120 (Override)", display::YELLOW, true},
        {120.5, false, true, "120 (Adaptive)", display::GREEN, false},  // halves to even
        {121.5, false, false, "122 (Preset)", display::FG_DIM, false},
    };
    for (const Case& c : cases) {
        const Readout r = algo::prior_readout(c.prior, c.tap, c.adapted);
        EXPECT_EQ(r.text.toStdString(), c.text);
        EXPECT_EQ(r.fg, c.fg) << c.text;
        EXPECT_EQ(r.reset_enabled, c.reset) << c.text;
    }
}

TEST(Readouts, OctaveAndConfidence) {
    EXPECT_EQ(algo::octave_readout("").text, QStringLiteral("\u2014"));
    const Readout fix = algo::octave_readout("\u00f72");
    EXPECT_EQ(fix.text, QStringLiteral("\u00f72"));
    EXPECT_EQ(fix.fg, display::WHITE);
    EXPECT_EQ(fix.bg, display::ACCENT);

    // The colour limits 0.4 and 0.7 belong to the higher band. Percent and fill are cut off, not
    // rounded: 0.4 * 72 = 28.8 fills 28 pixels and 0.99999 shows 99. Above 1 the number runs on to
    // 150, but the fill stops at the bar's 72.
    struct Case {
        double conf;
        QColor colour;
        int pct, fill72;
    } cases[] = {
        {0.0, display::ACCENT, 0, 0},   {0.39, display::ACCENT, 39, 28}, {0.4, display::YELLOW, 40, 28},
        {0.5, display::YELLOW, 50, 36}, {0.7, display::GREEN, 70, 50},   {0.99999, display::GREEN, 99, 71},
        {1.5, display::GREEN, 150, 72},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(algo::confidence_colour(c.conf), c.colour) << c.conf;
        EXPECT_EQ(algo::confidence_percent(c.conf), c.pct) << c.conf;
        EXPECT_EQ(algo::confidence_fill(c.conf, 72), c.fill72) << c.conf;
    }
}

TEST(ScorePlotMaths, GridMarksForTheConfiguredRange) {
    // Marks are the multiples of 20 strictly inside the range, so a mark never falls on an end
    // such as 60 or 200.
    EXPECT_EQ(algo::score_grid(60, 200), (std::vector<int>{80, 100, 120, 140, 160, 180}));
    EXPECT_EQ(algo::score_grid(65, 155), (std::vector<int>{80, 100, 120, 140}));
    EXPECT_EQ(algo::score_grid(115, 145), (std::vector<int>{120, 140}));
    EXPECT_EQ(algo::score_grid(80, 100.5), (std::vector<int>{}));  // 80 is not strictly above, 100 not below 100
    // A mark every 20 BPM up to 1e12 would mean billions of entries; the cap bounds memory and
    // drawing time for an absurd range.
    EXPECT_LE(algo::score_grid(0, 1e12).size(), static_cast<std::size_t>(algo::SCORE_GRID_MAX_MARKS));
}

TEST(ScorePlotMaths, TemposOutsideTheRangeArePinnedToTheEdges) {
    const int w = 200;
    EXPECT_EQ(algo::score_x(60, 60, 200, w), 1);
    EXPECT_EQ(algo::score_x(200, 60, 200, w), 199);
    // One pixel is kept free at the left and the scale ends at 199, which leaves 198 pixels: 130
    // is halfway from 60 to 200, so 1 + 0.5 * 198 = 100.
    EXPECT_EQ(algo::score_x(130, 60, 200, w), 100);
    EXPECT_EQ(algo::score_x(20, 60, 200, w), 1);
    EXPECT_EQ(algo::score_x(400, 60, 200, w), 199);
}

TEST(ScorePlotMaths, GeometryWithPeakAndGrid) {
    const std::vector<double> bpms{60, 100, 130, 160, 200};
    const std::vector<double> scores{0.1, 0.5, 1.0, 0.4, 0.2};
    ScorePlot::Geometry g;
    // The 130 after the range is the tempo to mark. It is also the tempo of the top score, so the
    // marker and the highest curve point share x = 100.
    ScorePlot::compute(scores, bpms, 60, 200, 130, 200, 40, g);
    ASSERT_FALSE(g.blank);
    ASSERT_EQ(g.curve.size(), 5u);
    EXPECT_EQ(g.curve[2], QPoint(100, 2));  // the top score touches the top inset
    EXPECT_EQ(g.peak_x, 100);
    ASSERT_EQ(g.grid.size(), 6u);
    // In a grid point x is the pixel column, but y carries the tempo of the mark. 80 could not be
    // a row of a plot 40 pixels high.
    EXPECT_EQ(g.grid.front().y(), 80);
    // Equal minimum and maximum: no horizontal scale, nothing drawn.
    ScorePlot::compute(scores, bpms, 120, 120, 130, 200, 40, g);
    // `g` is reused and held a valid curve before, so compute() must set `blank` afresh on each
    // call.
    EXPECT_TRUE(g.blank);
    // A single score has no line to draw and counts as blank, though its range is valid.
    ScorePlot::compute(std::vector<double>{1.0}, std::vector<double>{120}, 60, 200, 120, 200, 40, g);
    EXPECT_TRUE(g.blank);
}

TEST(HistoryPlotMaths, ConstantTempoSitsMidWindowLabelled122And118) {
    const std::vector<double> h(30, 120.0);
    // A constant tempo has no spread of its own, so the window gets a width of 5 BPM around it.
    // Without that width the vertical scale would divide by zero.
    const algo::Window win = algo::history_window(h);
    EXPECT_DOUBLE_EQ(win.lo, 117.5);
    EXPECT_DOUBLE_EQ(win.hi, 122.5);
    EXPECT_EQ(algo::round_label(win.hi), QStringLiteral("122"));
    // Both ends are halves and go to the even number: 122.5 down to 122, 117.5 up to 118. The
    // labels therefore look 4 apart although the window is 5 high.
    EXPECT_EQ(algo::round_label(win.lo), QStringLiteral("118"));

    HistoryPlot::Geometry g;
    HistoryPlot::compute(h, 300, 40, g);
    ASSERT_FALSE(g.blank);
    for (const QPoint& p : g.curve) EXPECT_EQ(p.y(), g.mid_y);
    EXPECT_EQ(g.curve.front().x(), 0);
    EXPECT_EQ(g.curve.back().x(), 299);

    const std::vector<double> spread{100, 140};
    const algo::Window wide = algo::history_window(spread);
    // With a real spread the window is the data's range plus 2 BPM on each side, so the extremes
    // do not touch the border.
    EXPECT_DOUBLE_EQ(wide.lo, 98);
    EXPECT_DOUBLE_EQ(wide.hi, 142);
    HistoryPlot::compute(std::vector<double>{120}, 300, 40, g);
    EXPECT_TRUE(g.blank);
}

TEST(AlgoMonitorWidget, InitialLookAndFeed) {
    int resets = 0;
    AlgoMonitor m(nullptr, [&] { ++resets; });
    m.resize(600, 160);
    m.show();
    test::settle();
    EXPECT_EQ(m.fix_label()->text(), QStringLiteral("\u2014"));
    EXPECT_EQ(m.stability_label()->text(), QStringLiteral("\u00b1--"));
    // Before the first reading this label shows three hyphens; a reading without beats gives the
    // long dash instead, as after the stop below.
    EXPECT_EQ(m.precision_label()->text(), QStringLiteral("---"));
    EXPECT_EQ(m.prior_label()->text(), QStringLiteral("\u2014"));
    EXPECT_FALSE(m.prior_reset_button()->isEnabled());

    AlgoReadings r = test::live_readings();
    m.update_algo_monitor(r);
    EXPECT_EQ(m.fix_label()->text(), QStringLiteral("\u00d72"));
    EXPECT_TRUE(m.stability_label()->text().startsWith(QStringLiteral("\u00b1")));
    EXPECT_EQ(m.precision_label()->text(), QStringLiteral("HIGH"));
    EXPECT_EQ(m.prior_label()->text(), QStringLiteral("128 (Adaptive)"));
    EXPECT_EQ(m.confidence_bar()->percent(), 83);
    EXPECT_FALSE(m.onset_plot()->blank());
    EXPECT_FALSE(m.history_plot()->geometry_now().blank);
    EXPECT_FALSE(m.score_plot()->geometry_now().blank);
    // However long the history, the curve has at most one point per pixel column.
    EXPECT_LE(m.onset_plot()->flux_points().size(), static_cast<std::size_t>(m.onset_plot()->width()));

    // Only a tap prior enables the reset, and pressing it calls the action.
    QTest::mouseClick(m.prior_reset_button(), Qt::LeftButton);
    // The prior is adaptive at this point, so the button is disabled and must swallow the click.
    EXPECT_EQ(resets, 0);
    r.tap_prior_active = true;
    r.prior_bpm = 120;
    m.update_algo_monitor(r);
    EXPECT_EQ(m.prior_label()->text(), QStringLiteral("120 (Override)"));
    // Asserted before the click, since a disabled button would leave the counter alone and hide
    // the real cause.
    ASSERT_TRUE(m.prior_reset_button()->isEnabled());
    QTest::mouseClick(m.prior_reset_button(), Qt::LeftButton);
    EXPECT_EQ(resets, 1);

    // After a stop everything is empty again; the onset scale is kept.
    const double scale = m.onset_plot()->scale_max();
    // Default-constructed readings stand for the stopped state: empty lists and no values.
    m.update_algo_monitor(AlgoReadings{});
    EXPECT_TRUE(m.onset_plot()->blank());
    EXPECT_TRUE(m.history_plot()->geometry_now().blank);
    EXPECT_TRUE(m.score_plot()->geometry_now().blank);
    EXPECT_EQ(m.confidence_bar()->percent(), 0);
    EXPECT_EQ(m.fix_label()->text(), QStringLiteral("\u2014"));
    EXPECT_EQ(m.precision_label()->text(), QStringLiteral("\u2014"));
    // An update without data must neither reset the scale nor let it decay, so a restarted session
    // carries on with the same one.
    EXPECT_DOUBLE_EQ(m.onset_plot()->scale_max(), scale);
}

TEST(OnsetPlotWidget, SingleEntryLeavesThePlotEmptyClears) {
    OnsetPlot p;
    p.resize(300, 56);
    p.show();
    test::settle();
    const std::vector<double> flux{0.1, 0.5, 0.2}, thr{0.3, 0.3, 0.3};
    const std::vector<std::uint8_t> ons{0, 1, 0};
    p.set_data(flux, thr, ons);
    ASSERT_FALSE(p.blank());
    const auto before = p.flux_points();
    // The onset is entry 1 of 3 on 300 pixels: 299 / 2 = 149.5, rounded down.
    EXPECT_EQ(p.onset_columns(), (std::vector<int>{149}));
    // One entry makes no curve, so the previous picture stays even though this value is far above
    // the old ones. The empty lists further down are what clears the plot.
    p.set_data(std::vector<double>{9.0}, std::vector<double>{0.0}, std::vector<std::uint8_t>{1});
    EXPECT_FALSE(p.blank());
    EXPECT_EQ(p.flux_points(), before);
    p.set_data({}, {}, {});
    EXPECT_TRUE(p.blank());
}

TEST(OnsetPlotWidget, RepaintsOnlyWhenTheCurveMoves) {
    OnsetPlot p;
    p.resize(300, 56);
    p.show();
    test::settle();
    std::vector<double> flux(512, 0.2), thr(512, 0.2);
    std::vector<std::uint8_t> ons(512, 0);
    p.set_data(flux, thr, ons);
    test::settle();
    // Attached after the first drawing has settled, so the paints caused by show() and the first
    // data are not counted.
    test::PaintCounter paints(&p);
    p.set_data(flux, thr, ons);  // the scale sinks by 0.3 %, not by a pixel
    test::settle();
    EXPECT_EQ(paints.count, 0);
    // Three times the rest and above the current scale, so the curve must move. One set_data()
    // call should lead to one paint.
    flux[500] = 0.6;
    p.set_data(flux, thr, ons);
    test::settle();
    EXPECT_EQ(paints.count, 1);
}

TEST(DisplayFrame, SamePixelsAsTheOutlineDrawnWithAOnePixelPen) {
    // The sizes include one of width 2, where the left and right edges meet and no interior
    // remains, so strips of the wrong length or place would show.
    for (const QSize size : {QSize(72, 16), QSize(560, 56), QSize(2, 5), QSize(300, 40)}) {
        QImage pen(size, QImage::Format_RGB32), strips(size, QImage::Format_RGB32);
        pen.fill(display::DARK_BG);
        strips.fill(display::DARK_BG);
        {
            // The braces end each painter before the images are compared; an image should not be
            // read while a painter is active on it.
            QPainter p(&pen);
            p.setPen(display::ACCENT2);
            // A one-pixel pen draws the outline one pixel beyond the given width and height, hence
            // the minus one to stay inside the image.
            p.drawRect(0, 0, size.width() - 1, size.height() - 1);
        }
        {
            QPainter p(&strips);
            display::draw_frame(p, strips.rect(), display::ACCENT2);
        }
        EXPECT_EQ(pen, strips) << size.width() << "x" << size.height();
    }
}

TEST(OnsetAnchoring, HopsKeepTheirColumnsAsTheWindowMovesOn) {
    // 512 hops onto 300 px (several hops a column) and onto 560 px (spread): a window moved on by
    // k hops moves every kept hop by the same number of pixels, the newest sits at the right edge.
    const std::vector<double> thr(512, 0.1);
    const std::vector<std::uint8_t> ons(512, 0);
    for (int w : {300, 560}) {
        std::vector<double> flux(600);
        // Rising values make each column's maximum its newest hop and unlike any other column's,
        // so a column can be found again by value in the second result.
        for (std::size_t i = 0; i < flux.size(); ++i) flux[i] = static_cast<double>(i);
        algo::AnchoredColumns a, b;
        algo::anchor_onsets(std::span(flux).first(512), thr, ons, 1000, w, a);
        // The window starts 7 hops later, and 1007 says so: the number is the stream position of
        // the window's first hop. Columns tied to that position keep the same hops together;
        // counted from the window's start, they would regroup on each move and the curve would
        // flicker.
        algo::anchor_onsets(std::span(flux).subspan(7, 512), thr, ons, 1007, w, b);
        ASSERT_EQ(a.x.back(), w - 1);
        ASSERT_EQ(b.x.back(), w - 1);
        EXPECT_LE(a.x.front(), 0);
        // One column more than fits is allowed, because the leftmost may be cut by the edge and
        // begin at or before pixel 0.
        EXPECT_LE(a.x.size(), static_cast<std::size_t>(std::min(w, 512)) + 1);
        // Position of the newest hop in each window, 511 after its first. Seven hops are about 4
        // pixels at width 300 and about 8 at 560.
        const int dx = static_cast<int>(algo::stream_px(1007 + 511, 512, w) - algo::stream_px(1000 + 511, 512, w));
        EXPECT_GT(dx, 0);
        for (std::size_t i = 0; i < a.x.size(); ++i) {  // a column's largest hop identifies it
            const auto it = std::find(b.flux.begin(), b.flux.end(), a.flux[i]);
            if (it == b.flux.end()) continue;  // left the window, or now shares a column with a newer one
            EXPECT_EQ(b.x[static_cast<std::size_t>(it - b.flux.begin())], a.x[i] - dx) << w << " " << i;
        }
    }
}

TEST(OnsetAnchoring, ShiftOfTheWindowFoundFromItsValues) {
    std::vector<double> flux(40), thr(40);
    std::vector<std::uint8_t> ons(40, 0);
    for (std::size_t i = 0; i < flux.size(); ++i) {
        // A sine with a step of 0.7 does not repeat within these 40 values, so just one shift can
        // match. The threshold is constant and would fit any shift by itself.
        flux[i] = std::sin(0.7 * static_cast<double>(i));
        thr[i] = 0.5;
        ons[i] = i % 9 == 0;
    }
    const auto before = std::span(flux).first(30);
    const auto before_thr = std::span(thr).first(30), now_thr = std::span(thr).subspan(4, 30);
    const auto before_ons = std::span(ons).first(30), now_ons = std::span(ons).subspan(4, 30);
    // Both windows hold 30 entries and overlap in 26. The last argument is the largest shift to
    // try: 8 admits the true shift of 4, while 3 further down does not.
    EXPECT_EQ(algo::window_shift(before, before_thr, before_ons, std::span(flux).subspan(4, 30), now_thr, now_ons, 8),
              std::optional<std::size_t>(4));
    // An unchanged window is a shift of 0, which differs from "no shift found"; a caller has to
    // compare with nullopt and not with zero.
    EXPECT_EQ(algo::window_shift(before, before_thr, before_ons, before, before_thr, before_ons, 8),
              std::optional<std::size_t>(0));
    // Moved on further than allowed, another length, or other values: no shift.
    EXPECT_FALSE(
        algo::window_shift(before, before_thr, before_ons, std::span(flux).subspan(4, 30), now_thr, now_ons, 3));
    EXPECT_FALSE(algo::window_shift(before, before_thr, before_ons, std::span(flux).subspan(4, 29), now_thr.first(29),
                                    now_ons.first(29), 8));
    std::vector<double> other(flux.begin() + 4, flux.begin() + 34);
    // Entry 10 lies inside the overlap, and a change of 1e-9 is enough to reject it: the values
    // are compared exactly, without tolerance.
    other[10] += 1e-9;
    EXPECT_FALSE(algo::window_shift(before, before_thr, before_ons, other, now_thr, now_ons, 8));
}

// An onset stream with a beat every 86 hops, as the poll pass sees it: the last 512 hops.
struct OnsetStream {
    // The three lists grow together in add() and keep the same length, so one index means the same
    // hop in each.
    std::vector<double> flux, thr;
    std::vector<std::uint8_t> ons;
    void add(int hops) {
        for (int k = 0; k < hops; ++k) {
            // The hop number in the whole stream, not in this call, so the waveform is the same
            // however the hops are split over calls.
            const std::size_t i = flux.size();
            const double beat = static_cast<double>(i % 86) / 86.0;
            // A beat starts near 1.0 and falls off quickly: halfway through, exp(-6) leaves about
            // 0.2. The small sine keeps the quiet hops from being nearly alike, which would make
            // different shifts hard to tell apart.
            flux.push_back(0.2 + 0.8 * std::exp(-12.0 * beat) + 0.05 * std::sin(1.3 * static_cast<double>(i)));
            thr.push_back(0.5 + 0.1 * std::sin(0.05 * static_cast<double>(i)));
            ons.push_back(i % 86 == 0 ? 1 : 0);
        }
    }
    void show_window(OnsetPlot& p) const {
        // Needs at least 512 hops; with fewer, the unsigned subtraction would wrap round to a huge
        // offset. ScrollingPlot adds 600 before the first pass.
        const std::size_t from = flux.size() - 512;
        p.set_data(std::span(flux).subspan(from), std::span(thr).subspan(from), std::span(ons).subspan(from));
    }
};

// A plot of width w on screen, fed a full window and more of the stream.
struct ScrollingPlot {
    OnsetPlot plot;
    OnsetStream stream;
    explicit ScrollingPlot(int w) {
        plot.resize(w, OnsetPlot::HEIGHT_PX);
        plot.show();
        // The widget has to be shown and sized before data arrives, so that the first pass draws
        // at the final width.
        test::settle();
        stream.add(600);
    }
    // One poll pass: the stream moved on by `hops`.
    void pass(int hops) {
        stream.add(hops);
        stream.show_window(plot);
    }
};

TEST(OnsetPlotWidget, ScrolledPictureIsTheWholeDrawingAndDrawsFewColumns) {
    // A stream moving on by a few hops per pass, as the poll pass sees it: after every pass the
    // scrolled image, written pixel by pixel, equals the picture a painter draws whole from the
    // same points, while far fewer columns than the width are drawn per pass; at 300 px (several
    // hops a column) and 560 px.
    for (int w : {300, 560}) {
        ScrollingPlot s(w);
        OnsetPlot& p = s.plot;
        const int passes = 120;
        long long drawn_before = 0;
        for (int pass = 0; pass < passes; ++pass) {
            s.pass(3 + pass % 3);
            test::settle();
            // The first pass has no earlier picture to scroll and draws everything, so counting
            // starts after it. That is why the mean below divides by `passes - 1`.
            if (pass == 0) drawn_before = p.columns_drawn();
            ASSERT_FALSE(p.plot_image().isNull());
            // Compared after each pass and not just at the end, because an error of one pixel
            // would be carried along by the scrolling and could leave the window unnoticed.
            ASSERT_EQ(p.plot_image(), p.draw_whole()) << w << " pass " << pass;
        }
        const double per_pass = static_cast<double>(p.columns_drawn() - drawn_before) / (passes - 1);
        // The bound is 75 columns at 300 pixels and 140 at 560. A pass moves on by 4 hops on
        // average, about 2.3 and 4.4 pixels, which leaves room for an occasional full drawing.
        EXPECT_LT(per_pass, w / 4.0) << w;  // full drawings only when the scale has sunk a step
    }
}

TEST(OnsetPlotWidget, WhatIsShownAfterScrollingIsTheWholeDrawingAndFewPixelsArePainted) {
    // The window system moves what is shown as the stream moves on; the plot paints only what
    // the move cannot carry. After every pass the window's pixels are those of a full drawing.
    // They are read back from the offscreen platform's screen: on a shared X server the windows
    // of other tests may lie over this one.
    if (QGuiApplication::platformName() != QStringLiteral("offscreen"))
        GTEST_SKIP() << "reads the window's pixels back from the offscreen platform only";
    for (int w : {300, 560}) {
        ScrollingPlot s(w);
        OnsetPlot& p = s.plot;
        const int passes = 60;
        double painted_px = 0.0;
        for (int pass = 0; pass < passes; ++pass) {
            // Created anew in each pass, so its region covers the painting of that pass alone.
            test::PaintRegions painted(&p);
            s.pass(3 + pass % 3);
            test::settle();
            // The rectangles of a QRegion do not overlap, so their areas can be added up. The sum
            // is taken before grab() below, which makes the widget paint once more.
            for (const QRect& r : painted.region) painted_px += static_cast<double>(r.width()) * r.height();
            // grabWindow() reads what is on the screen, moved parts included, while grab() has the
            // widget paint itself whole. Both are brought to the same format so that only the
            // colours are compared.
            const QImage shown = p.screen()->grabWindow(p.winId()).toImage().convertToFormat(QImage::Format_RGB32);
            const QImage whole = p.grab().toImage().convertToFormat(QImage::Format_RGB32);
            ASSERT_TRUE(test::differing_pixels(shown, whole).isEmpty()) << w << " pass " << pass;
        }
        // Mean share of the plot's area painted per pass: 1.0 would mean that each pass repaints
        // it all. The full drawing of the first pass is included and adds about 1/60.
        const double per_pass = painted_px / passes / (static_cast<double>(w) * OnsetPlot::HEIGHT_PX);
        std::printf("[ onset    ] %d px: %.1f %% of the plot painted per pass\n", w, 100.0 * per_pass);
        EXPECT_LT(per_pass, 0.5) << w;
    }
}

}  // namespace
}  // namespace ritmora
