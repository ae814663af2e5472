// The settings window as the operator sees it: every text fits at the window's own size, and
// the window is drawn (kept as an image when RITMORA_SCREENSHOT_DIR is set).
#include <gtest/gtest.h>

#include <cstdlib>

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QTest>

#include "fake_host.h"
#include "settings/settings_window.h"

namespace ritmora {
namespace {

void keep(const QImage& img, const char* name) {
    ASSERT_FALSE(img.isNull()) << name;
    const char* dir = std::getenv("RITMORA_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    QDir().mkpath(QString::fromUtf8(dir));
    EXPECT_TRUE(img.save(QDir(QString::fromUtf8(dir)).filePath(QString::fromUtf8(name))));
}

// Every label, button and checkbox shows its whole text; every widget lies inside the window.
void expect_nothing_clipped(QWidget& window) {
    const QRect inside(QPoint(0, 0), window.size());
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (w->isHidden() || !w->isVisibleTo(&window)) continue;
        const QRect r(w->mapTo(&window, QPoint(0, 0)), w->size());
        EXPECT_TRUE(inside.contains(r)) << w->metaObject()->className() << " "
                                        << w->property("text").toString().toStdString() << " lies outside";
        const bool texty = qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w);
        if (texty && !w->property("text").toString().isEmpty()) {
            EXPECT_GE(w->width(), w->minimumSizeHint().width())
                << w->metaObject()->className() << " '" << w->property("text").toString().toStdString() << "'";
        }
    }
}

TEST(SettingsLook, EverySectionFitsAtTheWindowsSize) {
    test::FakeHost host;
    host.catalog.api(0, "ALSA").api(1, "JACK Audio Connection Kit");
    host.catalog.device("HDA Intel PCH: ALC3246 Analog (hw:0,0)", 0, 2, 2).device("rig_mic", 0, 2, 0);
    host.catalog.device("rig_out", 0, 0, 2).device("system", 1, 2, 2);
    host.config.audio_device_name = "rig_mic";
    host.config.targets = Json::parse(R"([{"name": "desk", "ip": "127.0.0.1", "port": 9000, "protocol": "tcp"}])");
    auto* w = new SettingsWindow(host, {{"desk", true}}, nullptr);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    EXPECT_EQ(w->size(), w->sizeHint());
    expect_nothing_clipped(*w);
    keep(w->grab().toImage(), "settings-window.png");
    std::printf("[ size     ] settings window %d x %d px\n", w->width(), w->height());
    delete w;
}

}  // namespace
}  // namespace ritmora
