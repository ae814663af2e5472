// The settings window of the real application under Xvfb, driven with real pointer and key
// events on the virtual sound card: the ☰ button opens "Settings"; choosing the rig's
// microphone and saving moves the running session onto it; Cancel after changing every section
// leaves the configuration file as it was.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QRect>

#include "audio/loopback.h"
#include "audio/portaudio_system.h"
#include "e2e_support.h"
#include "test_support.h"
#include "x11_input.h"

namespace ritmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const QRgb ACCENT2 = qRgb(0x0f, 0x34, 0x60);
const QRgb GREEN = qRgb(0x00, 0xd4, 0xaa);
const QRgb ACCENT = qRgb(0xe9, 0x45, 0x60);

void keep(const QImage& img, const char* name) {
    const char* dir = std::getenv("RITMORA_SCREENSHOT_DIR");
    const QString folder = dir && *dir ? QString::fromUtf8(dir) : QStringLiteral("/tmp");
    QDir().mkpath(folder);
    img.save(QDir(folder).filePath(QString::fromUtf8(name)));
}

// The bounding box of the pixels of one colour inside `area`.
QRect box_of(const QImage& img, QRgb colour, QRect area) {
    area = area.intersected(img.rect());
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if ((img.pixel(x, y) & 0xffffff) == (colour & 0xffffff)) box |= QRect(x, y, 1, 1);
    return box;
}

// Horizontal runs of one colour at least `min_len` and at most `max_len` pixels long, top to bottom.
std::vector<QRect> runs_of(const QImage& img, QRgb colour, int min_len, int max_len) {
    std::vector<QRect> out;
    for (int y = 0; y < img.height(); ++y) {
        int start = -1;
        for (int x = 0; x <= img.width(); ++x) {
            const bool in = x < img.width() && (img.pixel(x, y) & 0xffffff) == (colour & 0xffffff);
            if (in && start < 0) start = x;
            if (!in && start >= 0) {
                const int len = x - start;
                if (len >= min_len && len <= max_len) out.push_back(QRect(start, y, len, 1));
                start = -1;
            }
        }
    }
    return out;
}

// Entries and comboboxes: fields whose top and bottom borders are ACCENT2 runs of one length at
// one x, from `min_w` to `max_w` px wide, top to bottom.
std::vector<QRect> bordered_boxes(const QImage& img, int min_w, int max_w) {
    std::vector<QRect> runs = runs_of(img, ACCENT2, min_w, max_w);
    std::vector<QRect> out;
    for (std::size_t i = 0; i < runs.size(); ++i)
        for (std::size_t j = i + 1; j < runs.size(); ++j) {
            const int h = runs[j].top() - runs[i].top();
            if (runs[j].left() == runs[i].left() && runs[j].width() == runs[i].width() && h >= 14 && h <= 40) {
                out.push_back(QRect(runs[i].left(), runs[i].top(), runs[i].width(), h + 1));
                break;
            }
        }
    // One box per field (its top border may come as several equal runs).
    std::vector<QRect> unique;
    for (const QRect& b : out)
        if (std::none_of(unique.begin(), unique.end(), [&](const QRect& u) { return u.intersects(b); }))
            unique.push_back(b);
    return unique;
}

// Capture streams on the sound card: the name of the source each client records from.
std::vector<std::string> capture_sources() {
    std::map<std::string, std::string> names;  // source index -> name
    if (FILE* p = ::popen("timeout 5 pactl list short sources 2>/dev/null", "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) {
            char idx[32] = {}, name[256] = {};
            if (std::sscanf(buf, "%31s %255s", idx, name) == 2) names[idx] = name;
        }
        ::pclose(p);
    }
    std::vector<std::string> out;
    if (FILE* p = ::popen("timeout 5 pactl list short source-outputs 2>/dev/null", "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) {
            char idx[32] = {}, source[32] = {}, client[32] = {};
            if (std::sscanf(buf, "%31s %31s %31s", idx, source, client) == 3 && std::string(client) != "-")
                out.push_back(names.count(source) ? names[source] : source);
        }
        ::pclose(p);
    }
    return out;
}

// PortAudio's index of an input device of the rig.
std::optional<int> rig_input(const std::string& name) {
    audio::PortAudioSession pa;
    if (!pa.ok()) return std::nullopt;
    for (const auto& d : audio::list_devices())
        if (d.name == name && d.max_input_channels > 0) return d.index;
    return std::nullopt;
}

// Where the window lists an input device: its row in the name-sorted list of its host API's
// input devices, and the number of rows; -1 when PortAudio does not list it.
std::pair<int, int> input_device_row(const std::string& name) {
    audio::PortAudioSession pa;
    if (!pa.ok()) return {-1, 0};
    std::optional<int> api;
    std::vector<std::string> names;
    const auto devices = audio::list_devices();
    for (const auto& d : devices)
        if (d.name == name && d.max_input_channels > 0) api = d.hostapi;
    if (!api) return {-1, 0};
    for (const auto& d : devices)
        if (d.hostapi == *api && d.max_input_channels > 0) names.push_back(d.name);
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::stable_sort(names.begin(), names.end(),
                     [&](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
    const auto at = std::find(names.begin(), names.end(), name);
    return {static_cast<int>(at - names.begin()), static_cast<int>(names.size())};
}

// Host APIs that list an input (or output) device.
int hostapis_with(bool input) {
    audio::PortAudioSession pa;
    if (!pa.ok()) return 0;
    std::set<int> apis;
    for (const auto& d : audio::list_devices())
        if ((input ? d.max_input_channels : d.max_output_channels) > 0) apis.insert(d.hostapi);
    return static_cast<int>(apis.size());
}

// The loopback facility lists a loopback endpoint: the input host APIs end with its entry.
bool loopback_listed() {
    auto facility = audio::make_system_loopback();
    audio::LoopbackError err;
    const auto endpoints = facility->capture_endpoints(&err);
    return err.text.empty() && std::any_of(endpoints.begin(), endpoints.end(),
                                           [](const audio::LoopbackEndpoint& e) { return e.is_loopback; });
}

// The loopback endpoints' names as the window lists them (sorted without regard to case).
std::vector<std::string> loopback_names() {
    auto facility = audio::make_system_loopback();
    audio::LoopbackError err;
    std::vector<std::string> names;
    for (const auto& e : facility->capture_endpoints(&err))
        if (e.is_loopback) names.push_back(e.name);
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return QString::fromStdString(a).toLower() < QString::fromStdString(b).toLower();
    });
    return names;
}

// The choices of an "API:" combobox: host APIs that list an input (or output) device, and the
// loopback entry on the input side. The row shows when there are two or more.
int hostapi_choices(bool input) { return hostapis_with(input) + (input && loopback_listed() ? 1 : 0); }

class SettingsE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = app_unavailable(x_); !why.empty()) GTEST_SKIP() << why;
        display_ = test_display();
        input_ = std::make_unique<X11Input>(display_);
        if (!input_->ok()) GTEST_SKIP() << "the X server has no XTEST extension";
        if (!rig_info().ready) GTEST_SKIP() << rig_info().why_not;
    }

    // Clicks ☰, the leftmost ACCENT2 button of the main window's top bar; waits for "Settings".
    std::optional<xcb_window_t> open_settings(xcb_window_t main) {
        // Drawn and settled: the same button box in two grabs in a row.
        QRect button, last;
        wait_until(
            [&] {
                last = std::exchange(button, box_of(x_->grab(main), ACCENT2, QRect(0, 0, 80, 60)));
                return !button.isEmpty() && button == last;
            },
            10s);
        if (button.isEmpty()) return std::nullopt;
        input_->click(main, button.center().x(), button.center().y());
        std::optional<xcb_window_t> w;
        wait_until([&] { return (w = x_->find_window_titled("Settings")).has_value(); }, 10s);
        if (!w) return std::nullopt;
        // Drawn: the Save button's green is on screen.
        wait_until([&] { return !box_of(x_->grab(*w), GREEN, QRect(0, 0, 4000, 4000)).isEmpty(); }, 5s);
        std::this_thread::sleep_for(300ms);
        return w;
    }

    // Clicks a combobox, then row `row` of the `rows` in the list that drops down as a window of
    // its own; true once the list has closed again.
    bool pick(xcb_window_t settings, const QRect& combo, int row, int rows, const char* shot_name = nullptr) {
        const std::vector<xcb_window_t> windows = input_->viewable_windows();
        input_->click(settings, combo.center().x(), combo.center().y());
        std::optional<xcb_window_t> list;
        wait_until(
            [&] {
                for (xcb_window_t w : input_->viewable_windows())
                    if (std::find(windows.begin(), windows.end(), w) == windows.end()) list = w;
                return list.has_value();
            },
            5s);
        if (!list) {
            ADD_FAILURE() << "no list dropped down";
            return false;
        }
        QImage drop;
        wait_until(
            [&] {
                drop = x_->grab(*list);
                return !box_of(drop, ACCENT2, drop.rect()).isEmpty();
            },
            5s);
        if (shot_name) keep(drop, shot_name);
        // Equal rows inside the list's 1 px border; more than ten would scroll.
        EXPECT_LE(rows, 10);
        const QRect inner = box_of(drop, ACCENT2, drop.rect()).adjusted(1, 1, -1, -1);
        const double row_h = inner.height() / static_cast<double>(rows);
        input_->click(*list, inner.center().x(), inner.top() + static_cast<int>((row + 0.5) * row_h));
        return wait_until([&] { return input_->viewable_windows() == windows; }, 5s);
    }

    // The Save (GREEN) and Cancel (ACCENT2) buttons in the bottom row.
    QRect bottom_button(const QImage& shot, QRgb colour) {
        const QRect row(shot.width() / 2, shot.height() - 50, shot.width() / 2, 50);
        return box_of(shot, colour, row);
    }

    Json base_config(int port) const {
        Json c = Json::object();
        c["web_port"] = port;
        c["targets"] = Json::array();
        return c;
    }

    TempDir home_;
    std::string display_;
    std::unique_ptr<X11Client> x_;
    std::unique_ptr<X11Input> input_;
};

TEST_F(SettingsE2e, TheSettingsButtonOpensTheWindowAndSaveMovesTheSessionToTheChosenMicrophone) {
    const std::optional<int> monitor = rig_input("rig_out_monitor");
    if (!monitor) GTEST_SKIP() << "PortAudio does not list rig_out_monitor";
    const int port = free_port(SOCK_STREAM);
    Json config = base_config(port);
    config["audio_device_name"] = "rig_out_monitor";
    config["audio_device_index"] = *monitor;
    config["autostart"] = true;
    LaunchedApp app(home_.path(), display_, config);
    ASSERT_TRUE(app.wait_for_window(*x_)) << app.process().stderr_text();
    auto main = x_->find_window("Ritmora  v");
    ASSERT_TRUE(main);
    ASSERT_TRUE(wait_until(
        [&] {
            auto st = app.get_state();
            return st && (*st)["running"] == true;
        },
        10s))
        << app.process().stderr_text();
    ASSERT_TRUE(wait_until([&] { return capture_sources() == std::vector<std::string>{"rig_out.monitor"}; }, 10s))
        << "the session records from the stored device";

    auto settings = open_settings(*main);
    ASSERT_TRUE(settings) << "clicking ☰ opens the window titled \"Settings\"\n" << app.process().stderr_text();
    QImage shot = x_->grab(*settings);
    keep(shot, "e2e-settings-opened.png");
    std::printf("[ window   ] Settings %d x %d px\n", shot.width(), shot.height());

    // Audio Input: the device combobox is the first (or, with a host-API row, the second) one.
    // The 44-character comboboxes, top to bottom.
    std::vector<QRect> combos = bordered_boxes(shot, 200, shot.width() * 2 / 3);
    const std::size_t device_at = hostapi_choices(true) >= 2 ? 1 : 0;
    ASSERT_GT(combos.size(), device_at) << "comboboxes found: " << combos.size();
    const QRect device = combos[device_at];
    const auto [row, rows] = input_device_row("rig_mic");
    ASSERT_GE(row, 0) << "PortAudio lists rig_mic";
    ASSERT_TRUE(pick(*settings, device, row, rows, "e2e-settings-device-list.png"));
    std::this_thread::sleep_for(200ms);
    shot = x_->grab(*settings);
    keep(shot, "e2e-settings-rig-mic-chosen.png");
    // The file does not change before Save.
    EXPECT_EQ(Json::parse(read_text(app.config_file()))["audio_device_name"], "rig_out_monitor");

    const QRect save = bottom_button(shot, GREEN);
    ASSERT_FALSE(save.isEmpty());
    input_->click(*settings, save.center().x(), save.center().y());
    ASSERT_TRUE(wait_until([&] { return !x_->find_window_titled("Settings"); }, 5s)) << "Save closes the window";

    Json saved = Json::parse(read_text(app.config_file()));
    EXPECT_EQ(saved["audio_device_name"], "rig_mic");
    EXPECT_EQ(saved["audio_device_index"], *rig_info().mic);
    EXPECT_TRUE(wait_until([&] { return capture_sources() == std::vector<std::string>{"rig_mic"}; }, 10s))
        << "one capture stream, on the chosen microphone";
    auto st = app.get_state();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["running"], true) << "the session runs again after Save";
    EXPECT_EQ(app.close(*x_), std::optional<int>(0));
}

TEST_F(SettingsE2e, CancelAfterChangingEverySectionLeavesTheFileUnchanged) {
    const int port = free_port(SOCK_STREAM);
    Json config = base_config(port);
    config["audio_device_name"] = "rig_mic";
    config["audio_device_index"] = *rig_info().mic;
    config["click_volume"] = 0.125;
    config["tap_guide_pct"] = 12.5;
    config["auto_lock_confidence"] = 0.125;
    config["targets"] = Json::parse(R"([{"name": "desk", "ip": "127.0.0.1", "port": 9, "protocol": "udp"}])");
    LaunchedApp app(home_.path(), display_, config);
    ASSERT_TRUE(app.wait_for_window(*x_)) << app.process().stderr_text();
    auto main = x_->find_window("Ritmora  v");
    ASSERT_TRUE(main);
    const std::string file_before = read_text(app.config_file());
    auto settings = open_settings(*main);
    ASSERT_TRUE(settings) << app.process().stderr_text();
    const QImage before = x_->grab(*settings);
    keep(before, "e2e-settings-before-edits.png");

    // General: the nine checkboxes lead the keyboard focus chain; then the device comboboxes.
    input_->key(keysym::SPACE);
    for (int i = 0; i < 8; ++i) {
        input_->key(keysym::TAB);
        input_->key(keysym::SPACE);
    }
    // Device, buffer, smoothing and click device, and each host-API combobox that shows.
    const int combos_to_change = 4 + (hostapi_choices(true) >= 2) + (hostapi_choices(false) >= 2);
    for (int i = 0; i < combos_to_change; ++i) {
        input_->key(keysym::TAB);
        input_->key(keysym::DOWN);
    }
    // Click: the volume handle (ACCENT) moves a step when the groove beside it is clicked.
    // (The target rows' delete buttons are ACCENT too, further down: the handle is the upper one.)
    QRect handle;
    for (const QRect& r : runs_of(before, ACCENT, 8, 40)) {
        handle = box_of(before, ACCENT, QRect(0, r.top(), before.width(), 40));
        break;
    }
    ASSERT_FALSE(handle.isEmpty());
    input_->click(*settings, handle.right() + 30, handle.center().y());
    // BPM Override and Web Server: every 6-character entry gets one more digit; the lowest one
    // is the port. Then the no-beat hold and the web server's flag.
    std::vector<QRect> entries = bordered_boxes(before, 40, 70);
    ASSERT_FALSE(entries.empty());
    const QRect port_entry = *std::max_element(entries.begin(), entries.end(),
                                               [](const QRect& a, const QRect& b) { return a.top() < b.top(); });
    std::erase_if(entries, [&](const QRect& e) { return std::abs(e.width() - port_entry.width()) > 1; });
    EXPECT_EQ(entries.size(), 6u) << "five override entries and the port";
    for (const QRect& e : entries) {
        input_->click(*settings, e.center().x(), e.center().y());
        input_->key(keysym::END);
        input_->type("7");
    }
    input_->key(keysym::TAB, true);  // from the port back to "Enable web server"
    input_->key(keysym::SPACE);
    std::sort(entries.begin(), entries.end(), [](const QRect& a, const QRect& b) { return a.top() < b.top(); });
    const QRect guide = entries[entries.size() - 2];  // the TAP guide window, above the port
    input_->click(*settings, guide.center().x(), guide.center().y());
    input_->key(keysym::TAB);  // the no-beat hold
    input_->key(keysym::SPACE);
    // Engine Presets: another preset is selected in the list (the highlighted row is the first
    // column of ACCENT2 taller than a line and shorter than the list), and renamed in the name
    // entry that follows it.
    QRect highlight;
    for (int x = 14; x < 80 && highlight.isEmpty(); ++x) {
        int run = 0;
        for (int y = handle.bottom() + 1; y < entries.front().top() && highlight.isEmpty(); ++y) {
            run = (before.pixel(x, y) & 0xffffff) == (ACCENT2 & 0xffffff) ? run + 1 : 0;
            const bool ends = run > 0 && (before.pixel(x, y + 1) & 0xffffff) != (ACCENT2 & 0xffffff);
            if (ends && run >= 8 && run <= 40) highlight = QRect(x, y - run + 1, 40, run);
        }
    }
    ASSERT_FALSE(highlight.isEmpty()) << "the preset list's highlighted row";
    input_->click(*settings, highlight.center().x(), highlight.center().y() + 3 * highlight.height());
    input_->key(keysym::TAB);
    input_->type("Mine");
    // OSC Targets: the row's delete button (ACCENT, below the Web Server section).
    const QRect del = box_of(before, ACCENT, QRect(0, port_entry.bottom() + 4, before.width(), before.height()));
    ASSERT_FALSE(del.isEmpty()) << "the target row's delete button";
    input_->click(*settings, del.center().x(), del.center().y());
    std::this_thread::sleep_for(300ms);
    const QImage edited = x_->grab(*settings);
    keep(edited, "e2e-settings-edited.png");
    EXPECT_NE(edited, before) << "the edits show in the window";

    const QRect cancel = bottom_button(edited, ACCENT2);
    ASSERT_FALSE(cancel.isEmpty());
    input_->click(*settings, cancel.center().x(), cancel.center().y());
    ASSERT_TRUE(wait_until([&] { return !x_->find_window_titled("Settings"); }, 5s)) << "Cancel closes the window";
    EXPECT_EQ(read_text(app.config_file()), file_before) << "Cancel writes nothing";

    // Closing saves the configuration: it is the one of the start, to the byte.
    EXPECT_EQ(app.close(*x_), std::optional<int>(0));
    EXPECT_EQ(read_text(app.config_file()), serialize_config(Config::from_json(config)));
}

TEST_F(SettingsE2e, ChoosingALoopbackEndpointRecordsWhatTheCardPlays) {
    if (!loopback_listed()) GTEST_SKIP() << "the loopback facility lists no endpoint here";
    const std::vector<std::string> endpoints = loopback_names();
    const auto rig_out = std::find(endpoints.begin(), endpoints.end(), "RigOut");
    if (rig_out == endpoints.end()) GTEST_SKIP() << "no loopback endpoint named RigOut";
    const int port = free_port(SOCK_STREAM);
    Json config = base_config(port);
    config["audio_device_name"] = "rig_mic";
    config["audio_device_index"] = *rig_info().mic;
    config["autostart"] = true;
    LaunchedApp app(home_.path(), display_, config);
    ASSERT_TRUE(app.wait_for_window(*x_)) << app.process().stderr_text();
    auto main = x_->find_window("Ritmora  v");
    ASSERT_TRUE(main);
    ASSERT_TRUE(wait_until([&] { return capture_sources() == std::vector<std::string>{"rig_mic"}; }, 10s));
    auto settings = open_settings(*main);
    ASSERT_TRUE(settings) << app.process().stderr_text();

    // The loopback entry is the last host API; its devices are the endpoints.
    std::vector<QRect> combos = bordered_boxes(x_->grab(*settings), 200, 4000);
    ASSERT_GE(combos.size(), 2u);
    const int apis = hostapi_choices(true);
    ASSERT_TRUE(pick(*settings, combos[0], apis - 1, apis));
    std::this_thread::sleep_for(200ms);
    combos = bordered_boxes(x_->grab(*settings), 200, 4000);
    ASSERT_GE(combos.size(), 2u);
    ASSERT_TRUE(pick(*settings, combos[1], static_cast<int>(rig_out - endpoints.begin()),
                     static_cast<int>(endpoints.size()), "e2e-settings-loopback-list.png"));
    std::this_thread::sleep_for(200ms);
    const QImage shot = x_->grab(*settings);
    keep(shot, "e2e-settings-loopback-chosen.png");
    const QRect save = bottom_button(shot, GREEN);
    input_->click(*settings, save.center().x(), save.center().y());
    ASSERT_TRUE(wait_until([&] { return !x_->find_window_titled("Settings"); }, 5s));

    Json saved = Json::parse(read_text(app.config_file()));
    EXPECT_EQ(saved["audio_loopback"], true);
    EXPECT_EQ(saved["audio_device_index"], -1);
    EXPECT_EQ(saved["audio_device_name"], "RigOut");
    EXPECT_EQ(saved["audio_hostapi_name"], audio::loopback_hostapi_name());
    EXPECT_TRUE(wait_until([&] { return capture_sources() == std::vector<std::string>{"rig_out.monitor"}; }, 10s))
        << "the session records the monitor of the chosen output";
    EXPECT_FALSE(x_->find_window_titled("Audio error")) << app.process().stderr_text();
    auto st = app.get_state();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["running"], true);
    EXPECT_EQ(app.close(*x_), std::optional<int>(0));

    // The next launch keeps the loopback choice through the start-up check and records it again.
    saved = Json::parse(read_text(app.config_file()));
    TempDir home2;
    LaunchedApp again(home2.path(), display_, saved);
    ASSERT_TRUE(again.wait_for_window(*x_)) << again.process().stderr_text();
    EXPECT_TRUE(wait_until([&] { return capture_sources() == std::vector<std::string>{"rig_out.monitor"}; }, 10s))
        << again.process().stderr_text();
    EXPECT_EQ(again.close(*x_), std::optional<int>(0));
    EXPECT_EQ(Json::parse(read_text(again.config_file()))["audio_device_name"], "RigOut");
}

}  // namespace
}  // namespace ritmora::test
