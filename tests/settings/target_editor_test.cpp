// The target rows, the target dialog and the OSC Targets section, driven through their widgets;
// what OK and Save write is checked against what the sender reads from it.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "form_test_util.h"
#include "osc/osc_sender.h"
#include "osc/osc_target.h"
#include "settings/targets_section.h"
#include "theme/theme.h"
#include "widgets/form_style.h"
#include "widgets/target_edit_dialog.h"
#include "widgets/target_list_row.h"

namespace ritmora {
namespace {

using test::child;

// The colours a row's dot is checked against: GREEN after a status of true, ACCENT after false,
// FG_DIM before a status has come in or once the row has been edited.
const QColor FG_DIM{theme::FG_DIM};
const QColor GREEN{theme::GREEN};
const QColor ACCENT{theme::ACCENT};

constexpr std::array<const char*, 5> PATH_KEYS{"bpm_path", "beat_path", "bar_path", "conf_path", "resync_path"};
// The order is part of the tests: bit k of a flag mask stands for FLAG_KEYS[k], and the list of
// OscKind values checked against the sender's plan has to run in the same order.
constexpr std::array<const char*, 5> FLAG_KEYS{"send_bpm", "send_beat", "send_bar", "send_conf", "send_resync"};

// The dialog's widgets by the record key they edit.
struct Form {
    // Not owned: the dialog belongs to its parent widget, so a Form must not be used once that
    // parent is gone.
    TargetEditDialog* d;
    explicit Form(TargetEditDialog* dialog) : d(dialog) {}
    QLineEdit* entry(const char* key) const { return child<QLineEdit>(d, key); }
    QCheckBox* box(const char* key) const { return child<QCheckBox>(d, key); }
    QComboBox* protocol() const { return child<QComboBox>(d, "protocol"); }
    QString text(const char* key) const { return entry(key)->text(); }
    void type(const char* key, const QString& t) const { test::type_into(entry(key), t); }
    // Clicks only when the box differs from the wanted state, so calling it twice changes nothing.
    // Going through a click also lets the dialog react, as it does when bpm_normalize enables the
    // min and max fields.
    void set(const char* key, bool on) const {
        if (box(key)->isChecked() != on) test::click(box(key));
    }
    void choose(const QString& protocol_text) const {
        QComboBox* cb = protocol();
        const int i = cb->findText(protocol_text);
        // A failed ASSERT leaves this function only, not the test that called it. The test is
        // marked failed but runs on with the protocol that was selected before.
        ASSERT_GE(i, 0);
        cb->setCurrentIndex(i);
    }
    void ok() const { test::click(child<QPushButton>(d, "ok")); }
    void cancel() const { test::click(child<QPushButton>(d, "cancel")); }
};

// A dialog shown on a record, as the opener shows it.
struct OpenDialog {
    // Declared first because the dialog is built with its address, and form is then built from the
    // dialog. As the dialog's parent it also deletes the dialog, which is why there is no delete
    // here.
    QWidget owner;
    TargetEditDialog* dialog;
    Form form;
    // The record is taken by reference and OK writes into it, so it has to outlive this object;
    // the tests declare it first. The dialog is opened with show(), which returns at once and
    // leaves the test free to drive the widgets.
    explicit OpenDialog(Json& record) : dialog(new TargetEditDialog(&owner, record)), form(dialog) {
        owner.show();
        dialog->show();
        test::settle();
    }
};

TEST(TargetDialog, ShowsTheDefaultsOfEveryMissingField) {
    // An empty record and the full default record must look the same in the dialog. This ties the
    // dialog's own fallbacks to default_osc_target(): changing a default in one place alone fails
    // here.
    for (const Json& start : {Json::object(), default_osc_target()}) {
        SCOPED_TRACE(start.dump());
        Json record = start;
        OpenDialog o(record);
        const Form& f = o.form;
        EXPECT_EQ(f.text("name"), "");
        EXPECT_EQ(f.protocol()->currentText(), "udp");
        EXPECT_EQ(f.protocol()->count(), 2);
        EXPECT_EQ(f.text("ip"), "127.0.0.1");
        EXPECT_EQ(f.text("port"), "8000");
        EXPECT_EQ(f.text("bpm_path"), "/bpm");
        EXPECT_EQ(f.text("beat_path"), "/beat");
        EXPECT_EQ(f.text("bar_path"), "/beat/bar");
        EXPECT_EQ(f.text("conf_path"), "/ritmora/confidence");
        EXPECT_EQ(f.text("resync_path"), "/resync");
        for (const char* k : {"send_bpm", "send_beat", "send_bar", "send_resync"})
            EXPECT_TRUE(f.box(k)->isChecked()) << k;
        // Confidence is the one send flag that is off by default, so it is left out of the loop
        // above.
        EXPECT_FALSE(f.box("send_conf")->isChecked());
        EXPECT_FALSE(f.box("bpm_normalize")->isChecked());
        EXPECT_EQ(f.text("bpm_norm_min"), "20.0");
        EXPECT_EQ(f.text("bpm_norm_max"), "500.0");
        EXPECT_FALSE(f.entry("bpm_norm_min")->isEnabled());
        EXPECT_FALSE(f.entry("bpm_norm_max")->isEnabled());
        EXPECT_EQ(o.dialog->windowTitle(), "Target — New Target");
        EXPECT_TRUE(o.dialog->isModal());
        EXPECT_EQ(o.dialog->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(o.dialog->parentWidget(), &o.owner);
        EXPECT_EQ(record, start);  // showing changes nothing
    }
}

TEST(TargetDialog, OkOnAnEmptyRecordWritesEveryFieldInOrder) {
    // A key the dialog knows nothing about. It has to survive OK and keep its place at the front,
    // with the dialog's fields appended after it.
    Json record = Json::object({{"custom", 7}});
    OpenDialog o(record);
    o.form.ok();
    EXPECT_TRUE(o.dialog->confirmed);
    EXPECT_FALSE(o.dialog->isVisible());
    std::vector<std::string> keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"custom", "name", "protocol", "ip", "port", "bpm_path", "beat_path",
                                              "bar_path", "conf_path", "resync_path", "send_bpm", "send_beat",
                                              "send_bar", "send_conf", "send_resync", "bpm_normalize", "bpm_norm_min",
                                              "bpm_norm_max", "beat_offset_ms"}));
    Json expected = default_osc_target();
    expected.erase("enabled");  // not a field of the dialog
    expected["custom"] = 7;
    // Indexing the record with a missing key would insert a null. "enabled" therefore has to be
    // erased from expected before this loop, or the loop itself would add it and defeat the check
    // that follows.
    for (auto it = expected.begin(); it != expected.end(); ++it) EXPECT_EQ(record[it.key()], it.value()) << it.key();
    EXPECT_FALSE(record.contains("enabled"));
    // Json compares numbers by value, so 8000 and 8000.0 are equal and the loop above cannot tell
    // them apart. The stored types are checked separately because they decide how the file is
    // written.
    EXPECT_TRUE(record["port"].is_number_integer());
    EXPECT_TRUE(record["bpm_norm_min"].is_number_float());
    EXPECT_TRUE(record["beat_offset_ms"].is_number_integer()) << "a whole offset is written as it is shown";
}

TEST(TargetDialog, TitleNamesTheTarget) {
    // The title uses the trimmed name, and a name of nothing but spaces counts as no name. The row
    // is different: it shows such a name as it stands.
    const std::vector<std::pair<Json, QString>> cases{
        {Json::object(), "Target — New Target"},
        {Json{{"name", ""}}, "Target — New Target"},
        {Json{{"name", "   "}}, "Target — New Target"},
        {Json{{"name", "  Desk A "}}, "Target — Desk A"},
    };
    for (const auto& [start, title] : cases) {
        Json record = start;
        OpenDialog o(record);
        EXPECT_EQ(o.dialog->windowTitle(), title) << start.dump();
    }
}

TEST(TargetDialog, EveryCombinationOfProtocolAndFlags) {
    // 2 protocols x 2^5 send flags x normalisation on or off.
    for (int combo = 0; combo < 2 * 32 * 2; ++combo) {
        // Bit 0 picks the protocol, bits 1 to 5 the send flags and bit 6 normalisation. Combo 69
        // is 64 + 4 + 1: tcp, flags (69 >> 1) & 31 = 2, so send_beat alone, and normalisation on.
        const bool tcp = combo & 1;
        const int flags = (combo >> 1) & 31;
        const bool normalize = combo & 64;
        SCOPED_TRACE(combo);
        Json record = default_osc_target();
        record["name"] = "Desk";
        // Set to the opposite of the default, so that a dialog writing its own "enabled" would be
        // noticed.
        record["enabled"] = false;
        OpenDialog o(record);
        const Form& f = o.form;
        f.choose(tcp ? "tcp" : "udp");
        for (int k = 0; k < 5; ++k) f.set(FLAG_KEYS[static_cast<std::size_t>(k)], flags & (1 << k));
        f.set("bpm_normalize", normalize);
        EXPECT_EQ(f.entry("bpm_norm_min")->isEnabled(), normalize);
        EXPECT_EQ(f.entry("bpm_norm_max")->isEnabled(), normalize);
        f.ok();
        ASSERT_TRUE(o.dialog->confirmed);
        EXPECT_EQ(record["protocol"], tcp ? "tcp" : "udp");
        for (int k = 0; k < 5; ++k) EXPECT_EQ(record[FLAG_KEYS[static_cast<std::size_t>(k)]], bool(flags & (1 << k)));
        EXPECT_EQ(record["bpm_normalize"], normalize);
        EXPECT_EQ(record["enabled"], false);  // not the dialog's
        // The sender reads exactly what was chosen.
        EXPECT_EQ(target_is_tcp(record), tcp);
        const TargetPlan plan = TargetPlan::from(record);
        // Same order as FLAG_KEYS, so that index k means the same message on both sides.
        const std::array<OscKind, 5> kinds{OscKind::bpm, OscKind::beat, OscKind::bar, OscKind::conf, OscKind::resync};
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(plan.wants(kinds[static_cast<std::size_t>(k)]), bool(flags & (1 << k)));
            // A path is expected for a message that is switched off as well: the flag decides
            // whether it is sent, not whether its prefix exists.
            EXPECT_FALSE(plan.prefix_of(kinds[static_cast<std::size_t>(k)]).empty());
        }
        EXPECT_EQ(plan.normalize, normalize);
        // With the default range of 20 to 500, 128 BPM becomes (128 - 20) / (500 - 20) = 108 / 480
        // = 0.225. Without normalisation the tempo passes through unchanged.
        EXPECT_EQ(*plan.bpm_value(128.0), normalize ? 0.225f : 128.0f);
        // And the row shows it.
        TargetListRow row(nullptr, record, {});
        EXPECT_EQ(row.badge_text(), tcp ? "TCP" : "UDP");
        EXPECT_EQ(row.dot_shown(), tcp);
        EXPECT_FALSE(row.enabled_checked());
    }
}

TEST(TargetDialog, PortTexts) {
    struct Case {
        const char* text;
        int stored;  // 0: refused
    };
    // Blank text means the default port. Surrounding spaces, a leading plus and leading zeros are
    // accepted, and the value must lie in 1 to 65535. Inner spaces, fractions, exponents, hex,
    // full-width digits and numbers too large for an int are refused rather than read in part.
    const std::vector<Case> cases{
        {"", 8000},
        {"   ", 8000},
        {"9000", 9000},
        {" 9001 ", 9001},
        {"+9002", 9002},
        {"1", 1},
        {"65535", 65535},
        {"0009", 9},
        {"0", 0},
        {"65536", 0},
        {"70000", 0},
        {"-1", 0},
        {"80a", 0},
        {"abc", 0},
        {"80.0", 0},
        {"8 000", 0},
        {"1e3", 0},
        {"0x1f90", 0},
        {"99999999999999999999", 0},
        {"９０００", 0},
        {"+", 0},
        {"-", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Json record = default_osc_target();
        // Differs from the default of 8000, so the blank cases prove that the default is written
        // and not that the old port was kept.
        record["port"] = 7000;
        const Json before = record;
        OpenDialog o(record);
        o.form.type("port", QString::fromUtf8(c.text));
        o.form.ok();
        if (c.stored) {
            EXPECT_TRUE(o.dialog->confirmed);
            EXPECT_EQ(record["port"], c.stored);
            EXPECT_EQ(target_port(record), c.stored);  // the sender takes it
            continue;
        }
        // Refused: the dialog stays open, shows why, and the record is untouched.
        EXPECT_FALSE(o.dialog->confirmed);
        EXPECT_TRUE(o.dialog->isVisible());
        EXPECT_EQ(record, before);
        EXPECT_EQ(o.dialog->problem_text(), QString::fromLatin1(TargetEditDialog::PORT_PROBLEM));
        EXPECT_TRUE(form::is_marked_refused(o.form.entry("port")));
        // Typing again clears the mark; a usable port is then taken.
        o.form.type("port", QStringLiteral("9100"));
        EXPECT_FALSE(form::is_marked_refused(o.form.entry("port")));
        EXPECT_EQ(o.dialog->problem_text(), "");
        o.form.ok();
        EXPECT_TRUE(o.dialog->confirmed);
        EXPECT_EQ(record["port"], 9100);
    }
}

TEST(TargetDialog, BeatOffsetTexts) {
    struct Case {
        const char* text;
        // Zero is a valid offset, so it cannot stand for "refused" the way it does for ports; an
        // empty optional does that here.
        std::optional<double> stored;  // nothing: refused
    };
    // Both ends of -250 to 250 are allowed and blank means 0. Unlike ports, offsets may have a
    // fraction or an exponent: "1e2" is 100. A unit after the number, as in "40ms", is refused.
    const std::vector<Case> cases{
        {"", 0.0},      {"-40", -40.0}, {" 30 ", 30.0}, {"12.5", 12.5}, {"-250", -250.0}, {"250", 250.0},
        {"1e2", 100.0}, {"251", {}},    {"-300", {}},   {"abc", {}},    {"40ms", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Json record = default_osc_target();
        const Json before = record;
        OpenDialog o(record);
        EXPECT_EQ(o.form.text("beat_offset_ms"), QStringLiteral("0"));
        o.form.type("beat_offset_ms", QString::fromUtf8(c.text));
        o.form.ok();
        if (c.stored) {
            EXPECT_TRUE(o.dialog->confirmed);
            // Read as a double because a whole offset is stored as an integer and one such as 12.5
            // as a float.
            EXPECT_EQ(record["beat_offset_ms"].get<double>(), *c.stored);
            // The record holds milliseconds and the plan seconds: 12.5 becomes 0.0125.
            EXPECT_DOUBLE_EQ(TargetPlan::from(record).beat_offset_s, *c.stored / 1000.0);  // the sender takes it
            continue;
        }
        EXPECT_FALSE(o.dialog->confirmed);
        EXPECT_EQ(record, before);
        EXPECT_EQ(o.dialog->problem_text(), QString::fromUtf8(TargetEditDialog::OFFSET_PROBLEM));
        EXPECT_TRUE(form::is_marked_refused(o.form.entry("beat_offset_ms")));
    }
}

TEST(TargetDialog, PortsStoredInTheFileAreShownAsTheyAre) {
    // A stored port is shown even if it could not be typed in: 70000 is out of range yet visible,
    // so the user can correct it. A string loses its quotes and 9000.0 its fraction. A null is
    // shown as such and does not fall back to 8000, as a missing port does.
    const std::vector<std::pair<Json, QString>> cases{
        {Json(9000), "9000"},   {Json(9000.0), "9000"},  {Json("9000"), "9000"},
        {Json(70000), "70000"}, {Json(nullptr), "null"},
    };
    for (const auto& [port, shown] : cases) {
        Json record = default_osc_target();
        record["port"] = port;
        OpenDialog o(record);
        EXPECT_EQ(o.form.text("port"), shown) << port.dump();
        TargetListRow row(nullptr, record, {});
        EXPECT_EQ(row.address_text(), "127.0.0.1:" + shown) << port.dump();
    }
}

TEST(TargetDialog, TextFieldsAndTheirFallBacks) {
    struct Case {
        const char* key;
        const char* typed;
        Json stored;
    };
    // Text is trimmed before it is stored. The BPM and beat paths may be left empty, while a blank
    // bar, confidence or resync path goes back to its default. A min or max that is no finite
    // number also falls back: "1e999" overflows and gives 500.
    const std::vector<Case> cases{
        {"name", "  Desk  ", "Desk"},
        {"ip", " 10.0.0.5 ", "10.0.0.5"},
        {"ip", "", ""},  // not validated
        {"ip", "not an address", "not an address"},
        {"bpm_path", "", ""},
        {"beat_path", "   ", ""},
        {"bar_path", "", "/beat/bar"},
        {"conf_path", " ", "/ritmora/confidence"},
        {"resync_path", "", "/resync"},
        {"bpm_path", " /tempo ", "/tempo"},
        {"bar_path", "/b", "/b"},
        {"bpm_norm_min", "abc", 20.0},
        {"bpm_norm_max", "", 500.0},
        {"bpm_norm_min", " 1e2 ", 100.0},
        {"bpm_norm_max", "120", 120.0},
        {"bpm_norm_min", "-40.5", -40.5},
        {"bpm_norm_max", "inf", 500.0},
        {"bpm_norm_max", "1e999", 500.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " <" + c.typed + ">");
        Json record = default_osc_target();
        OpenDialog o(record);
        // The min and max fields are disabled until normalisation is on, and some of the cases
        // type into them.
        o.form.set("bpm_normalize", true);
        o.form.type(c.key, QString::fromUtf8(c.typed));
        o.form.ok();
        EXPECT_EQ(record[c.key], c.stored);
        // Equality alone would accept an integer 100 for 100.0, so the number type is compared
        // too.
        EXPECT_EQ(record[c.key].is_number_float(), c.stored.is_number_float());
    }
}

TEST(TargetDialog, MinAndMaxAreStoredEvenEqualReversedOrDisabled) {
    // The dialog does not check that min is below max: an equal or reversed pair is stored just as
    // typed.
    const std::vector<std::array<const char*, 2>> cases{{"120", "120"}, {"200", "100"}, {"30", "300"}};
    for (const auto& [lo, hi] : cases) {
        Json record = default_osc_target();
        OpenDialog o(record);
        o.form.set("bpm_normalize", true);
        o.form.type("bpm_norm_min", QString::fromLatin1(lo));
        o.form.type("bpm_norm_max", QString::fromLatin1(hi));
        o.form.set("bpm_normalize", false);  // disabled again: still stored
        o.form.ok();
        EXPECT_EQ(record["bpm_norm_min"], std::stod(lo));
        EXPECT_EQ(record["bpm_norm_max"], std::stod(hi));
        EXPECT_EQ(record["bpm_normalize"], false);
    }
}

TEST(TargetDialog, CancelAndTheCloseButtonLeaveTheRecordByteForByte) {
    enum Way { cancel_button, close_button, escape_key };
    for (Way way : {cancel_button, close_button, escape_key}) {
        SCOPED_TRACE(way);
        // Chosen so that writing the fields back would show even with the same values: a flag
        // stored as 1, a whole number for the min, an unknown key, and several fields missing.
        Json record = Json::parse(R"({"name": "Desk", "ip": "10.0.0.9", "port": 9000, "protocol": "tcp",
                                      "send_conf": 1, "bpm_norm_min": 20, "extra": [1, 2]})");
        // Compared as text because Json equality would miss a 20 turned into 20.0.
        const std::string before = record.dump();
        OpenDialog o(record);
        const Form& f = o.form;
        f.type("name", QStringLiteral("Other"));
        f.choose("udp");
        f.type("ip", QStringLiteral("1.2.3.4"));
        f.type("port", QStringLiteral("1234"));
        for (const char* k : PATH_KEYS) f.type(k, QStringLiteral("/x"));
        // A plain click flips the box whatever its state, so each flag differs from what the
        // record gave.
        for (const char* k : FLAG_KEYS) test::click(f.box(k));
        test::click(f.box("bpm_normalize"));
        f.type("bpm_norm_min", QStringLiteral("1"));
        f.type("bpm_norm_max", QStringLiteral("2"));
        if (way == cancel_button) f.cancel();
        if (way == close_button) o.dialog->close();
        if (way == escape_key) QTest::keyClick(o.dialog, Qt::Key_Escape);
        EXPECT_FALSE(o.dialog->isVisible());
        EXPECT_FALSE(o.dialog->confirmed);
        EXPECT_EQ(record.dump(), before);
    }
}

TEST(TargetDialog, OddValuesFromAFileAreShownAndKeptUnlessChanged) {
    // Numbers serve as flags here, 0 for off and 1 for on, and a name that is a number is shown as
    // text. After OK that name is stored as the string "5".
    Json record = Json::parse(R"({"protocol": "TCP", "send_bpm": 0, "send_conf": 1, "bpm_norm_max": 400,
                                  "name": 5})");
    OpenDialog o(record);
    EXPECT_EQ(o.form.protocol()->currentText(), "TCP");
    EXPECT_FALSE(o.form.box("send_bpm")->isChecked());
    EXPECT_TRUE(o.form.box("send_conf")->isChecked());
    EXPECT_EQ(o.form.text("bpm_norm_max"), "400");
    EXPECT_EQ(o.form.text("name"), "5");
    o.form.ok();
    EXPECT_EQ(record["protocol"], "TCP");  // the sender still treats it as UDP
    EXPECT_EQ(record["bpm_norm_max"], 400.0);
    EXPECT_EQ(record["name"], "5");

    // A protocol that is not a string gets no entry of its own in the list, unlike "TCP" above,
    // which can be shown and kept.
    Json numbered = Json::parse(R"({"protocol": 7})");
    OpenDialog other(numbered);
    EXPECT_EQ(other.form.protocol()->currentText(), "udp");  // as the sender treats it
    EXPECT_EQ(other.form.protocol()->count(), 2);
}

TEST(TargetRow, ShowsTheRecord) {
    struct Case {
        Json record;
        const char* name;
        const char* address;
        const char* badge;
        bool dot;
        bool enabled;
    };
    // A missing or empty name gives a dash, but spaces are shown as they are. A missing ip stays
    // empty while a missing port shows 8000. The badge ignores case, whereas the dot needs exactly
    // "tcp". A missing "enabled" means on, and 0 means off.
    const std::vector<Case> cases{
        {default_osc_target(), "—", "127.0.0.1:8000", "UDP", false, true},
        {Json::object(), "—", ":8000", "UDP", false, true},
        {Json{{"name", "Desk"}, {"ip", "10.1.1.1"}}, "Desk", "10.1.1.1:8000", "UDP", false, true},
        {Json{{"name", ""}, {"port", 53000}, {"protocol", "tcp"}}, "—", ":53000", "TCP", true, true},
        {Json{{"name", "  "}, {"enabled", false}}, "  ", ":8000", "UDP", false, false},
        {Json{{"protocol", "TCP"}}, "—", ":8000", "TCP", false, true},  // sent as UDP: no dot
        {Json{{"protocol", 7}}, "—", ":8000", "UDP", false, true},
        {Json{{"enabled", 0}}, "—", ":8000", "UDP", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record.dump());
        TargetListRow row(nullptr, c.record, {});
        EXPECT_EQ(row.name_text(), c.name);
        EXPECT_EQ(row.address_text(), c.address);
        EXPECT_EQ(row.badge_text(), c.badge);
        EXPECT_EQ(row.dot_shown(), c.dot);
        // The colour is defined even when the dot is hidden, so this holds for UDP rows as well.
        EXPECT_EQ(row.dot_colour(), FG_DIM);
        EXPECT_EQ(row.enabled_checked(), c.enabled);
        // get_data is the record with the checkbox's flag, nothing else added.
        Json expected = c.record;
        // Adds the key where the record lacks it and turns a 0 into false, which is what the row
        // does with its checkbox.
        expected["enabled"] = c.enabled;
        EXPECT_EQ(row.get_data(), expected);
    }
}

TEST(TargetRow, RecordThatIsNoObjectIsKeptAsItIs) {
    // A number has no place for an "enabled" key, so get_data must return it without trying to add
    // the flag.
    TargetListRow row(nullptr, Json(5), {});
    EXPECT_EQ(row.name_text(), "—");
    EXPECT_EQ(row.get_data(), Json(5));
}

// Opens the row's dialog with its edit button and runs `drive` on it.
void edit_row(TargetListRow& row, const std::function<void(const Form&)>& drive) {
    test::with_modal<TargetEditDialog>([&] { test::click(row.findChildren<QPushButton*>().front()); },
                                       [&](TargetEditDialog* d) { drive(Form(d)); });
}

TEST(TargetRow, EditingRedrawsTheRowWhateverTheOutcome) {
    QWidget window;
    // Created with new because the window owns it and deletes it.
    auto* row = new TargetListRow(&window, Json{{"name", "Desk"}, {"protocol", "udp"}}, {});
    window.show();
    test::settle();

    edit_row(*row, [](const Form& f) {
        f.choose("tcp");
        f.ok();
    });
    EXPECT_EQ(row->badge_text(), "TCP");
    EXPECT_TRUE(row->dot_shown());
    EXPECT_EQ(row->dot_colour(), FG_DIM);

    // Turns the dot green first; otherwise the reset after the cancelled edit could not be told
    // from a dot that was never set.
    row->set_connected(true);
    EXPECT_EQ(row->dot_colour(), GREEN);
    edit_row(*row, [](const Form& f) {
        f.type("name", QStringLiteral("Changed"));
        f.cancel();
    });
    EXPECT_EQ(row->name_text(), "Desk");   // the record is unchanged
    EXPECT_EQ(row->dot_colour(), FG_DIM);  // but the dot starts over

    row->set_connected(false);
    EXPECT_EQ(row->dot_colour(), ACCENT);
    edit_row(*row, [](const Form& f) {
        f.choose("udp");
        f.ok();
    });
    EXPECT_EQ(row->badge_text(), "UDP");
    EXPECT_FALSE(row->dot_shown());
}

TEST(TargetRow, EditingKeepsTheEnabledCheckbox) {
    QWidget window;
    auto* row = new TargetListRow(&window, default_osc_target(), {});
    window.show();
    test::settle();
    // The record still says enabled at this point. The edit below must carry the checkbox's state
    // along, or the redraw after OK would switch the target back on.
    test::click(row->findChild<QCheckBox*>());  // off
    edit_row(*row, [](const Form& f) {
        f.type("port", QStringLiteral("9001"));
        f.ok();
    });
    EXPECT_FALSE(row->enabled_checked());
    EXPECT_EQ(row->get_data()["enabled"], false);
    EXPECT_EQ(row->get_data()["port"], 9001);
    EXPECT_FALSE(target_enabled(row->get_data()));
}

TEST(TargetRow, TheDialogBelongsToTheRowsWindow) {
    QWidget window;
    auto* row = new TargetListRow(&window, default_osc_target(), {});
    window.show();
    test::settle();
    edit_row(*row, [&](const Form& f) {
        EXPECT_EQ(f.d->parentWidget(), &window);
        // Checked while the dialog is open, since it is the active modal widget only then.
        EXPECT_EQ(QApplication::activeModalWidget(), f.d);
        f.cancel();
    });
}

TEST(TargetRow, ClosingTheWindowUnderAnOpenDialogIsSafe) {
    // On the heap so that it can be deleted from inside the dialog. That takes the row and the
    // dialog with it while the click that opened the dialog has not yet returned, so row must not
    // be touched afterwards.
    auto* window = new QWidget;
    auto* row = new TargetListRow(window, default_osc_target(), {});
    window->show();
    test::settle();
    edit_row(*row, [&](const Form&) { delete window; });  // the main window closing meanwhile
    // There is nothing left to inspect: the check is that control gets back here without a crash.
    SUCCEED();
}

// The section in a window of its own, as the settings window holds it.
struct Section {
    QWidget window;
    TargetsSection* section;
    // The status map goes in at construction, before restore() creates the rows, so a dot can have
    // its colour from the start. The window owns the section and deletes it.
    explicit Section(const Config& cfg, std::map<std::string, bool> status = {})
        : section(new TargetsSection(status, &window)) {
        auto* l = new QVBoxLayout(&window);
        l->addWidget(section);
        section->restore(cfg);
        window.show();
        test::settle();
    }
    // Syncs into a fresh Config, so the one the section was restored from is left alone and a test
    // can call this more than once.
    Json saved() {
        Config cfg;
        QString problem;
        EXPECT_TRUE(section->sync_to(cfg, &problem));
        return cfg.targets;
    }
    void add(const std::function<void(const Form&)>& drive) {
        test::with_modal<TargetEditDialog>([&] { test::click(child<QPushButton>(section, "add_target")); },
                                           [&](TargetEditDialog* d) { drive(Form(d)); });
    }
};

Config with_targets(const char* json) {
    Config cfg;
    cfg.targets = Json::parse(json);
    return cfg;
}

TEST(TargetsSection, RowsFollowTheTargetsInOrder) {
    const Config cfg = with_targets(R"([{"name": "A", "ip": "10.0.0.1"}, {"ip": "10.0.0.2", "protocol": "tcp"},
                                        {"name": "C", "extra": true}])");
    Section s(cfg);
    ASSERT_EQ(s.section->rows().size(), 3u);
    EXPECT_EQ(s.section->rows()[1]->address_text(), "10.0.0.2:8000");
    // Save writes the records back as they were, each with its checkbox's flag.
    Json expected = cfg.targets;
    // The records name no "enabled", which counts as on, and the checkbox then writes it out as
    // true. Unknown keys such as "extra" have to come through unchanged.
    for (Json& t : expected) t["enabled"] = true;
    EXPECT_EQ(s.saved(), expected);
}

TEST(TargetsSection, AddTargetCancelledAddsNothingConfirmedAppendsDefaultsAndTyping) {
    Section s(with_targets(R"([{"name": "A"}])"));
    s.add([](const Form& f) {
        EXPECT_EQ(f.d->windowTitle(), "Target — New Target");
        f.type("name", QStringLiteral("Ignored"));
        f.cancel();
    });
    EXPECT_EQ(s.section->rows().size(), 1u);
    s.add([](const Form& f) {
        f.type("name", QStringLiteral("Desk"));
        f.choose("tcp");
        // A refusal in the middle of adding must not append a row or lose what was typed: the name
        // and protocol entered before it appear in the saved target.
        f.type("port", QStringLiteral("70000"));
        f.ok();  // refused: still open
        EXPECT_TRUE(f.d->isVisible());
        f.type("port", QStringLiteral("53000"));
        f.ok();
    });
    ASSERT_EQ(s.section->rows().size(), 2u);
    Json expected = default_osc_target();
    expected["name"] = "Desk";
    expected["protocol"] = "tcp";
    expected["port"] = 53000;
    EXPECT_EQ(s.saved()[1], expected);
    EXPECT_EQ(s.saved()[0]["name"], "A");
}

TEST(TargetsSection, DeletingTakesEffectAtSaveOnly) {
    Config cfg = with_targets(R"([{"name": "A"}, {"name": "B"}, {"name": "C"}])");
    const std::string before = serialize_config(cfg);
    Section s(cfg);
    test::click(s.section->rows()[1]->findChildren<QPushButton*>().back());  // "✕"
    test::settle();
    ASSERT_EQ(s.section->rows().size(), 2u);
    // rows() is the section's own list. Searching the widget tree as well catches a row that was
    // dropped from the list but left on screen.
    EXPECT_EQ(s.section->findChildren<TargetListRow*>().size(), 2u);  // the row itself is gone
    EXPECT_EQ(serialize_config(cfg), before);
    const Json saved = s.saved();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["name"], "A");
    EXPECT_EQ(saved[1]["name"], "C");
}

TEST(TargetsSection, TcpStatusReachesTheRowsWithThatLabel) {
    const Config cfg = with_targets(R"([{"name": " Desk ", "protocol": "tcp"}, {"ip": "10.0.0.7", "protocol": "tcp"},
                                        {"name": "Other", "protocol": "tcp"}])");
    // Statuses are keyed by label: the trimmed name, so "Desk" finds " Desk ", or the ip when
    // there is no name. "Other" is not in the map and its dot stays dim.
    Section s(cfg, {{"Desk", true}, {"10.0.0.7", false}});
    const auto& rows = s.section->rows();
    EXPECT_EQ(rows[0]->dot_colour(), GREEN);  // known at opening
    EXPECT_EQ(rows[1]->dot_colour(), ACCENT);
    EXPECT_EQ(rows[2]->dot_colour(), FG_DIM);
    s.section->update_tcp_status("10.0.0.7", true);  // an unnamed target goes by its address
    s.section->update_tcp_status("Other", false);
    // A label that matches no row is ignored; the three checks below show that no dot took its
    // colour.
    s.section->update_tcp_status("Nobody", true);
    EXPECT_EQ(rows[0]->dot_colour(), GREEN);
    EXPECT_EQ(rows[1]->dot_colour(), GREEN);
    EXPECT_EQ(rows[2]->dot_colour(), ACCENT);
}

TEST(TargetsSection, ARestoreBringsDeletedAndEditedTargetsBack) {
    const Config cfg = with_targets(R"([{"name": "A"}, {"name": "B"}])");
    Section s(cfg);
    test::click(s.section->rows()[0]->findChildren<QPushButton*>().back());
    // Index 0 is B by now, because the click above has already taken A out of the list. So one
    // target is deleted and the other switched off before the restore.
    test::click(s.section->rows()[0]->findChild<QCheckBox*>());
    s.section->restore(cfg);
    test::settle();
    Json expected = cfg.targets;
    for (Json& t : expected) t["enabled"] = true;
    EXPECT_EQ(s.saved(), expected);
    EXPECT_EQ(s.section->findChildren<TargetListRow*>().size(), 2u);
}

TEST(TargetsSection, SaveReplacesATargetsValueOfTheWrongType) {
    Config cfg = Config::from_json(Json::parse(R"({"targets": {"not": "a list"}})"));
    // An object where a list is expected: the config notes the type error and holds the default
    // target in its place, which is what the section then shows.
    ASSERT_TRUE(cfg.type_error("targets"));
    Section s(cfg);
    EXPECT_EQ(s.section->rows().size(), 1u);  // the default target the record holds
    QString problem;
    ASSERT_TRUE(s.section->sync_to(cfg, &problem));
    // Syncing has to clear the error along with setting the list, as the rows are now the valid
    // value for this key.
    EXPECT_FALSE(cfg.type_error("targets"));
    EXPECT_EQ(cfg.to_json()["targets"], Json::array({default_osc_target()}));
}

}  // namespace
}  // namespace ritmora

namespace ritmora {
namespace {

TEST(TargetDialog, ScreenshotNothingClipped) {
    Json record = default_osc_target();
    record["name"] = "Lighting desk";
    record["ip"] = "192.168.100.200";
    record["port"] = 53000;
    record["protocol"] = "tcp";
    record["send_conf"] = true;
    OpenDialog o(record);
    o.form.type("bpm_norm_max", QStringLiteral("-1234.5"));
    test::settle();
    // Compared with an empty list rather than tested for emptiness, so that a failure prints the
    // entries found.
    EXPECT_EQ(test::clipped(o.dialog), std::vector<std::string>{});
    test::keep(o.dialog->grab().toImage(), "target_dialog.png");
    // The refusal brings up the problem text, which needs room of its own, so the layout is
    // checked a second time in that state.
    o.form.type("port", QStringLiteral("70000"));
    o.form.ok();
    test::settle();
    EXPECT_EQ(test::clipped(o.dialog), std::vector<std::string>{});
    test::keep(o.dialog->grab().toImage(), "target_dialog_port_refused.png");
}

TEST(TargetsSection, ScreenshotNothingClipped) {
    // Covers the looks a row can have: UDP without a dot, TCP connected and not connected, one
    // without a name, and a disabled one with a long name, a host name and a five-digit port.
    const Config cfg = with_targets(R"([
        {"name": "Resolume", "ip": "127.0.0.1", "port": 7000, "protocol": "udp"},
        {"name": "grandMA3 desk", "ip": "192.168.100.200", "port": 53000, "protocol": "tcp"},
        {"ip": "10.0.0.7", "port": 9000, "protocol": "tcp"},
        {"name": "A very long target name", "ip": "lighting-desk.local", "port": 65535, "enabled": false}])");
    Section s(cfg, {{"grandMA3 desk", true}, {"10.0.0.7", false}});
    // The plain test window has no colours or margins of the settings window, so they are set here
    // before the picture is taken.
    theme::set_colors(&s.window, QString::fromLatin1(theme::DARK_BG));
    s.window.layout()->setContentsMargins(12, 0, 12, 4);
    test::settle();
    EXPECT_EQ(test::clipped(&s.window), std::vector<std::string>{});
    test::keep(s.window.grab().toImage(), "targets_section.png");
}

}  // namespace
}  // namespace ritmora
