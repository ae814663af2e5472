// The preset editor driven as the operator drives it: clicks in the list and on the buttons,
// typing into the entries; then what Save hands to the configuration.

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "form_test_util.h"
#include "settings/preset_editor.h"
#include "theme/theme.h"

namespace ritmora {
namespace {

using test::child;
using Names = std::vector<std::string>;
using Values = std::vector<std::string>;

// The order counts: the sequences below address presets by place, such as 3 for "Dance / House"
// and 6 for "Latin".
const Names FACTORY{"Auto", "Rock / Live", "Ballad / Slow", "Dance / House", "Hip-Hop / R&B", "Techno / D&B", "Latin"};
const Values AUTO_VALUES{"60", "200", "120", "155", "90"};
const Values LATIN_VALUES{"85", "125", "100", "128", "90"};
// These are both the object names of the entries and the keys of a stored preset. Their order is
// that of Editor::params and of the value lists, so params[2] is prior_bpm.
constexpr std::array<const char*, 5> KEYS{"min_bpm", "max_bpm", "prior_bpm", "mul2_gate", "div2_gate"};

// The editor under test with its widgets looked up once by object name. The pointers belong to ed,
// which is destroyed together with them.
struct Editor {
    PresetEditor ed;
    QListWidget* list;
    QLineEdit* name;
    std::array<QLineEdit*, 5> params{};
    QPushButton* add;
    QPushButton* del;
    QPushButton* reset;

    // Without a configuration restore is not called, which leaves the editor in the state it has
    // before it is first filled.
    explicit Editor(const Config* cfg = nullptr) {
        list = child<QListWidget>(&ed, "preset_list");
        name = child<QLineEdit>(&ed, "preset_name");
        for (std::size_t i = 0; i < KEYS.size(); ++i) params[i] = child<QLineEdit>(&ed, KEYS[i]);
        add = child<QPushButton>(&ed, "preset_add");
        del = child<QPushButton>(&ed, "preset_delete");
        reset = child<QPushButton>(&ed, "preset_reset");
        if (cfg) ed.restore(*cfg);
        ed.show();
        // Lets the show and layout events run, so that later clicks are aimed at final positions.
        test::settle();
    }

    // Selects by a real mouse click, so the editor goes through the same switch as for the
    // operator. The match is exact because "Latin" is also the beginning of "Latin (copy)".
    void select(const std::string& n) {
        const auto found = list->findItems(QString::fromStdString(n), Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1) << n;
        // Item rectangles are relative to the viewport, so an item scrolled out of sight would put
        // the click outside it.
        list->scrollToItem(found.front());
        test::settle();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(found.front()).center());
    }
    Names shown_names() const {
        Names out;
        for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
        return out;
    }
    std::string highlighted() const {
        const auto sel = list->selectedItems();
        // "(none)" stands for several selected items as well as for no selection, so a list that
        // highlights two presets fails the comparison.
        return sel.size() == 1 ? sel.front()->text().toStdString() : "(none)";
    }
    Values values() const {
        Values out;
        for (QLineEdit* e : params) out.push_back(e->text().toStdString());
        return out;
    }
    // Works on its own copy of cfg, so the caller's object stays as it was; without an argument
    // the save goes into a default configuration. sync_to also takes over what stands in the
    // entries, so calling this changes the editor's working presets too.
    Config saved(Config cfg = {}) {
        QString problem;
        EXPECT_TRUE(ed.sync_to(cfg, &problem));
        return cfg;
    }
};

// This and the next two helpers take the list by value, so FACTORY itself is never changed.
Names with(Names names, std::size_t at, const std::string& replacement) {
    names[at] = replacement;
    return names;
}
Names without(Names names, const std::string& gone) {
    std::erase(names, gone);
    return names;
}
Names plus(Names names, const Names& more) {
    names.insert(names.end(), more.begin(), more.end());
    return names;
}

// One step of the operator: select a name, type a name, type a parameter, or press a button.
struct Step {
    enum Op { select, type_name, type_param, add, del, reset } op;
    std::string text;
    // Index into Editor::params, read for type_param steps alone.
    int param = 0;
};
Step sel(std::string n) { return {Step::select, std::move(n)}; }
Step name_as(std::string n) { return {Step::type_name, std::move(n)}; }
Step param(int i, std::string t) { return {Step::type_param, std::move(t), i}; }
const Step ADD{Step::add, {}};
const Step DEL{Step::del, {}};
const Step RESET{Step::reset, {}};

// current and entry differ while a typed name has not been taken over yet: after typing "Salsa"
// over "Latin" and pressing reset, current is still "Latin" and entry is "Salsa". reset_enabled
// follows the current name, not the typed one, and is true when that is a factory name.
struct Sequence {
    const char* what;
    std::vector<Step> steps;
    Names names;          // the list afterwards, which is also the order Save stores
    std::string current;  // highlighted and in the name entry
    std::string entry;    // the name entry's text
    Values values;        // empty: not checked
    bool reset_enabled;
};

// What is typed stays in the entries until a flush moves it into the working presets; selecting
// another preset, adding and saving all flush. Deleting does not carry the typed values on, and
// reset replaces the values but leaves the typed name waiting.
TEST(PresetEditor, OperatorSequences) {
    // In the first case the first add makes "Latin (copy)", the second finds that name taken and
    // makes "Latin (copy) 2", and the third, started from the copy, makes "Latin (copy) (copy)".
    // Each goes to the end of the list. Deletion keeps the place: removing entry 1 makes the
    // former entry 2 current, and removing the last one steps back. With eight deletes on seven
    // presets the last two clicks meet a disabled button.
    const std::vector<Sequence> cases{
        {"adding names copies after the current one",
         {sel("Latin"), ADD, sel("Latin"), ADD, sel("Latin (copy)"), ADD},
         plus(FACTORY, {"Latin (copy)", "Latin (copy) 2", "Latin (copy) (copy)"}),
         "Latin (copy) (copy)",
         "Latin (copy) (copy)",
         LATIN_VALUES,
         false},
        {"a copy takes the values typed before adding",
         {sel("Latin"), param(0, "99"), ADD},
         plus(FACTORY, {"Latin (copy)"}),
         "Latin (copy)",
         "Latin (copy)",
         {"99", "125", "100", "128", "90"},
         false},
        {"a new name keeps the preset's place",
         {sel("Dance / House"), name_as("Club"), sel("Auto")},
         with(FACTORY, 3, "Club"),
         "Auto",
         "Auto",
         AUTO_VALUES,
         true},
        {"blanks around a new name are dropped",
         {sel("Latin"), name_as("  Salsa  "), sel("Auto"), sel("Salsa")},
         with(FACTORY, 6, "Salsa"),
         "Salsa",
         "Salsa",
         LATIN_VALUES,
         false},
        {"an empty name keeps the old one",
         {sel("Latin"), name_as(""), sel("Auto"), sel("Latin")},
         FACTORY,
         "Latin",
         "Latin",
         LATIN_VALUES,
         true},
        {"a built-in preset under a new name can no longer be reset",
         {sel("Latin"), name_as("Salsa"), sel("Auto"), sel("Salsa"), param(0, "1"), RESET},
         with(FACTORY, 6, "Salsa"),
         "Salsa",
         "Salsa",
         {"1", "125", "100", "128", "90"},
         false},
        {"a preset given a factory name resets to that factory record",
         {sel("Latin"), DEL, name_as("Latin"), param(0, "1"), sel("Auto"), sel("Latin"), RESET},
         with(without(FACTORY, "Latin"), 5, "Latin"),
         "Latin",
         "Latin",
         LATIN_VALUES,
         true},
        {"a rename to a taken name is refused without a word",
         {sel("Rock / Live"), name_as("Latin"), sel("Ballad / Slow")},
         FACTORY,
         "Ballad / Slow",
         "Ballad / Slow",
         {"50", "105", "72", "105", "60"},
         true},
        {"the refused rename leaves the old name on that preset",
         {sel("Rock / Live"), name_as("Latin"), param(1, "150"), sel("Ballad / Slow"), sel("Rock / Live")},
         FACTORY,
         "Rock / Live",
         "Rock / Live",
         {"65", "150", "100", "128", "95"},
         true},
        {"reset after typing a name resets the values; the name waits for the next flush",
         {sel("Latin"), name_as("Salsa"), param(0, "10"), RESET},
         FACTORY,
         "Latin",
         "Salsa",
         LATIN_VALUES,
         true},
        {"the typed name is taken at the next switch, with the reset values",
         {sel("Latin"), name_as("Salsa"), param(0, "10"), RESET, sel("Auto"), sel("Salsa")},
         with(FACTORY, 6, "Salsa"),
         "Salsa",
         "Salsa",
         LATIN_VALUES,
         false},
        {"texts that are no number keep the earlier values",
         {param(0, "abc"), param(1, "200.5"), param(2, " 1e2 "), param(3, ""), param(4, "inf"), sel("Latin"),
          sel("Auto")},
         FACTORY,
         "Auto",
         "Auto",
         {"60", "200.5", "100", "155", "90"},
         true},
        {"no ranges are checked",
         {param(0, "250"), param(1, "-3"), sel("Latin"), sel("Auto")},
         FACTORY,
         "Auto",
         "Auto",
         {"250", "-3", "120", "155", "90"},
         true},
        {"deleting the last preset makes the new last one current",
         {sel("Latin"), DEL},
         without(FACTORY, "Latin"),
         "Techno / D&B",
         "Techno / D&B",
         {},
         true},
        {"deleting the second of seven makes the former third current",
         {sel("Rock / Live"), DEL},
         without(FACTORY, "Rock / Live"),
         "Ballad / Slow",
         "Ballad / Slow",
         {"50", "105", "72", "105", "60"},
         true},
        {"a deleted preset takes its unsaved edits with it",
         {sel("Rock / Live"), name_as("Gone"), param(0, "1"), DEL},
         without(FACTORY, "Rock / Live"),
         "Ballad / Slow",
         "Ballad / Slow",
         {"50", "105", "72", "105", "60"},
         true},
        {"Auto may be deleted like any other", {DEL}, without(FACTORY, "Auto"), "Rock / Live", "Rock / Live", {}, true},
        {"with one preset left nothing more is deleted",
         {DEL, DEL, DEL, DEL, DEL, DEL, DEL, DEL},
         {"Latin"},
         "Latin",
         "Latin",
         LATIN_VALUES,
         true},
        {"a copy of a copy after deleting the original",
         {sel("Latin"), ADD, sel("Latin"), DEL, ADD},
         plus(without(FACTORY, "Latin"), {"Latin (copy)", "Latin (copy) (copy)"}),
         "Latin (copy) (copy)",
         "Latin (copy) (copy)",
         LATIN_VALUES,
         false},
    };
    for (const Sequence& c : cases) {
        SCOPED_TRACE(c.what);
        Config cfg;
        // Each sequence gets a new editor on a default configuration, so no edits carry over from
        // the case before.
        Editor e(&cfg);
        for (const Step& s : c.steps) {
            switch (s.op) {
                case Step::select: e.select(s.text); break;
                case Step::type_name: test::type_into(e.name, QString::fromStdString(s.text)); break;
                case Step::type_param:
                    test::type_into(e.params[static_cast<std::size_t>(s.param)], QString::fromStdString(s.text));
                    break;
                case Step::add: test::click(e.add); break;
                case Step::del: test::click(e.del); break;
                case Step::reset: test::click(e.reset); break;
            }
            // After every step: the current preset is the one highlighted, and delete is
            // possible exactly while more than one preset exists.
            EXPECT_EQ(e.highlighted(), e.ed.current_preset_name());
            EXPECT_EQ(e.del->isEnabled(), e.ed.working_presets().size() > 1);
        }
        EXPECT_EQ(e.shown_names(), c.names);
        EXPECT_EQ(e.ed.current_preset_name(), c.current);
        // Checked before saving, because the save flushes the entries and could take over a name
        // that is still waiting.
        EXPECT_EQ(e.name->text().toStdString(), c.entry);
        if (!c.values.empty()) {
            EXPECT_EQ(e.values(), c.values);
        }
        EXPECT_EQ(e.reset->isEnabled(), c.reset_enabled);

        // Save stores the list's order, the name entry's name and the current preset as active.
        const Config saved = e.saved();
        Names stored;
        // This walks the object in its stored order, so the comparison below covers the order of
        // the presets as well as their names.
        for (auto it = saved.presets.begin(); it != saved.presets.end(); ++it) stored.push_back(it.key());
        Names expected = c.names;
        // A name still waiting in the entry is taken over by the save. With current "Latin" and
        // entry "Salsa" the list above still says "Latin", but the stored presets have "Salsa" in
        // the same place.
        if (c.entry != c.current && !c.entry.empty())
            std::replace(expected.begin(), expected.end(), c.current, c.entry);
        EXPECT_EQ(stored, expected);
        EXPECT_EQ(saved.preset, c.entry.empty() ? c.current : c.entry);
        // The configuration the editor was filled from is never touched.
        EXPECT_EQ(serialize_config(cfg), serialize_config(Config{}));
    }
}

TEST(PresetEditor, BeforeRestoreTheEntriesShowTheAutoValues) {
    // No configuration is passed, so the values below come from the editor itself and not from a
    // stored preset.
    Editor e;
    EXPECT_EQ(e.values(), AUTO_VALUES);
    EXPECT_EQ(e.list->count(), 0);
    EXPECT_FALSE(e.reset->isEnabled());
}

TEST(PresetEditor, RestoreMakesTheActivePresetCurrent) {
    struct Case {
        const char* what;
        std::string preset;
        Json presets;
        std::string current;
        bool delete_enabled;
    };
    // Zeta stands first although Alpha sorts before it, so an editor that sorted the names would
    // pick the wrong fallback.
    const Json two = Json::parse(R"({"Zeta": {"min_bpm": 1}, "Alpha": {"min_bpm": 2}})");
    const std::vector<Case> cases{
        {"the active name", "Latin", DEFAULT_PRESETS, "Latin", true},
        {"an unknown active name falls back to the first", "Gone", DEFAULT_PRESETS, "Auto", true},
        {"the stored order is kept, not sorted", "Gone", two, "Zeta", true},
        {"one preset: delete is off", "X", Json::parse(R"({"X": {}})"), "X", false},
        {"no presets: nothing current", "Auto", Json::object(), "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Config cfg;
        cfg.preset = c.preset;
        cfg.presets = c.presets;
        Editor e(&cfg);
        EXPECT_EQ(e.ed.current_preset_name(), c.current);
        EXPECT_EQ(e.name->text().toStdString(), c.current);
        // With no presets current_preset_name() is empty while the helper says "(none)", so the
        // two have to be matched up here.
        EXPECT_EQ(e.highlighted(), c.current.empty() ? "(none)" : c.current);
        EXPECT_EQ(e.del->isEnabled(), c.delete_enabled);
        EXPECT_EQ(static_cast<std::size_t>(e.list->count()), c.presets.size());
    }
}

TEST(PresetEditor, StoredValuesAreShownShort) {
    struct Case {
        Json value;  // null: key missing
        const char* shown;
    };
    // A whole value loses its fraction, so 60.0 and 60 look the same. A missing key is shown as 0,
    // and a stored text appears as it is instead of being replaced.
    const std::vector<Case> cases{
        {Json(60.0), "60"},      {Json(60.5), "60.5"},   {Json(60), "60"},
        {Json(0.1), "0.1"},      {Json(-7.25), "-7.25"}, {Json(1e20), "1e+20"},
        {Json(1.0e-5), "1e-05"}, {Json(), "0"},          {Json("fast"), "fast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        Config cfg;
        cfg.preset = "P";
        cfg.presets = Json::object({{"P", Json::object()}});
        // A null case leaves the key out altogether, which differs from storing a null.
        if (!c.value.is_null()) cfg.presets["P"]["prior_bpm"] = c.value;
        Editor e(&cfg);
        EXPECT_EQ(e.params[2]->text().toStdString(), c.shown);
        EXPECT_EQ(e.params[0]->text().toStdString(), "0");  // missing
    }
}

TEST(PresetEditor, TypedNumbersAndTheirFallBacks) {
    struct Case {
        const char* text;
        Json stored;  // as Save stores it; the earlier value is 120 (an integer)
    };
    // An accepted text is stored as a floating value even when the number is unchanged: "120"
    // turns the integer 120 into 120.0. A refused text leaves the integer 120 in place. "1e-999"
    // is accepted as 0, while "1e999" is refused.
    const std::vector<Case> cases{
        {"120", Json(120.0)},   {" 121 ", Json(121.0)}, {"+122", Json(122.0)}, {"-5", Json(-5.0)},
        {"1.5e2", Json(150.0)}, {"1E2", Json(100.0)},   {".5", Json(0.5)},     {"5.", Json(5.0)},
        {"2e+1", Json(20.0)},   {"1e-999", Json(0.0)},  {"", Json(120)},       {"   ", Json(120)},
        {"abc", Json(120)},     {"12 0", Json(120)},    {"1_000", Json(120)},  {"0x10", Json(120)},
        {"inf", Json(120)},     {"nan", Json(120)},     {"1e999", Json(120)},  {"e5", Json(120)},
        {"1e", Json(120)},      {"--1", Json(120)},     {".", Json(120)},      {"١٢٠", Json(120)},
        {"12,5", Json(120)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Config cfg;
        Editor e(&cfg);
        test::type_into(e.params[2], QString::fromUtf8(c.text));
        const Config saved = e.saved();
        const Json& stored = saved.presets["Auto"]["prior_bpm"];
        EXPECT_EQ(stored, c.stored);
        // Json compares an integer and a floating value by size, so 120 equals 120.0; the type
        // needs a check of its own to tell a kept value from a newly parsed one.
        EXPECT_EQ(stored.is_number_float(), c.stored.is_number_float());
        // Auto is the current preset, so its value must also reach the configuration's own
        // prior_bpm field, not just the stored preset.
        EXPECT_EQ(saved.prior_bpm.value, c.stored.get<double>());
        EXPECT_EQ(e.params[2]->text(), QString::fromUtf8(c.text));  // shown until the preset is shown again
    }
}

TEST(PresetEditor, AFlushKeepsExactlyTheFiveValues) {
    Config cfg;
    // An extra key in a preset that gets flushed and one in a preset that does not: the first must
    // disappear, the second must survive.
    cfg.presets["Auto"]["note"] = "kept until flushed";
    cfg.presets["Latin"]["note"] = "never shown";
    Editor e(&cfg);
    e.select("Rock / Live");  // flushes Auto
    const Config saved = e.saved();
    const Json& automatic = saved.presets["Auto"];
    // Stops the test here on a wrong size, as the loop below would otherwise read past the end of
    // KEYS.
    ASSERT_EQ(automatic.size(), 5u);
    std::size_t k = 0;
    for (auto it = automatic.begin(); it != automatic.end(); ++it, ++k) {
        EXPECT_EQ(it.key(), KEYS[k]);  // in the entries' order
        EXPECT_TRUE(it->is_number_float()) << it.key();
    }
    // The extra key is part of this comparison, so a flush of a preset that was never current
    // would show up.
    EXPECT_EQ(saved.presets["Latin"], cfg.presets["Latin"]);  // untouched, integers and all
    EXPECT_EQ(saved.presets["Rock / Live"].size(), 5u);       // flushed by Save
}

TEST(PresetEditor, AMissingValueWithLettersTypedBecomesZero) {
    Config cfg;
    cfg.preset = "P";
    cfg.presets = Json::parse(R"({"P": {"max_bpm": 150}})");
    Editor e(&cfg);
    // A refused text normally falls back to the earlier value. This preset has no min_bpm, so the
    // fallback is 0.0, while max_bpm keeps its 150.
    test::type_into(e.params[0], QStringLiteral("abc"));
    const Config saved = e.saved();
    EXPECT_EQ(saved.presets["P"], Json::parse(R"({"min_bpm": 0.0, "max_bpm": 150, "prior_bpm": 0.0,
                                                  "mul2_gate": 0.0, "div2_gate": 0.0})"));
}

TEST(PresetEditor, SaveMakesTheCurrentPresetActive) {
    Config cfg;
    Editor e(&cfg);
    e.select("Techno / D&B");
    // A second configuration, different from the one the editor was filled from: the save must
    // write into the one it is given and overrule the preset chosen there.
    Config live;
    live.preset = "Latin";  // chosen from the web remote while the window was open
    live.min_bpm = 85;
    live.invalid["min_bpm"] = "fast";  // a bad value from the file gives way to the saved one
    const Config saved = e.saved(live);
    EXPECT_EQ(saved.preset, "Techno / D&B");
    // Switching to the preset is enough: its five values replace the live fields without anything
    // being typed, so 85 gives way to 130.
    EXPECT_EQ(saved.min_bpm.value, 130);
    EXPECT_EQ(saved.max_bpm.value, 185);
    EXPECT_EQ(saved.prior_bpm.value, 158);
    EXPECT_EQ(saved.mul2_gate.value, 185);
    EXPECT_EQ(saved.div2_gate.value, 90);
    EXPECT_TRUE(saved.invalid.empty());
}

TEST(PresetEditor, ResetValuesAreSavedAsWholeNumbers) {
    Config cfg;
    cfg.preset = "Latin";
    // All five values differ from the factory ones, so a reset that missed an entry would be seen.
    // The name is a factory name, which is what makes the reset button usable.
    cfg.presets["Latin"] =
        Json::parse(R"({"min_bpm": 1.5, "max_bpm": 2.5, "prior_bpm": 2, "mul2_gate": 3, "div2_gate": 1})");
    Editor e(&cfg);
    test::click(e.reset);
    EXPECT_EQ(e.values(), LATIN_VALUES);
    // Save flushes the fields: the shown whole numbers go back as numbers with a fraction.
    const Config saved = e.saved();
    EXPECT_EQ(saved.presets["Latin"]["min_bpm"], Json(85.0));
    EXPECT_EQ(saved.min_bpm.value, 85.0);
}

TEST(PresetEditor, ValuesThatAreNoNumberLeaveTheActiveFieldsAlone) {
    Config cfg;
    cfg.preset = "Odd";
    // One value is a text, one is a number and three are missing, so a single save goes through
    // all three ways of filling a field.
    cfg.presets = Json::parse(R"({"Odd": {"min_bpm": "fast", "max_bpm": 150}})");
    Editor e(&cfg);
    EXPECT_EQ(e.values(), (Values{"fast", "150", "0", "0", "0"}));
    Config live;
    // 61 differs from the other numbers in this test, so it is plain below whether the field was
    // left alone.
    live.min_bpm = 61;
    const Config saved = e.saved(live);
    // "fast" is also what the entry shows, and as it does not parse the flush keeps the earlier
    // value, which is the text itself.
    EXPECT_EQ(saved.presets["Odd"]["min_bpm"], "fast");  // kept, not lost
    EXPECT_EQ(saved.min_bpm.value, 61);                  // the field is unchanged
    EXPECT_EQ(saved.max_bpm.value, 150);
    // A missing value is unlike a text: it is shown as 0, the flush reads that as a number, and
    // the field becomes 0.
    EXPECT_EQ(saved.prior_bpm.value, 0);
}

TEST(PresetEditor, AnEmptyListStartsAgainFromAuto) {
    Config cfg;
    cfg.presets = Json::object();
    Editor e(&cfg);
    EXPECT_EQ(e.list->count(), 0);
    EXPECT_FALSE(e.del->isEnabled());
    Config live;
    live.preset = "Gone";
    live.min_bpm = 99;
    // With nothing current there are no values to hand over: the active name becomes empty,
    // replacing "Gone", while min_bpm stays at 99.
    Config saved = e.saved(live);
    EXPECT_TRUE(saved.presets.empty());
    EXPECT_EQ(saved.preset, "");
    EXPECT_EQ(saved.min_bpm.value, 99);

    // There is no current preset to copy, so the new one gets a fixed name and the Auto values.
    test::click(e.add);
    EXPECT_EQ(e.shown_names(), Names{"New Preset"});
    EXPECT_EQ(e.values(), AUTO_VALUES);
    // A single preset cannot be deleted, and "New Preset" is not a factory name, so there is no
    // record to reset it to.
    EXPECT_FALSE(e.del->isEnabled());
    EXPECT_FALSE(e.reset->isEnabled());
    // Now a current preset exists, so the same button makes a copy named after it, and with two
    // presets delete becomes possible.
    test::click(e.add);
    EXPECT_EQ(e.shown_names(), (Names{"New Preset", "New Preset (copy)"}));
    EXPECT_TRUE(e.del->isEnabled());
    saved = e.saved();
    EXPECT_EQ(saved.preset, "New Preset (copy)");
    // Both were flushed (by the second add, and by Save): numbers with a fraction.
    const Json flushed = Json::parse(
        R"({"min_bpm": 60.0, "max_bpm": 200.0, "prior_bpm": 120.0, "mul2_gate": 155.0, "div2_gate": 90.0})");
    EXPECT_EQ(saved.presets["New Preset"], flushed);
    EXPECT_EQ(saved.presets["New Preset (copy)"], flushed);
}

TEST(PresetEditor, ARestoreThrowsTheWorkingCopyAway) {
    Config cfg;
    Editor e(&cfg);
    // These steps leave the working copy with a typed name, an added preset and a deletion, so the
    // restore below has each kind of edit to undo.
    e.select("Latin");
    test::type_into(e.name, QStringLiteral("Salsa"));
    test::click(e.add);
    test::click(e.del);
    e.ed.restore(cfg);
    EXPECT_EQ(e.shown_names(), FACTORY);
    EXPECT_EQ(e.ed.current_preset_name(), "Auto");
    Config saved = e.saved();
    EXPECT_EQ(saved.presets.size(), 7u);
    // Latin was edited before the restore and has not been current since, so it must equal the
    // factory record again.
    EXPECT_EQ(saved.presets["Latin"], DEFAULT_PRESETS["Latin"]);
    // Save flushes the current preset: its values go back as numbers with a fraction.
    saved.presets["Auto"] = DEFAULT_PRESETS["Auto"];
    // Compares the whole serialized text and not just the presets, so a change to any other
    // written setting would fail as well.
    EXPECT_EQ(serialize_config(saved), serialize_config(cfg));
}

}  // namespace
}  // namespace ritmora

namespace ritmora {
namespace {

TEST(PresetEditor, ScreenshotNothingClipped) {
    QWidget window;
    theme::set_colors(&window, QString::fromLatin1(theme::DARK_BG));
    auto* l = new QVBoxLayout(&window);
    l->setContentsMargins(12, 8, 12, 4);
    // The window is the parent and deletes the editor, so there is no delete here.
    auto* ed = new PresetEditor(&window);
    l->addWidget(ed);
    Config cfg;
    cfg.preset = "Hip-Hop / R&B";
    // A value with a fraction and, in the next line, a long preset name make the contents wider
    // than the factory presets do.
    cfg.presets["Hip-Hop / R&B"]["prior_bpm"] = 92.5;
    cfg.presets["Dance / House (copy) 2"] = DEFAULT_PRESETS["Dance / House"];
    ed->restore(cfg);
    window.show();
    // Sizes are not final until the layout has run, and clipped() measures the widgets as they
    // stand.
    test::settle();
    // Comparing with an empty list instead of checking empty() makes a failure print the names of
    // the widgets that do not fit.
    EXPECT_EQ(test::clipped(&window), std::vector<std::string>{});
    // Writes a picture when the screenshot directory is set in the environment; otherwise it just
    // checks that the grabbed image is not null.
    test::keep(window.grab().toImage(), "preset_editor.png");

    // A long name and wide values still fit their entries.
    auto* name = child<QLineEdit>(ed, "preset_name");
    test::type_into(name, QStringLiteral("Dance / House (copy) 2"));
    test::type_into(child<QLineEdit>(ed, "prior_bpm"), QStringLiteral("92.5"));
    test::settle();
    EXPECT_EQ(test::clipped(&window), std::vector<std::string>{});
}

}  // namespace
}  // namespace ritmora
