// Renders every display with live-looking data. The images are written to the folder named by
// RITMORA_SCREENSHOT_DIR when it is set; otherwise the test only checks that drawing works.

#include <cstdlib>

#include <gtest/gtest.h>

#include <QDir>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "icon/metronome_icon.h"
#include "live_readings.h"
#include "widget_test_util.h"
#include "widgets/algo_monitor.h"
#include "widgets/bar_indicator.h"
#include "widgets/beat_wheel.h"
#include "widgets/display_theme.h"
#include "widgets/level_meter.h"
#include "widgets/mini_window.h"

namespace ritmora {
namespace {

// A failed ASSERT leaves only this function, so the test goes on to the remaining pictures. An
// unset or empty folder name ends the call after the null check.
void keep(const QImage& img, const char* name) {
    ASSERT_FALSE(img.isNull()) << name;
    const char* dir = std::getenv("RITMORA_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    QDir().mkpath(QString::fromUtf8(dir));
    EXPECT_TRUE(img.save(QDir(QString::fromUtf8(dir)).filePath(QString::fromUtf8(name))));
}

// A panel row as the main window shows it.
struct Row {
    // The layout makes the content a child of the frame, which then deletes it. The content must
    // therefore come from new, and callers must neither delete it nor use it after the Row is
    // gone.
    QWidget frame;
    explicit Row(QWidget* content, int w, int pad_x = 12, int pad_y = 6) {
        QPalette pal = frame.palette();
        pal.setColor(QPalette::Window, display::PANEL_BG);
        frame.setPalette(pal);
        frame.setAutoFillBackground(true);
        auto* l = new QVBoxLayout(&frame);
        l->setContentsMargins(pad_x, pad_y, pad_x, pad_y);
        l->addWidget(content);
        frame.resize(w, frame.sizeHint().height());
        frame.show();
        test::settle();
    }
};

TEST(Screenshots, EveryDisplayWithLiveData) {
    const std::vector<float> levels{0.45f, 0.08f};
    auto* meter = new LevelMeter;
    Row meter_row(meter, 520);
    for (int i = 0; i < 4; ++i) {  // a loud hit, then falling peaks
        // The first update is 0.45 * 1.6 = 0.72 and 0.08 * 1.6 = 0.128; the other three are back
        // at 0.45 and 0.08.
        const float k = i == 0 ? 1.6f : 1.0f;
        const std::vector<float> now{levels[0] * k, levels[1] * k};
        meter->update_levels(now);
    }
    // Row measured the height before the meter had received levels, so it is taken again from the
    // current size hint.
    meter_row.frame.resize(520, meter_row.frame.sizeHint().height());
    test::settle();
    keep(meter_row.frame.grab().toImage(), "level_meter.png");

    auto* bar = new BarIndicator;
    Row bar_row(bar, 520, 12, 4);
    bar->set_bar_beat(1);
    test::settle();
    keep(bar_row.frame.grab().toImage(), "bar_indicator.png");

    // A clock that stands still keeps the wheels at one chosen moment however long painting takes.
    // The wheels read it by reference, so it is declared before them and outlives them.
    double now = 1000.0;
    BeatWheel pie(nullptr, [&] { return now; });
    pie.show();
    pie.update_beat_wheel({true, 469, now + 0.19, 0});
    test::settle();
    keep(pie.grab().toImage(), "beat_wheel_pie.png");
    BeatWheel dot(nullptr, [&] { return now; });
    dot.show();
    // The mode is switched before the update, so that the readings go to a wheel already in its
    // other look.
    dot.toggle_mode();
    dot.update_beat_wheel({true, 469, now + 0.19, now + 0.05});
    test::settle();
    keep(dot.grab().toImage(), "beat_wheel_dot.png");

    auto* monitor = new AlgoMonitor;
    Row monitor_row(monitor, 520, 6, 4);
    AlgoReadings r = test::live_readings();
    for (int i = 0; i < 3; ++i) monitor->update_algo_monitor(r);
    test::settle();
    keep(monitor_row.frame.grab().toImage(), "algo_monitor.png");

    MiniWindow mini(nullptr, {}, false, QIcon());
    mini.show();
    mini.set_bpm_text(QStringLiteral("128.00"));
    test::settle();
    keep(mini.grab().toImage(), "mini_window.png");
    // The same window is taken a second time in a wide, flat shape, after settle() has let the
    // layout follow the new size.
    mini.resize(420, 150);
    test::settle();
    keep(mini.grab().toImage(), "mini_window_wide.png");

    keep(icon::make(256), "icon_256.png");
}

}  // namespace
}  // namespace ritmora
