// The settings window over a recording controller: values shown and stored, Save and Cancel.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include "fake_host.h"
#include "settings/click_section.h"
#include "settings/general_section.h"
#include "settings/input_section.h"
#include "settings/override_section.h"
#include "settings/preset_editor.h"
#include "settings/settings_style.h"
#include "settings/settings_window.h"
#include "settings/targets_section.h"
#include "settings/web_section.h"

namespace ritmora {
namespace {

using test::FakeHost;

// Decodes a literal as UTF-8, so texts are compared QString to QString.
QString q(const char* s) { return QString::fromUtf8(s); }

// A small Linux-like card with two input host APIs.
void two_api_card(test::FakeCatalog& c) {
    // The second argument of `device` is the number given to `api`; the last two are input and
    // output channel counts. So `rig_mic` (2, 0) can only be an input and `rig_out` (0, 2) only an
    // output. The order of the calls matters as well, because a device's index is its place in
    // that order.
    c.api(0, "ALSA").api(1, "JACK Audio Connection Kit");
    c.device("pulse", 0, 32, 32);
    c.device("rig_mic", 0, 2, 0);
    c.device("default", 0, 32, 32);
    c.device("rig_out", 0, 0, 2);
    c.device("system", 1, 4, 4);
}

// A window over `host`, deleted when the test ends unless it closed itself.
struct Open {
    // Becomes null by itself once the window is destroyed, so a test can read `w.w` to learn
    // whether the window is still there.
    QPointer<SettingsWindow> w;
    // The window keeps working with `host`, so a test declares the host first; locals are
    // destroyed in reverse order and the window goes before it.
    explicit Open(FakeHost& host, const std::map<std::string, bool>& tcp = {}) {
        w = new SettingsWindow(host, tcp, nullptr);
    }
    // Deleting a null pointer does nothing, which covers a window that has already deleted itself.
    ~Open() { delete w.data(); }
    SettingsWindow* operator->() const { return w.data(); }
};

// Replaces the whole text in one step. `setText` emits textChanged but not textEdited, so whatever
// the window does in response has to hang on the former.
void type(QLineEdit* e, const char* text) { e->setText(q(text)); }

TEST(SettingsWindow, TitleModalityAndSectionOrder) {
    FakeHost host;
    Open w(host);
    EXPECT_EQ(w->windowTitle(), q("Settings"));
    EXPECT_EQ(w->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(w->isWindow());
    // The seven sections from top to bottom, then the buttons.
    w->show();
    // Positions are only meaningful once the layout has run, hence the wait before any geometry is
    // read.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.w.data()));
    std::vector<QWidget*> order{w->_general, w->_input, w->_click, w->_presets, w->_override, w->_web, w->_targets};
    // QRect's bottom is top + height - 1, so sections that touch still pass while an overlap of
    // one pixel fails. The tops and bottoms are comparable as long as the sections share a parent.
    for (std::size_t i = 1; i < order.size(); ++i)
        EXPECT_GT(order[i]->geometry().top(), order[i - 1]->geometry().bottom()) << i;
    EXPECT_GT(w->_btn_save->geometry().top(), w->_targets->geometry().bottom());
    EXPECT_LT(w->_btn_save->geometry().right(), w->_btn_cancel->geometry().left()) << "Save left of Cancel";
    // Not resizable: the window is held at its natural size.
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
    EXPECT_EQ(w->size(), w->sizeHint());
}

TEST(SettingsWindow, NumbersShownFromTheConfigurationAndStoredBackUntouched) {
    // One row is a round trip: `set` prepares the configuration before the window opens, `shown`
    // reads the widget, and `stored` reads the number after a Save without edits. Where the
    // display rounds, the rounded number is what gets stored: 0.125 becomes 12.5 percent, is shown
    // as 12 and comes back as 0.12, while 13.5 goes to the even 14.
    struct Row {
        const char* what;
        std::function<void(Config&)> set;
        std::function<QString(SettingsWindow&)> shown;
        const char* expect_shown;
        std::function<double(const Config&)> stored;
        double expect_stored;
    } rows[] = {
        {"auto-lock 0.125: a tie rounds to even", [](Config& c) { c.auto_lock_confidence = 0.125; },
         [](SettingsWindow& w) { return w._override->_auto_lock->text(); }, "12",
         [](const Config& c) { return double(c.auto_lock_confidence); }, 0.12},
        {"auto-lock 0.135", [](Config& c) { c.auto_lock_confidence = 0.135; },
         [](SettingsWindow& w) { return w._override->_auto_lock->text(); }, "14",
         [](const Config& c) { return double(c.auto_lock_confidence); }, 0.14},
        {"TAP guide 12.5", [](Config& c) { c.tap_guide_pct = 12.5; },
         [](SettingsWindow& w) { return w._override->_tap_guide->text(); }, "12",
         [](const Config& c) { return double(c.tap_guide_pct); }, 12.0},
        {"TAP guide 13.5", [](Config& c) { c.tap_guide_pct = 13.5; },
         [](SettingsWindow& w) { return w._override->_tap_guide->text(); }, "14",
         [](const Config& c) { return double(c.tap_guide_pct); }, 14.0},
        {"override 0 shows a fraction", [](Config& c) { c.multiplier_override_secs = Number::of_int(0); },
         [](SettingsWindow& w) { return w._override->_multiplier->text(); }, "0.0",
         [](const Config& c) { return double(c.multiplier_override_secs); }, 0.0},
        {"override 5", [](Config& c) { c.tap_override_secs = Number::of_int(5); },
         [](SettingsWindow& w) { return w._override->_tap->text(); }, "5.0",
         [](const Config& c) { return double(c.tap_override_secs); }, 5.0},
        {"override 2.25", [](Config& c) { c.lock_override_secs = 2.25; },
         [](SettingsWindow& w) { return w._override->_lock->text(); }, "2.25",
         [](const Config& c) { return double(c.lock_override_secs); }, 2.25},
        {"negative override kept as typed", [](Config& c) { c.lock_override_secs = -4.0; },
         [](SettingsWindow& w) { return w._override->_lock->text(); }, "-4.0",
         [](const Config& c) { return double(c.lock_override_secs); }, -4.0},
        {"click volume 0.125: a tie rounds to even", [](Config& c) { c.click_volume = 0.125; },
         [](SettingsWindow& w) { return QString::number(w._click->_volume->value()); }, "12",
         [](const Config& c) { return double(c.click_volume); }, 0.12},
        {"click volume percent label", [](Config& c) { c.click_volume = 0.8; },
         [](SettingsWindow& w) { return w._click->_percent->text(); }, "80%",
         [](const Config& c) { return double(c.click_volume); }, 0.8},
        {"web port", [](Config& c) { c.web_port = 8080; }, [](SettingsWindow& w) { return w._web->_port->text(); },
         "8080", [](const Config& c) { return double(c.web_port); }, 8080},
        {"buffer size not among the choices", [](Config& c) { c.buffer_size = 300; },
         [](SettingsWindow& w) { return w._input->_buffer->currentText(); }, "300",
         [](const Config& c) { return double(c.buffer_size); }, 300},
        {"smoothing not among the choices", [](Config& c) { c.smoothing = 7; },
         [](SettingsWindow& w) { return w._input->_smoothing->currentText(); }, "7",
         [](const Config& c) { return double(c.smoothing); }, 7},
        {"buffer size 1024", [](Config& c) { c.buffer_size = 1024; },
         [](SettingsWindow& w) { return w._input->_buffer->currentText(); }, "1024",
         [](const Config& c) { return double(c.buffer_size); }, 1024},
    };
    for (const Row& r : rows) {
        FakeHost host;
        // Must come before the window is built, since the widgets are filled from the
        // configuration at that moment.
        r.set(host.config);
        Open w(host);
        EXPECT_EQ(r.shown(*w.w), q(r.expect_shown)) << r.what;
        w->_save();
        // An assertion rather than an expectation, because `saved[0]` is read below; a failure
        // here ends the whole test, not just this row.
        ASSERT_EQ(host.saved.size(), 1u) << r.what;
        EXPECT_DOUBLE_EQ(r.stored(host.config), r.expect_stored) << r.what;
        // The live configuration and the copy handed to the file are checked separately, so
        // neither can be updated without the other.
        EXPECT_DOUBLE_EQ(r.stored(host.saved[0]), r.expect_stored) << r.what;
    }
}

TEST(SettingsWindow, TypedOverrideTextsAndTheirStoredNumbers) {
    // The number of the enumerator is what a failure message prints, so 3 means the auto-lock
    // entry.
    enum Field { MULT, TAP, LOCK, AUTO, GUIDE };
    struct Case {
        Field field;
        const char* text;
        // The expected number is in the configuration's unit, not the entry's. Auto-lock is typed
        // in percent and divided by 100, so "12.5" gives 0.125: typed fractions are kept, unlike
        // the rounding applied when a value is shown. Blank text means 0 for the overrides and
        // auto-lock but 10 for the TAP guide.
        std::optional<double> stored;  // none: the window stays open with the entry marked
    } cases[] = {
        {MULT, "", 0.0},   {MULT, "   ", 0.0},  {MULT, " 2.5 ", 2.5},  {MULT, "1e1", 10.0}, {MULT, "-3", -3.0},
        {MULT, "abc", {}}, {MULT, "1,5", {}},   {MULT, "inf", {}},     {TAP, "", 0.0},      {TAP, "0.0", 0.0},
        {TAP, "+.5", 0.5}, {TAP, "5s", {}},     {LOCK, "", 0.0},       {LOCK, "30", 30.0},  {LOCK, "1e999", {}},
        {AUTO, "", 0.0},   {AUTO, "50", 0.5},   {AUTO, "12.5", 0.125}, {AUTO, "2E1", 0.2},  {AUTO, "x", {}},
        {GUIDE, "", 10.0}, {GUIDE, "15", 15.0}, {GUIDE, "0", 0.0},     {GUIDE, "-5", -5.0}, {GUIDE, "ten", {}},
    };
    for (const Case& k : cases) {
        FakeHost host;
        // With 20 in place, a blank entry that merely left the old value alone would be told apart
        // from one that stores 10.
        host.config.tap_guide_pct = 20.0;  // not the empty entry's value
        // Copied before the window exists, so the comparison below also catches a change made
        // while opening.
        const Config before = host.config;
        Open w(host);
        OverrideSection& o = *w->_override;
        // The last branch stands for GUIDE; a new enumerator needs its own branch here and in the
        // matching chain that reads the stored number.
        QLineEdit* e = k.field == MULT   ? o._multiplier
                       : k.field == TAP  ? o._tap
                       : k.field == LOCK ? o._lock
                       : k.field == AUTO ? o._auto_lock
                                         : o._tap_guide;
        type(e, k.text);
        w->_save();
        const std::string what = std::to_string(k.field) + " '" + k.text + "'";
        if (!k.stored) {
            EXPECT_TRUE(w.w) << what << ": the window stays open";
            EXPECT_TRUE(settings_style::has_problem(e)) << what;
            EXPECT_TRUE(host.saved.empty()) << what;
            // A refused entry is noticed before the host is asked for anything: no write, no stop
            // and no change notice.
            EXPECT_TRUE(host.calls.empty()) << what;
            EXPECT_EQ(host.config, before) << what << ": nothing reaches the configuration";
            EXPECT_FALSE(w->problem_text().isEmpty()) << what;
            // Typing again clears the mark; a number then saves.
            type(e, "1");
            // The mark goes away on the text change itself, without waiting for another Save.
            EXPECT_FALSE(settings_style::has_problem(e)) << what;
            w->_save();
            EXPECT_EQ(host.saved.size(), 1u) << what;
            // Skips the checks below, which dereference `k.stored` and would be undefined for a
            // case without a number.
            continue;
        }
        ASSERT_EQ(host.saved.size(), 1u) << what;
        const Config& c = host.config;
        const double got = k.field == MULT   ? c.multiplier_override_secs
                           : k.field == TAP  ? c.tap_override_secs
                           : k.field == LOCK ? c.lock_override_secs
                           : k.field == AUTO ? c.auto_lock_confidence
                                             : c.tap_guide_pct;
        EXPECT_DOUBLE_EQ(got, *k.stored) << what;
    }
}

// The port is read as a whole number with optional sign and surrounding spaces. Text that is not
// one, such as "80.5" or "8e3", falls back to 5000 in both the address and the configuration.
// There is no range check: 70000 and -1 pass through as typed.
TEST(SettingsWindow, PortTextsAddressAndStoredPort) {
    struct Case {
        const char* text;
        const char* url;
        std::int64_t stored;
    } cases[] = {
        {"5000", "http://localhost:5000", 5000},   {"8081", "http://localhost:8081", 8081},
        {" 8082 ", "http://localhost:8082", 8082}, {"", "http://localhost:5000", 5000},
        {"abc", "http://localhost:5000", 5000},    {"80.5", "http://localhost:5000", 5000},
        {"8e3", "http://localhost:5000", 5000},    {"70000", "http://localhost:70000", 70000},
        {"-1", "http://localhost:-1", -1},         {"+81", "http://localhost:81", 81},
    };
    for (const Case& k : cases) {
        FakeHost host;
        Open w(host);
        type(w->_web->_port, k.text);
        // The address follows the entry while it is being typed, before any Save.
        EXPECT_EQ(w->_web->_url->text(), q(k.url)) << k.text;
        // The click has to hand the host the address just shown, not the one from the stored port.
        QTest::mouseClick(w->_web->_url, Qt::LeftButton);
        ASSERT_EQ(host.opened.size(), 1u) << k.text;
        EXPECT_EQ(host.opened[0], q(k.url)) << k.text;
        w->_save();
        EXPECT_EQ(host.config.web_port, k.stored) << k.text;
    }
}

TEST(SettingsWindow, FlagsPassBothWays) {
    FakeHost host;
    // A reference to the live configuration, so the checks after Save read what the window wrote.
    Config& c = host.config;
    c.autostart = true;
    c.mini_always_on_top = true;
    c.show_vu_meter = false;
    c.show_algo_monitor = false;
    c.show_targets = false;
    c.metro_hold_on_nobeat = true;
    c.web_enabled = false;
    Open w(host);
    GeneralSection& g = *w->_general;
    EXPECT_TRUE(g._autostart->isChecked());
    EXPECT_TRUE(g._mini_on_top->isChecked());
    EXPECT_FALSE(g._vu->isChecked());
    // The beat and metronome flags were not set above, so these two checks rest on the defaults
    // being on.
    EXPECT_TRUE(g._beat->isChecked());
    EXPECT_FALSE(g._algo->isChecked());
    EXPECT_TRUE(g._metronome->isChecked());
    EXPECT_FALSE(g._targets->isChecked());
    EXPECT_TRUE(w->_override->_hold->isChecked());
    EXPECT_FALSE(w->_web->_enabled->isChecked());
    g._autostart->setChecked(false);
    g._click_icon->setChecked(false);
    g._vu->setChecked(true);
    w->_override->_hold->setChecked(false);
    w->_web->_enabled->setChecked(true);
    w->_save();
    EXPECT_FALSE(c.autostart);
    EXPECT_FALSE(c.show_click_icon);
    EXPECT_TRUE(c.show_vu_meter);
    EXPECT_FALSE(c.metro_hold_on_nobeat);
    EXPECT_TRUE(c.web_enabled);
    // A flag that was on and not touched has to survive the Save of the others.
    EXPECT_TRUE(c.mini_always_on_top);
}

TEST(SettingsWindow, SaveStopsAndRestartsARunningSessionOnce) {
    for (bool listening : {true, false}) {
        FakeHost host;
        host.listening = listening;
        Open w(host);
        w->_input->_buffer->setCurrentText(q("1024"));
        w->_save();
        // Writing comes before stopping, so a failed write can leave a running session alone. The
        // change notice falls between stop and start, so the session starts again with the new
        // values already in place.
        const std::vector<std::string> expect = listening ? std::vector<std::string>{"save", "stop", "changed", "start"}
                                                          : std::vector<std::string>{"save", "changed"};
        EXPECT_EQ(host.calls, expect) << listening;
        EXPECT_EQ(host.saved.at(0).buffer_size, 1024) << "the file gets the new values";
        EXPECT_EQ(host.listening, listening);
        // A deferred delete is not carried out until its event is delivered. No event loop runs
        // here, so the test delivers it by hand; without this the pointer would still be set.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(w.w) << "Save closes the window";
    }
}

TEST(SettingsWindow, AFileThatCannotBeWrittenKeepsTheWindowOpenAndTheConfiguration) {
    FakeHost host;
    host.listening = true;
    host.save_fails = true;
    const Config before = host.config;
    Open w(host);
    w->_general->_autostart->setChecked(true);
    w->_save();
    // The session is running, yet no stop follows the failed write.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"save"}));
    EXPECT_EQ(host.config, before);
    EXPECT_TRUE(w->problem_text().contains(q("disk full")));
    // Flushes pending deletes first, so a window that had wrongly scheduled its own end would be
    // gone by the next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(w.w);
    host.save_fails = false;
    // The second attempt works from the same widgets: the tick set before the failure is still
    // there and now reaches the configuration.
    w->_save();
    EXPECT_TRUE(host.config.autostart);
}

// A configuration unlike the defaults in every section, with a value of the wrong type.
Config busy_config() {
    // Several values would not survive being written back from the widgets: a volume of 0.125 and
    // a TAP guide of 12.5 are shown rounded, and "yes" is no boolean. A Cancel that stored the
    // shown values instead of a snapshot would therefore be caught.
    Config c = Config::from_json(Json::parse(R"({
        "audio_device_index": 1, "audio_device_name": "rig_mic", "audio_hostapi_name": "ALSA",
        "click_hostapi_name": "ALSA", "click_device_name": "rig_out", "click_volume": 0.125,
        "autostart": true, "buffer_size": 300, "smoothing": 8, "multiplier_override_secs": 4,
        "tap_override_secs": 2.5, "tap_guide_pct": 12.5, "lock_override_secs": 0,
        "auto_lock_confidence": 0.125, "metro_hold_on_nobeat": true, "preset": "Latin",
        "targets": [{"name": "desk", "ip": "10.0.0.2", "port": 9000, "protocol": "tcp"}],
        "web_enabled": false, "web_port": 5050, "mini_always_on_top": true, "show_vu_meter": false,
        "show_presets": false, "show_targets": "yes"})"));
    return c;
}

// Changes every field the window shows.
void edit_everything(SettingsWindow& w) {
    for (QCheckBox* b : w.findChildren<QCheckBox*>()) b->toggle();
    // Moves each list on by one and wraps at the end. The count test skips lists with a single
    // entry, and also keeps an empty one from causing a remainder by zero.
    for (QComboBox* box : w.findChildren<QComboBox*>())
        if (box->count() > 1) box->setCurrentIndex((box->currentIndex() + 1) % box->count());
    w._input->_api->setCurrentIndex(1);
    // Called directly because `setCurrentIndex` from code does not emit `activated`, the signal
    // QComboBox keeps for a user's own pick.
    w._input->_on_hostapi_selected();
    w._click->_volume->setValue(99);
    // Appending a digit changes the text whatever it was: port "5050" becomes "50507".
    for (QLineEdit* e : w.findChildren<QLineEdit*>()) e->setText(e->text() + q("7"));
}

TEST(SettingsWindow, CancelAfterEditsInEverySectionPutsBackTheConfigurationByteForByte) {
    enum How { CANCEL_BUTTON, CLOSE_BUTTON, SAVE_REFUSED_THEN_CANCEL };
    for (How how : {CANCEL_BUTTON, CLOSE_BUTTON, SAVE_REFUSED_THEN_CANCEL}) {
        FakeHost host;
        two_api_card(host.catalog);
        host.config = busy_config();
        host.listening = true;
        const Config before = host.config;
        // The text is taken next to the copy because equal objects alone would not prove equal
        // output.
        const std::string file_before = serialize_config(before);
        Open w(host);
        edit_everything(*w.w);
        // Something else changes the live configuration while the window is open (web remote).
        host.config.preset = "Techno / D&B";
        // Cancel restores the whole configuration as it was on opening, so these outside changes
        // are undone too, although no widget produced them.
        host.config.min_bpm = 125.0;
        // A refused Save must leave nothing behind that the later Cancel fails to undo, not even a
        // recorded call.
        if (how == SAVE_REFUSED_THEN_CANCEL) {
            type(w->_override->_multiplier, "soon");
            w->_save();
            ASSERT_TRUE(w.w);
        }
        if (how == CLOSE_BUTTON)
            w->close();
        else if (w.w)
            w->_btn_cancel->click();
        EXPECT_EQ(host.config, before) << how;
        EXPECT_EQ(serialize_config(host.config), file_before) << how;
        // The record of wrongly typed values is compared on its own, since "yes" has to come back
        // as it was.
        EXPECT_EQ(host.config.invalid, before.invalid) << how;
        EXPECT_TRUE(host.saved.empty()) << how;
        EXPECT_EQ(host.calls, (std::vector<std::string>{"changed"})) << how << ": no stop, no start";
        EXPECT_TRUE(host.listening);
        // The snapshot is a copy: the window's own record is untouched by later changes.
        host.config.targets.push_back(Json::object());
        // The window may still exist here, as no deferred delete has been delivered. The live list
        // now holds two targets while its own copy must still hold one.
        if (w.w) {
            EXPECT_EQ(w->original_cfg().targets.size(), 1u);
        }
    }
}

TEST(SettingsWindow, SaveReplacesAValueOfTheWrongTypeWithTheShownOne) {
    FakeHost host;
    host.config = busy_config();
    ASSERT_TRUE(host.config.type_error("show_targets"));
    Open w(host);
    EXPECT_TRUE(w->_general->_targets->isChecked()) << "the field's default is shown";
    // Writing the checkbox's value gives the field a proper boolean, which also clears its type
    // error.
    w->_save();
    EXPECT_FALSE(host.config.type_error("show_targets"));
    EXPECT_TRUE(host.config.show_targets);
}

TEST(SettingsWindow, AudioInputChoices) {
    const std::string LB = audio::loopback_hostapi_name();
    // Single host API: the selector is hidden, its name is still stored.
    {
        FakeHost host;
        // Added in the order zeta, Alpha, out, so Alpha has index 1 although it comes first in the
        // sorted list. The stored index is the catalog's, not the row. "out" has no input channels
        // and is not offered as an input.
        host.catalog.api(0, "ALSA").device("zeta", 0, 1, 0).device("Alpha", 0, 2, 2).device("out", 0, 0, 2);
        host.config.audio_device_name = "gone";
        Open w(host);
        EXPECT_TRUE(w->_input->_api->isHidden());
        EXPECT_TRUE(w->_input->_api_label->isHidden());
        ASSERT_EQ(w->_input->_device->count(), 2);
        EXPECT_EQ(w->_input->_device->itemText(0), q("Alpha, 2"));
        EXPECT_EQ(w->_input->_device->itemText(1), q("zeta, 1"));
        EXPECT_EQ(w->_input->_channels->text(), q("2")) << "a missing device: the first of the sorted list";
        w->_save();
        EXPECT_EQ(host.config.audio_hostapi_name, "ALSA");
        EXPECT_EQ(host.config.audio_device_name, "Alpha");
        EXPECT_EQ(host.config.audio_device_index, 1);
        EXPECT_FALSE(host.config.audio_loopback);
        EXPECT_EQ(host.config.click_device_name, "Alpha") << "no click device chosen yet: the first output device";
        EXPECT_EQ(host.config.click_hostapi_name, "ALSA");
    }
    // No device at all: empty lists and channel display; Save leaves the device fields alone.
    {
        FakeHost host;
        // Deliberately stale values: with nothing to choose from, Save must not overwrite them
        // with blanks.
        host.config.audio_device_index = 4;
        host.config.audio_device_name = "old";
        host.config.audio_hostapi_name = "MME";
        host.config.click_device_name = "old out";
        Open w(host);
        EXPECT_EQ(w->_input->_device->count(), 0);
        EXPECT_EQ(w->_input->_channels->text(), QString());
        EXPECT_EQ(w->_input->_device->currentText(), QString());
        w->_save();
        EXPECT_EQ(host.config.audio_device_index, 4);
        EXPECT_EQ(host.config.audio_device_name, "old");
        EXPECT_EQ(host.config.audio_hostapi_name, "MME");
        EXPECT_FALSE(host.config.audio_loopback);
        EXPECT_EQ(host.config.click_device_name, "old out");
    }
    // Two host APIs and loopback endpoints: the stored choice is shown; picking another API
    // refills the devices; choosing an endpoint stores the loopback form.
    {
        FakeHost host;
        two_api_card(host.catalog);
        // Only the endpoint flagged true is offered, so "Mic" is missing from the list below.
        host.catalog.loopback("Monitor of Speakers", true, 2).loopback("Mic", false, 1);
        host.config.audio_hostapi_name = "JACK Audio Connection Kit";
        host.config.audio_device_name = "system";
        Open w(host);
        AudioInputSection& in = *w->_input;
        EXPECT_FALSE(in._api->isHidden());
        // Two host APIs plus the loopback entry, which comes last.
        ASSERT_EQ(in._api->count(), 3);
        EXPECT_EQ(in._api->itemText(2), QString::fromStdString(LB));
        EXPECT_EQ(in._api->currentText(), q("JACK Audio Connection Kit"));
        EXPECT_EQ(in._device->currentText(), q("system, 4"));
        EXPECT_EQ(in._channels->text(), q("4"));
        in._api->setCurrentIndex(2);
        in._on_hostapi_selected();
        ASSERT_EQ(in._device->count(), 1);
        EXPECT_EQ(in._device->itemText(0), q("Monitor of Speakers, 2"));
        w->_save();
        EXPECT_TRUE(host.config.audio_loopback);
        // A loopback endpoint has no index among the ordinary devices, so -1 is stored and the
        // name identifies it.
        EXPECT_EQ(host.config.audio_device_index, -1);
        EXPECT_EQ(host.config.audio_device_name, "Monitor of Speakers");
        EXPECT_EQ(host.config.audio_hostapi_name, LB);
    }
    // A stored loopback choice reopens on the loopback entry; an empty API name shows the first API.
    for (bool loopback : {true, false}) {
        FakeHost host;
        two_api_card(host.catalog);
        host.catalog.loopback("Monitor of Speakers", true, 2);
        // The flag alone selects the loopback entry here, since the API name is left at its
        // default in both passes.
        host.config.audio_loopback = loopback;
        host.config.audio_device_name = loopback ? "Monitor of Speakers" : "rig_mic";
        Open w(host);
        EXPECT_EQ(w->_input->_api->currentText(), loopback ? QString::fromStdString(LB) : q("ALSA"));
        EXPECT_EQ(w->_input->_device->currentText(), loopback ? q("Monitor of Speakers, 2") : q("rig_mic, 2"));
    }
    // The click side: stored API and device, choices are bare names.
    {
        FakeHost host;
        two_api_card(host.catalog);
        host.config.click_hostapi_name = "JACK Audio Connection Kit";
        host.config.click_device_name = "system";
        Open w(host);
        EXPECT_EQ(w->_click->_api->currentText(), q("JACK Audio Connection Kit"));
        EXPECT_EQ(w->_click->_device->currentText(), q("system"));
        w->_click->_api->setCurrentIndex(0);
        w->_click->_on_click_hostapi_selected();
        // Three of the four ALSA devices have outputs; `rig_mic` drops out, and sorting puts
        // "default" before "pulse" and "rig_out".
        EXPECT_EQ(w->_click->_device->itemText(0), q("default"));
        EXPECT_EQ(w->_click->_device->count(), 3);
        w->_save();
        EXPECT_EQ(host.config.click_hostapi_name, "ALSA");
        EXPECT_EQ(host.config.click_device_name, "default");
    }
}

TEST(SettingsWindow, EnumeratesTheSoundCardOnceWhenItOpens) {
    FakeHost host;
    two_api_card(host.catalog);
    Open w(host);
    // The input and click sections both list devices, so they have to share one snapshot instead
    // of each taking its own.
    EXPECT_EQ(host.catalog.snapshots, 1);
}

}  // namespace
}  // namespace ritmora
