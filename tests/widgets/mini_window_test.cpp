/*
 * Checks the small frameless tempo window at two levels. The plain tests feed the font and
 * geometry functions numbers and compare exact results, with no window involved. The fixture tests
 * show a real window, send it mouse events and look at its size, position, fonts and callback
 * counts. Layout and moves take effect through the event loop, so these tests call settle() after
 * a change and before reading geometry.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include "widget_test_util.h"
#include "widgets/mini_window.h"

namespace ritmora {
namespace {

TEST(MiniFonts, BpmSizeFollowsTheTighterSide) {
    struct Case {
        int w, h, pt;
    } cases[] = {
        {200, 104, 41},  // the initial window: limited by the width
        {1000, 50, 31},  // wide and flat: limited by the height
        {50, 1000, 10},  // tall and narrow: limited by the width
        {10, 10, 8},     // never below 8 points
        {0, 0, 8},
    };
    for (const Case& c : cases) EXPECT_EQ(mini::bpm_font_pt(c.w, c.h), c.pt) << c.w << "x" << c.h;
}

TEST(MiniFonts, CaptionSizeClampedToSevenToFourteen) {
    struct Case {
        int w, pt;
    } cases[] = {{200, 10}, {50, 7}, {133, 7}, {153, 8}, {1000, 14}, {0, 7}};
    for (const Case& c : cases) EXPECT_EQ(mini::caption_font_pt(c.w), c.pt) << c.w;
}

TEST(MiniFonts, FittedSizeNeverClipsTheSample) {
    const QFont f(QStringLiteral("DejaVu Sans Mono"), 48, QFont::Bold);
    // The font arrives at 48 points, above the limit of 41, so the result must come from the
    // limits and the width, not from the size the font already has.
    const int pt = mini::fitted_pt(f, 41, 8, mini::BPM_SAMPLE, 150);
    QFont g = f;
    g.setPointSize(pt);
    EXPECT_LE(QFontMetrics(g).horizontalAdvance(mini::BPM_SAMPLE), 150);
    // One point more must overflow, which shows that the result is the largest size that fits and
    // not merely a small one. This needs 150 px to be too narrow for 42 points, as the result is
    // capped at 41.
    g.setPointSize(pt + 1);
    EXPECT_GT(QFontMetrics(g).horizontalAdvance(mini::BPM_SAMPLE), 150);
    EXPECT_EQ(mini::fitted_pt(f, 41, 8, mini::BPM_SAMPLE, 10000), 41);  // room to spare: the formula stands
    EXPECT_EQ(mini::fitted_pt(f, 41, 8, mini::BPM_SAMPLE, 1), 8);       // never below the minimum
}

TEST(MiniGeometry, DragAndResizeArithmetic) {
    // The position is the first point plus the second minus the third: 100 + 50 - 40 = 110 and 100
    // + 9 - 5 = 104.
    EXPECT_EQ(mini::dragged_position(QPoint(100, 100), QPoint(50, 9), QPoint(40, 5)), QPoint(110, 104));
    // Here the earlier point comes second and the later one third, the reverse of
    // dragged_position: 200 + 530 - 500 = 230 and 140 + 510 - 500 = 150.
    EXPECT_EQ(mini::resized_size(QSize(200, 140), QPoint(500, 500), QPoint(530, 510)), QSize(230, 150));
    // The raw result would be -300 x -360, so both sides stop at the minimum size.
    EXPECT_EQ(mini::resized_size(QSize(200, 140), QPoint(500, 500), QPoint(0, 0)), QSize(90, 60));
}

// The global point is worked out from where the widget is now, so the same local point means
// another place on the screen once the window has moved or grown. As in Qt's own events, a move
// names no button of its own and only reports those held.
void send_mouse(QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButtons held) {
    const QPointF global = w->mapToGlobal(QPointF(local));
    QMouseEvent e(type, QPointF(local), global, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

struct MiniFixture : ::testing::Test {
    int taps = 0, closes = 0;
    // The callbacks write to the counters through this, so the counters are declared first and
    // outlive the window.
    MiniWindow win{nullptr, {[this] { ++taps; }, [this] { ++closes; }}, false, QIcon()};
    void SetUp() override {
        win.show();
        test::settle();
    }
    // The sizes of the formulas, made smaller only where this platform's font would clip.
    void expect_fonts_fit() {
        const QLabel* l = win.bpm_label();
        const int formula = mini::bpm_font_pt(l->width(), l->height());
        EXPECT_LE(win.bpm_font_pt(), formula);
        const int room = l->width() - 2 * mini::TEXT_SIDE_ROOM_PX;
        EXPECT_LE(QFontMetrics(l->font()).horizontalAdvance(mini::BPM_SAMPLE), room);
        QFont bigger = l->font();
        bigger.setPointSize(win.bpm_font_pt() + 1);
        // A size below the formula is accepted only if one point more would clip. At the formula
        // size the check is skipped, since a larger font might well fit there.
        if (win.bpm_font_pt() < formula) {
            EXPECT_GT(QFontMetrics(bigger).horizontalAdvance(mini::BPM_SAMPLE), room);
        }
        const int cap = mini::caption_font_pt(win.caption()->width());
        EXPECT_LE(win.caption_font_pt(), cap);
        EXPECT_GE(win.caption_font_pt(), 7);
        // At the floor of 7 points the caption may be wider than its room, so the fit is checked
        // only above it. The room leaves the grip's width free on both sides.
        if (win.caption_font_pt() > 7) {
            EXPECT_LE(QFontMetrics(win.caption()->font()).horizontalAdvance(win.caption()->text()),
                      win.caption()->width() - 2 * win.grip()->width());
        }
    }
};

TEST_F(MiniFixture, FramelessWithTheInitialLook) {
    EXPECT_TRUE(win.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(win.always_on_top());
    EXPECT_EQ(win.size(), QSize(200, 140));
    EXPECT_EQ(win.minimumSize(), QSize(90, 60));
    EXPECT_EQ(win.windowTitle(), QStringLiteral("Ritmora"));
    EXPECT_EQ(win.strip()->height(), 18);
    EXPECT_EQ(win.close_button()->text(), QStringLiteral("\u2922"));
    EXPECT_EQ(win.bpm_text(), QStringLiteral("--.-"));
    EXPECT_EQ(win.caption()->text(), QStringLiteral("Click on BPM to TAP tempo"));
    expect_fonts_fit();
    // The grip sits in the bottom-right corner.
    EXPECT_EQ(win.grip()->geometry().bottomRight(), QPoint(199, 139));
}

TEST_F(MiniFixture, ClickOnDigitsTapsAndCloseGoesToTheOwner) {
    win.set_bpm_text(QStringLiteral("128.00"));
    EXPECT_EQ(win.bpm_text(), QStringLiteral("128.00"));
    QTest::mouseClick(win.bpm_label(), Qt::LeftButton);
    QTest::mouseClick(win.bpm_label(), Qt::LeftButton);
    EXPECT_EQ(taps, 2);
    QTest::mouseClick(win.close_button(), Qt::LeftButton);
    EXPECT_EQ(closes, 1);
    // The request must reach the same callback as the button and leave the window on screen.
    win.close();  // the platform's close request
    EXPECT_EQ(closes, 2);
    EXPECT_TRUE(win.isVisible());  // the owner destroys it
}

TEST_F(MiniFixture, GripResizesDownToTheMinimumAndFontsFollow) {
    QWidget* grip = win.grip();
    const QPoint c = grip->rect().center();
    send_mouse(grip, QEvent::MouseButtonPress, c, Qt::LeftButton);
    send_mouse(grip, QEvent::MouseMove, c + QPoint(200, 160), Qt::LeftButton);
    test::settle();
    EXPECT_EQ(win.size(), QSize(400, 300));
    expect_fonts_fit();
    // Both moves belong to one press. The grip has already travelled by (200, 160), so this point
    // lies (-300, -340) from the press; 200 - 300 and 140 - 340 are both negative, and the minimum
    // applies.
    send_mouse(grip, QEvent::MouseMove, c - QPoint(500, 500), Qt::LeftButton);
    test::settle();
    EXPECT_EQ(win.size(), QSize(90, 60));
    expect_fonts_fit();
    EXPECT_GE(win.bpm_font_pt(), 8);
    EXPECT_EQ(win.caption_font_pt(), 7);
    EXPECT_EQ(win.grip()->geometry().bottomRight(), QPoint(89, 59));
}

TEST_F(MiniFixture, StripMovesTheWindowKeepingItsSize) {
    win.move(100, 100);
    test::settle();
    // The position is read back rather than assumed to be (100, 100), because the platform may
    // place the window elsewhere.
    const QPoint start = win.pos();
    send_mouse(win.strip(), QEvent::MouseButtonPress, QPoint(30, 8), Qt::LeftButton);
    send_mouse(win.strip(), QEvent::MouseMove, QPoint(55, 18), Qt::LeftButton);
    test::settle();
    EXPECT_EQ(win.pos(), start + QPoint(25, 10));
    EXPECT_EQ(win.size(), QSize(200, 140));
}

TEST_F(MiniFixture, AlwaysOnTopSwitchesWithoutReopening) {
    win.move(120, 80);
    test::settle();
    const QRect geom = win.geometry();
    win.set_always_on_top(true);
    test::settle();
    EXPECT_TRUE(win.always_on_top());
    EXPECT_TRUE(win.isVisible());
    EXPECT_TRUE(win.windowFlags().testFlag(Qt::FramelessWindowHint));
    // Changing window flags through QWidget hides a visible window, so visibility and geometry are
    // both checked after the switch.
    EXPECT_EQ(win.geometry(), geom);
    win.set_always_on_top(false);
    EXPECT_FALSE(win.always_on_top());
    EXPECT_TRUE(win.isVisible());
}

}  // namespace
}  // namespace ritmora
