// The OSC target editor in the real application, used as the operator uses it: ☰ opens the
// settings, "+ Add target" the target dialog, where a TCP target on a local port is typed in;
// Save restarts the running session once, and the new target receives /bpm from the music
// playing into the virtual sound card.
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>

#include "e2e_support.h"
#include "osc_peers.h"
#include "test_support.h"
#include "theme/theme.h"
#include "x11_input.h"

namespace ritmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto WINDOW_LIMIT = 10s;
constexpr auto FIRST_BPM_LIMIT = 20s;
constexpr const char* CLIP = "sp_garzul.flac";  // 120 BPM
const QColor GREEN{theme::GREEN};
const QColor ACCENT2{theme::ACCENT2};
const QColor ACCENT{theme::ACCENT};
const QSize BUTTON_MIN{24, 12};

// The solid blocks of `colour` in `img`, at least `min` in size, from top to bottom. A block is
// found by its top row and its two side columns, so text drawn inside it does not split it (the
// theme's buttons are flat blocks of their colour).
std::vector<QRect> find_blocks(const QImage& img, const QColor& colour, QSize min) {
    std::vector<QRect> out;
    const QRgb want = colour.rgb() & 0xffffff;
    auto is = [&](int x, int y) { return (img.pixel(x, y) & 0xffffff) == want; };
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width();) {
            if (!is(x, y) || (y > 0 && is(x, y - 1))) {
                ++x;
                continue;
            }
            int x1 = x;
            while (x1 + 1 < img.width() && is(x1 + 1, y)) ++x1;
            const int w = x1 - x + 1;
            int h = 1;
            while (y + h < img.height() && is(x, y + h) && is(x1, y + h)) ++h;
            if (w >= min.width() && h >= min.height()) out.emplace_back(x, y, w, h);
            x = x1 + 1;
        }
    }
    return out;
}

// Waits for a window with exactly this title.
std::optional<xcb_window_t> await_window(X11Client& x, const std::string& title) {
    std::optional<xcb_window_t> w;
    wait_until([&] { return (w = x.find_window_titled(title)).has_value(); }, WINDOW_LIMIT);
    return w;
}

bool window_gone(X11Client& x, const std::string& title) {
    return wait_until([&] { return !x.find_window_titled(title); }, WINDOW_LIMIT);
}

// The bottom-right block of a colour: the Save and OK buttons are the only GREEN blocks of
// their size, right-aligned in the window's last row.
std::optional<QPoint> last_block(const QImage& img, const QColor& colour, QRect area = {}) {
    std::optional<QPoint> at;
    for (const QRect& r : find_blocks(img, colour, BUTTON_MIN))
        if (area.isEmpty() || area.contains(r)) at = r.center();
    return at;
}

// Writes a window's pixels to RITMORA_SCREENSHOT_DIR when it is set.
void keep_shot(const QImage& img, const char* name) {
    if (const char* dir = std::getenv("RITMORA_SCREENSHOT_DIR"); dir && *dir)
        img.save(QString::fromUtf8(dir) + QLatin1Char('/') + QString::fromLatin1(name));
}

// Polls a window's pixels until `find` locates a point in them; the last image is kept.
std::optional<QPoint> await_pixels(X11Client& x, xcb_window_t w, const char* shot,
                                   const std::function<std::optional<QPoint>(const QImage&)>& find) {
    std::optional<QPoint> at;
    QImage img;
    wait_until(
        [&] {
            img = x.grab(w);
            return (at = find(img)).has_value();
        },
        WINDOW_LIMIT);
    keep_shot(img, shot);
    return at;
}

// Clicks the window's bottom-right GREEN button (Save, OK) once its pixels show `ready`.
bool press_green(X11Client& x, X11Input& in, xcb_window_t w, const char* shot,
                 const std::function<bool(const QImage&)>& ready) {
    const auto at =
        await_pixels(x, w, shot, [&](const QImage& img) { return ready(img) ? last_block(img, GREEN) : std::nullopt; });
    if (at) in.click(w, at->x(), at->y());
    return at.has_value();
}

std::vector<OscMsg> of_path(const std::vector<OscMsg>& msgs, const std::string& path) {
    std::vector<OscMsg> out;
    for (const OscMsg& m : msgs)
        if (m.path == path) out.push_back(m);
    return out;
}

TEST(SettingsTargetsE2e, AddedTcpTargetReceivesBpmAfterOneRestart) {
    const std::string display = test_display();
    if (display.empty()) GTEST_SKIP() << "RITMORA_TEST_DISPLAY names no X server (scripts/run-tests.sh starts one)";
    X11Client x(display);
    X11Input in(display);
    if (!x.ok() || !in.ok()) GTEST_SKIP() << "no X server with XTEST at " << display;
    if (!fs::exists(AppProcess::binary())) GTEST_SKIP() << "no application binary";
    if (!rig_info().ready) GTEST_SKIP() << rig_info().why_not;
    const fs::path clip = audio_dir() / CLIP;
    if (audio_dir().empty() || !fs::exists(clip)) GTEST_SKIP() << CLIP << " not found next to the project";

    TcpPeer existing;  // a target of the file: it sees each session's sender connect once
    TcpPeer added;     // the target typed into the dialog
    Json first = default_osc_target();
    first["name"] = "Existing";
    first["protocol"] = "tcp";
    first["port"] = existing.port();
    Json config = Json::object();
    config["audio_device_index"] = *rig_info().mic;
    config["audio_device_name"] = "rig_mic";
    config["autostart"] = true;
    config["targets"] = Json::array({first});
    config["web_port"] = free_port(SOCK_STREAM);

    TempDir home;
    LaunchedApp app(home.path(), display, config);
    ASSERT_TRUE(app.wait_for_window(x)) << app.process().stderr_text();
    ASSERT_TRUE(wait_until(
        [&] {
            auto st = app.get_state();
            return st && (*st)["running"] == true;
        },
        10s))
        << "autostart did not start the session: " << app.process().stderr_text();
    ASSERT_TRUE(wait_until([&] { return existing.accepted() == 1; }, 5s));

    // ☰: the first button of the main window's top row.
    const auto main_win = x.find_window("Ritmora  v");
    ASSERT_TRUE(main_win);
    const QImage main_img = x.grab(*main_win);
    const auto blocks = find_blocks(main_img, ACCENT2, BUTTON_MIN);
    ASSERT_FALSE(blocks.empty());
    in.click(*main_win, blocks.front().center().x(), blocks.front().center().y());
    const auto settings = await_window(x, "Settings");
    ASSERT_TRUE(settings) << "☰ opened no window titled Settings";

    // "+ Add target": the lowest ACCENT2 button on the window's left side (Cancel is at the right).
    std::size_t red_blocks = 0;  // the delete buttons of the rows, and the volume slider's handle
    const auto add =
        await_pixels(x, *settings, "e2e_settings_opened.png", [&](const QImage& img) -> std::optional<QPoint> {
            // Until the window has painted itself its pixels are what lay there before.
            if (!last_block(img, GREEN, QRect(img.width() / 2, img.height() - 60, img.width() / 2, 60))) return {};
            red_blocks = find_blocks(img, ACCENT, QSize(8, 8)).size();
            return last_block(img, ACCENT2, QRect(0, 0, img.width() / 3, img.height()));
        });
    ASSERT_TRUE(add);
    in.click(*settings, add->x(), add->y());
    const auto dialog = await_window(x, "Target — New Target");
    ASSERT_TRUE(dialog) << "+ Add target opened no target dialog";

    // Name (which has the focus), protocol, IP, port, in the form's tab order.
    QImage blank;
    ASSERT_TRUE(
        await_pixels(x, *dialog, "e2e_target_dialog_opened.png", [&](const QImage& img) -> std::optional<QPoint> {
            blank = img;
            return last_block(img, GREEN, QRect(img.width() / 2, img.height() - 60, img.width() / 2, 60));
        }));
    in.click(*dialog, 4, blank.height() - 4);  // an empty corner: the keys now go to the dialog
    in.type("Desk");
    in.key(keysym::TAB);
    in.type("t");  // the read-only combobox picks "tcp" by its first letter
    in.key(keysym::TAB);
    in.key(keysym::TAB);  // IP stays 127.0.0.1; tabbing in selects the port's text
    in.type(std::to_string(added.port()));
    ASSERT_TRUE(press_green(x, in, *dialog, "e2e_target_dialog.png", [&](const QImage& img) { return img != blank; }));
    ASSERT_TRUE(window_gone(x, "Target — New Target"));

    // Save, once the new row shows with its delete button.
    ASSERT_TRUE(press_green(x, in, *settings, "e2e_settings_with_target.png", [&](const QImage& img) {
        return find_blocks(img, ACCENT, QSize(8, 8)).size() == red_blocks + 1;
    }));
    ASSERT_TRUE(window_gone(x, "Settings"));

    // One restart: the existing target sees one new connection, the added one its first.
    ASSERT_TRUE(wait_until([&] { return added.accepted() == 1; }, 10s)) << app.process().stderr_text();
    EXPECT_TRUE(wait_until([&] { return existing.accepted() == 2; }, 5s));
    auto st = app.get_state();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["running"], true);

    RigPlayer player(clip);
    ASSERT_TRUE(player.started());
    EXPECT_TRUE(wait_until([&] { return !of_path(added.messages(), "/bpm").empty(); }, FIRST_BPM_LIMIT))
        << "the added target received no /bpm";
    const auto bpms = of_path(added.messages(), "/bpm");
    if (!bpms.empty()) {
        EXPECT_EQ(bpms.front().types, "f");
        EXPECT_GT(bpms.front().f, 40.0f);
    }
    EXPECT_TRUE(added.framing_ok());
    EXPECT_EQ(existing.accepted(), 2) << "the session restarted more than once";
    EXPECT_EQ(added.accepted(), 1);

    // The file holds both targets, the new one as typed.
    const Json saved = Json::parse(read_text(app.config_file()));
    ASSERT_EQ(saved["targets"].size(), 2u);
    EXPECT_EQ(saved["targets"][0]["port"], existing.port());
    const Json& desk = saved["targets"][1];
    EXPECT_EQ(desk["name"], "Desk");
    EXPECT_EQ(desk["protocol"], "tcp");
    EXPECT_EQ(desk["ip"], "127.0.0.1");
    EXPECT_EQ(desk["port"], added.port());
    EXPECT_EQ(desk["enabled"], true);
    EXPECT_EQ(app.close(x), std::optional<int>(0));
}

}  // namespace
}  // namespace ritmora::test
