/*
 * Checks the four-segment beat bar and the round beat wheel on two levels: the plain functions
 * that compute rectangles, colours, angles and looks, and the live widgets, read back as pixels.
 * Time is a number the test sets, handed to the wheel through a clock function and to the
 * functions as an argument. Widget tests follow one order: change the state, settle so that
 * pending paints happen, then grab or count. A grab paints too, so paint records have to be read
 * before it.
 */
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>
#include <QTest>

#include "widget_test_util.h"
#include "widgets/bar_indicator.h"
#include "widgets/beat_wheel.h"
#include "widgets/display_theme.h"

namespace ritmora {
namespace {

TEST(BarSegments, NoneBelowEightPixels) {
    EXPECT_TRUE(bar::segments(0, 20).empty());
    EXPECT_TRUE(bar::segments(7, 20).empty());
    // From 8 px on there are four rectangles, even while they are still too narrow to show
    // anything.
    EXPECT_EQ(bar::segments(8, 20).size(), 4u);
}

TEST(BarSegments, FourEqualSegmentsWithTheRemainderOnTheRight) {
    struct Case {
        // The three gaps of 3 px come off first, then the rest is divided by four and rounded
        // down. At 100 px: (100 - 9) / 4 = 22, so the last segment ends at 3 * 25 + 22 = 97 and 3
        // px stay unused on the right.
        int w, seg, last_end;
    } cases[] = {{101, 23, 101}, {100, 22, 97}, {102, 23, 101}, {104, 23, 101}, {13, 1, 13}};
    for (const Case& c : cases) {
        const auto r = bar::segments(c.w, 20);
        ASSERT_EQ(r.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(r[i].x(), i * (c.seg + 3)) << c.w;
            EXPECT_EQ(r[i].width(), c.seg) << c.w;
            EXPECT_EQ(r[i].top(), 2);
            EXPECT_EQ(r[i].height(), 16);
        }
        // The end is taken as x plus width because QRect::right() is one less than that.
        EXPECT_EQ(r[3].x() + r[3].width(), c.last_end) << c.w;
    }
    for (const QRect& r : bar::segments(9, 20)) EXPECT_TRUE(r.isEmpty());  // too narrow for a visible segment
}

TEST(BarSegments, OnlyTheCurrentBeatIsLit) {
    // Beat -1 means that no beat is current, so no index matches and the four segments keep the
    // idle colour.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bar::segment_colour(-1, i), display::ACCENT2);
    EXPECT_EQ(bar::segment_colour(0, 0), display::ACCENT);
    EXPECT_EQ(bar::segment_colour(0, 1), display::ACCENT2);
    EXPECT_EQ(bar::segment_colour(2, 2), display::GREEN);
    EXPECT_EQ(bar::segment_colour(2, 0), display::ACCENT2);
}

TEST(BarIndicatorWidget, BeatNumberAndColour) {
    BarIndicator b;
    b.resize(300, 24);
    b.show();
    test::settle();
    EXPECT_EQ(b.number_text(), QStringLiteral("1"));
    EXPECT_EQ(b.number_colour(), display::FG_DIM);
    b.set_bar_beat(0);
    EXPECT_EQ(b.number_text(), QStringLiteral("1"));
    EXPECT_EQ(b.number_colour(), display::ACCENT);
    b.set_bar_beat(2);
    EXPECT_EQ(b.number_text(), QStringLiteral("3"));
    EXPECT_EQ(b.number_colour(), display::GREEN);
    // Beat -1 and beat 0 both read "1", so the colour alone tells idle from the first beat.
    b.set_bar_beat(-1);
    EXPECT_EQ(b.number_text(), QStringLiteral("1"));
    EXPECT_EQ(b.number_colour(), display::FG_DIM);

    b.set_bar_beat(3);
    test::settle();
    const QImage img = b.canvas()->grab().toImage();
    const auto rects = b.segment_rects();
    ASSERT_EQ(rects.size(), 4u);
    EXPECT_EQ(QColor(img.pixel(rects[3].center())), display::GREEN);
    EXPECT_EQ(QColor(img.pixel(rects[0].center())), display::ACCENT2);
    // right() is the last column inside the segment, so + 2 is the middle one of the three gap
    // columns.
    EXPECT_EQ(QColor(img.pixel(rects[0].right() + 2, 10)), display::PANEL_BG);  // the gap
}

TEST(BarIndicatorWidget, NumberIntoTheCallersLabel) {
    // The row lives on the stack and owns both children, so neither pointer needs a delete.
    QWidget row;
    auto* label = new QLabel(QStringLiteral("x"), &row);
    auto* b = new BarIndicator(&row, label);
    EXPECT_EQ(label->text(), QStringLiteral("1"));
    // With a label handed in, the indicator must not create one of its own, or the number would
    // show twice.
    EXPECT_EQ(b->findChildren<QLabel*>().size(), 0);
    b->set_bar_beat(0);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), display::ACCENT);
    b->set_bar_beat(3);
    EXPECT_EQ(label->text(), QStringLiteral("4"));
    EXPECT_EQ(label->palette().color(QPalette::WindowText), display::GREEN);
}

TEST(BarIndicatorWidget, RepaintsOnlyOnChange) {
    BarIndicator b;
    b.resize(300, 24);
    b.show();
    test::settle();
    // Counting starts after the first settle, so the paints caused by show() stay out of it.
    test::PaintCounter paints(b.canvas());
    b.set_bar_beat(1);
    test::settle();
    // The count after the change is the baseline. Its exact value is left open, but repeating the
    // same beat must not raise it.
    const int n = paints.count;
    EXPECT_GE(n, 1);
    b.set_bar_beat(1);
    test::settle();
    EXPECT_EQ(paints.count, n);
}

TEST(PieAngle, EmptyAtATickFullWhenOverdue) {
    const double now = 1000.0;
    struct Case {
        // The values are running, period in ms, time of the next tick in seconds and end of the
        // flash. The angle is the elapsed share of the period: with 0.25 s left of 500 ms, half is
        // gone, which gives 180 degrees. With 498.5 ms left it is 1.5 / 500 * 360 = 1.08.
        BeatState s;
        double angle;
    } cases[] = {
        {{true, 500, now + 0.5, 0}, 0.0},                                          // right at a tick
        {{true, 500, now + 0.4995, 0}, 0.0},                                       // 0.36 degrees: not drawn
        {{true, 500, now + 0.4985, 0}, 1.08},                                      // first visible sliver
        {{true, 500, now + 0.25, 0}, 180.0},  {{true, 500, now - 0.1, 0}, 359.9},  // overdue
        {{true, 500, now + 2.0, 0}, 0.0},                                          // far ahead clamps to empty
        {{false, 500, now + 0.25, 0}, 0.0},                                        // stopped
        {{true, 0, now + 0.25, 0}, 0.0},                                           // no metronome
        {{true, 500, 0.0, 0}, 0.0},                                                // no next tick
    };
    for (const Case& c : cases) EXPECT_NEAR(beat_wheel::pie_angle(c.s, now), c.angle, 1e-6);
}

TEST(BeatWheelLook, PieAndDotStates) {
    const double now = 50.0;
    // A flash lasts while its end time lies after now. Both running states are half way through
    // the beat, so they differ in the flash alone.
    const BeatState flashing{true, 500, now + 0.25, now + 0.05};
    const BeatState steady{true, 500, now + 0.25, now - 1};
    const BeatState stopped{false, 0, 0, 0};

    beat_wheel::Look l = beat_wheel::look(flashing, now, true);
    EXPECT_EQ(l.disc, display::ACCENT2);
    // Spans are in sixteenths of a degree, the unit of QPainter::drawPie, so half a turn is 2880.
    EXPECT_EQ(l.span_16th, 180 * 16);
    EXPECT_EQ(l.slice, display::WHITE);
    EXPECT_EQ(beat_wheel::look(steady, now, true).slice, display::GREEN);
    EXPECT_EQ(beat_wheel::look(stopped, now, true).span_16th, 0);

    l = beat_wheel::look(flashing, now, false);
    EXPECT_EQ(l.disc, display::WHITE);
    EXPECT_EQ(l.disc_radius, 28);
    l = beat_wheel::look(steady, now, false);
    EXPECT_EQ(l.disc, display::GREEN);
    EXPECT_EQ(l.disc_radius, 22);
    l = beat_wheel::look(stopped, now, false);
    EXPECT_EQ(l.disc, display::ACCENT2);
    EXPECT_EQ(l.disc_radius, 20);
    // A flash while stopped does not light the dot.
    EXPECT_EQ(beat_wheel::look({false, 0, 0, now + 1}, now, false).disc, display::ACCENT2);
}

TEST(BeatWheelWidget, ClickSwitchesModeAtOnceAlsoWhileStopped) {
    double now = 10.0;
    // The clock captures now by reference: assigning to it moves the wheel's time. It is declared
    // before the wheel and so outlives it.
    BeatWheel w(nullptr, [&] { return now; });
    w.show();
    test::settle();
    EXPECT_TRUE(w.pie_mode());
    QTest::mouseClick(&w, Qt::LeftButton);
    EXPECT_FALSE(w.pie_mode());
    // The look is read before any settle, so the click itself must have switched it, with no beat
    // update to help.
    EXPECT_EQ(w.current_look().disc_radius, 20);  // stopped dot
    test::settle();
    const QImage dot = w.grab().toImage();
    EXPECT_EQ(QColor(dot.pixel(32, 32)), display::ACCENT2);
    // 25 px above the centre lies outside the stopped and the running dot (20 and 22) but inside
    // the flashing one (28), so a dot of the wrong size shows up here.
    EXPECT_EQ(QColor(dot.pixel(32, 32 - 25)), display::PANEL_BG);  // outside radius 20
    QTest::mouseClick(&w, Qt::LeftButton);
    EXPECT_TRUE(w.pie_mode());
}

TEST(BeatWheelWidget, PieFillsClockwiseFromTwelve) {
    double now = 100.0;
    BeatWheel w(nullptr, [&] { return now; });
    w.show();
    w.update_beat_wheel({true, 1000, now + 0.75, 0});  // a quarter of the way
    test::settle();
    const QImage img = w.grab().toImage();
    // The point is 12 right of and 18 above the centre, about 34 degrees clockwise from twelve and
    // so inside the 90 degree slice. Its mirror image on the left, at about 326 degrees, is
    // reached late in the beat.
    EXPECT_EQ(QColor(img.pixel(32 + 12, 32 - 18)), display::GREEN);    // upper right: filled
    EXPECT_EQ(QColor(img.pixel(32 - 12, 32 - 18)), display::ACCENT2);  // upper left: not yet
    EXPECT_EQ(QColor(img.pixel(32, 32)), display::DARK_BG);            // hub

    test::PaintCounter paints(&w);
    w.update_beat_wheel({true, 1000, now + 0.75, 0});  // same instant, same drawing
    test::settle();
    EXPECT_EQ(paints.count, 0);
    now += 0.02;
    // The tick stays at 100.75 while the clock moves on, so 0.73 s are left and the slice grows
    // from 90 to 97.2 degrees. Writing now + 0.75 would move the tick along and leave the drawing
    // unchanged.
    w.update_beat_wheel({true, 1000, 100.75, 0});
    test::settle();
    EXPECT_EQ(paints.count, 1);
}

// The wheel as drawn in one go with a painter: background, disc, slice and hub.
QImage wheel_drawn_whole(const beat_wheel::Look& l, QImage::Format format) {
    using namespace beat_wheel;
    QImage img(SIZE_PX, SIZE_PX, format);
    QPainter p(&img);
    // A new QImage holds uninitialised memory, so the background has to cover all of it before the
    // shapes go on top.
    p.fillRect(img.rect(), display::PANEL_BG);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double c = SIZE_PX / 2.0;
    const auto box = [&](int r) { return QRectF(c - r, c - r, 2.0 * r, 2.0 * r); };
    p.setBrush(l.disc);
    p.drawEllipse(box(l.disc_radius));
    if (l.pie) {
        if (l.span_16th > 0) {
            p.setBrush(l.slice);
            // Qt counts angles from three o'clock, counter-clockwise when positive. A start of 90
            // degrees is therefore twelve o'clock, and the negative span runs clockwise.
            p.drawPie(box(RADIUS_PX), 90 * 16, -l.span_16th);
        }
        // The hub goes last because it has to cover the inner end of the slice.
        p.setBrush(display::DARK_BG);
        p.drawEllipse(box(HUB_RADIUS_PX));
    }
    return img;
}

TEST(BeatWheelWidget, EveryLookIsThePictureOfAWholeDrawing) {
    // The disc under the slice is kept as a picture: the wheel still looks as drawn in one go,
    // pixel for pixel, through mode, colour and size changes in either order.
    double now = 100.0;
    BeatWheel w(nullptr, [&] { return now; });
    w.show();
    struct Case {
        const char* what;
        BeatState state;
        bool pie;
    };
    const Case cases[] = {
        {"stopped pie", {false, 0, 0, 0}, true},
        {"pie, a tenth of the beat", {true, 500, now + 0.45, 0}, true},
        {"pie, three quarters", {true, 500, now + 0.125, 0}, true},
        {"pie, flash", {true, 500, now + 0.25, now + 0.05}, true},
        {"dot running", {true, 500, now + 0.25, 0}, false},
        {"dot flash", {true, 500, now + 0.25, now + 0.05}, false},
        {"dot stopped", {false, 0, 0, 0}, false},
        {"pie again", {true, 1000, now + 0.4, 0}, true},
    };
    // One wheel goes through all the cases, so a kept picture that was not renewed after a change
    // of mode, colour or size shows up as a difference in the next case.
    for (const Case& c : cases) {
        if (w.pie_mode() != c.pie) w.toggle_mode();
        w.update_beat_wheel(c.state);
        test::settle();
        const QImage shown = w.grab().toImage();
        // The reference is drawn from the wheel's own look and in the grabbed image's format. This
        // test therefore judges the painting, while the values in the look are covered by the
        // tests above.
        const QImage whole = wheel_drawn_whole(w.current_look(), shown.format());
        EXPECT_TRUE(test::differing_pixels(shown, whole).isEmpty()) << c.what;
    }
}

TEST(BeatWheelWidget, AGrowingSliceRepaintsOnlyTheSectorItGained) {
    constexpr int RIM_TOLERANCE = 24;  // of 255 per colour channel
    // Slices growing by a pass (20 ms) at 120 and 60 BPM over a whole beat, across the quarters:
    // the pixels that differ between the two whole drawings lie in the area repainted (but for a
    // faint change of the rim), and that area is a small part of the wheel. A new beat, a flash or the dot mode repaint
    // everything.
    double now = 100.0;
    BeatWheel w(nullptr, [&] { return now; });
    w.show();
    test::settle();
    for (int period_ms : {500, 1000}) {
        const double tick = 200.0;
        // Starting 10 ms into the beat keeps the steps of 20 ms off the tick itself: the last pass
        // is at tick - 0.01, so the slice grows throughout and rounding cannot change the number
        // of passes (24 and 49).
        now = tick - period_ms / 1000.0 + 0.01;
        w.update_beat_wheel({true, period_ms, tick, 0});
        test::settle();
        QImage before = w.grab().toImage();
        int small = 0, passes = 0;
        for (; now + 0.02 < tick; ++passes) {
            const beat_wheel::Look was = w.current_look();
            now += 0.02;
            // A new recorder for each pass keeps the paints of earlier passes and of the grab out
            // of the region.
            test::PaintRegions painted(&w);
            w.update_beat_wheel({true, period_ms, tick, 0});
            test::settle();
            const QRegion repainted = painted.region;  // before grab() paints it all again
            const QImage after = w.grab().toImage();
            const QRect area = beat_wheel::changed_area(was, w.current_look());
            // Outside the repainted area only the rim's antialiasing may differ a little: the
            // arc of a longer slice is approximated by other curves.
            for (const QRect& r : test::differing_pixels(before, after).subtracted(repainted))
                for (int y = r.top(); y <= r.bottom(); ++y)
                    for (int x = r.left(); x <= r.right(); ++x) {
                        const QColor a = before.pixelColor(x, y), b = after.pixelColor(x, y);
                        const int d = std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                                                std::abs(a.blue() - b.blue())});
                        // Adding 0.5 measures from the middle of the pixel, as the wheel's centre
                        // lies on the border between pixels.
                        const double from_centre =
                            std::hypot(x + 0.5 - beat_wheel::SIZE_PX / 2.0, y + 0.5 - beat_wheel::SIZE_PX / 2.0);
                        ASSERT_LE(d, RIM_TOLERANCE) << period_ms << " ms, " << x << "," << y;
                        ASSERT_NEAR(from_centre, beat_wheel::RADIUS_PX, 1.5) << period_ms << " ms, " << x << "," << y;
                    }
            // The opposite direction: nothing outside the announced area was painted, so the
            // saving is real.
            EXPECT_TRUE(repainted.subtracted(area).isEmpty());
            if (area.width() * area.height() < beat_wheel::SIZE_PX * beat_wheel::SIZE_PX / 2) ++small;
            before = after;
        }
        // Some passes may have a large bounding rectangle, but more than three quarters must stay
        // under half the wheel: at least 19 of the 24 passes at 500 ms.
        EXPECT_GT(small, passes * 3 / 4) << period_ms;
    }
    beat_wheel::Look a = w.current_look(), b = a;
    // The last pass left the slice at about 356 degrees, so 10 degrees is a shorter slice, and the
    // part to be cleared is not a newly gained sector.
    b.span_16th = 16 * 10;  // the next beat starts a new slice
    EXPECT_EQ(beat_wheel::changed_area(a, b), QRect(0, 0, beat_wheel::SIZE_PX, beat_wheel::SIZE_PX));
    b = a;
    // One more degree in the same colour would be ordinary growth. The new colour affects the old
    // part of the slice as well, so the whole wheel is due.
    b.span_16th += 16;
    b.slice = display::WHITE;  // flash
    EXPECT_EQ(beat_wheel::changed_area(a, b), QRect(0, 0, beat_wheel::SIZE_PX, beat_wheel::SIZE_PX));
    b = a;
    b.pie = false;
    EXPECT_EQ(beat_wheel::changed_area(a, b), QRect(0, 0, beat_wheel::SIZE_PX, beat_wheel::SIZE_PX));
}

}  // namespace
}  // namespace ritmora
