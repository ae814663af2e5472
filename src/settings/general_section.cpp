/*
 * Builds a grid of checkboxes and moves their states to and from the boolean fields of a Config.
 * Both directions run through one table, each_flag, which pairs a checkbox with its field; restore
 * and sync_to differ just in the function they pass to it. A checkbox cannot hold an invalid
 * value, so sync_to has no failure to report.
 */
#include "settings/general_section.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>

#include "settings/settings_style.h"
#include "widgets/tooltip.h"

namespace ritmora {

namespace {
constexpr int COLUMN_GAP = 24;  // px to the left of columns 1 to 3
constexpr int ROW1_GAP = 6;     // px above row 1

QString q(const char* s) { return QString::fromUtf8(s); }

// The flag fields of the section, with the checkbox of each.
template <class Section, class Cfg, class F>
void each_flag(Section& s, Cfg& cfg, F f) {
    // Section and Cfg are template parameters so that the same pairs work on a const Config when
    // loading and a mutable one when saving. A flag missing here would be neither loaded nor
    // saved.
    f(s._autostart, cfg.autostart);
    f(s._mini_on_top, cfg.mini_always_on_top);
    f(s._vu, cfg.show_vu_meter);
    f(s._beat, cfg.show_beat_indicator);
    f(s._algo, cfg.show_algo_monitor);
    f(s._metronome, cfg.show_metronome);
    f(s._click_icon, cfg.show_click_icon);
    f(s._presets, cfg.show_presets);
    f(s._targets, cfg.show_targets);
}
}  // namespace

GeneralSection::GeneralSection(QWidget* parent) : QFrame(parent) {
    using namespace settings_style;
    QGridLayout* g = make_section(this, q(" General "));
    // Wraps a widget in a cell of its own, because a grid has one spacing for all columns and rows
    // while these gaps vary: row 1, column 1 gets 24 px left and 6 px above, row 2, column 0 would
    // get none.
    auto put = [&](QWidget* w, int row, int col) {
        auto* cell = new QWidget(this);
        auto* lay = new QHBoxLayout(cell);
        lay->setContentsMargins(col > 0 ? COLUMN_GAP : 0, row == 1 ? ROW1_GAP : 0, 0, 0);
        lay->setSpacing(0);
        w->setParent(cell);
        lay->addWidget(w);
        // Takes up the cell's spare width, so the widget stays at the left.
        lay->addStretch(1);
        g->addWidget(cell, row, col);
    };
    _autostart = checkbox(this, q("Auto-start on launch"));
    _mini_on_top = checkbox(this, q("Tiny window always on top"));
    new Tooltip(_mini_on_top, q("Keeps the Tiny Windows always on top"));
    _vu = checkbox(this, q("VU meter"));
    _beat = checkbox(this, q("BPM light indicator"));
    _algo = checkbox(this, q("Engine monitor (AlgoMonitor)"));
    _metronome = checkbox(this, q("Metronome (beat bar)"));
    _click_icon = checkbox(this, q("Click icon"));
    _presets = checkbox(this, q("Preset buttons"));
    _targets = checkbox(this, q("Targets panel"));
    put(_autostart, 0, 0);
    put(_mini_on_top, 0, 1);
    put(label(this, q("Show:")), 1, 0);
    put(_vu, 1, 1);
    put(_metronome, 1, 2);
    put(_targets, 1, 3);
    put(_beat, 2, 1);
    put(_click_icon, 2, 2);
    put(_algo, 3, 1);
    put(_presets, 3, 2);
    // Column 4 is empty and absorbs the spare width, keeping the used columns together.
    g->setColumnStretch(4, 1);
    // Values when built: everything shown, nothing else on.
    for (QCheckBox* b : {_vu, _beat, _algo, _metronome, _click_icon, _presets, _targets}) b->setChecked(true);
}

void GeneralSection::restore(const Config& cfg) {
    each_flag(*this, cfg, [](QCheckBox* b, bool v) { b->setChecked(v); });
}

bool GeneralSection::sync_to(Config& cfg, QString*) {
    // The reference parameter binds to the Config field itself; by value, the assignment would be
    // lost.
    each_flag(*this, cfg, [](QCheckBox* b, bool& v) { v = b->isChecked(); });
    return true;
}

}  // namespace ritmora
