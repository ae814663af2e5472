/*
 * Edits the override times, two percentages and the hold flag as free text and a checkbox. restore
 * formats the Config's numbers into the entries; sync_to parses them all before it stores any, so
 * one bad entry keeps the whole section from being written. An empty entry stands for a default,
 * and a problem mark stays on an entry until its text changes.
 */
#include "settings/override_section.h"

#include <optional>

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>

#include "settings/number_text.h"
#include "settings/settings_style.h"

namespace ritmora {

namespace {
constexpr int ENTRY_LEFT = 8;    // px to the left of each entry
constexpr int ENTRY_RIGHT = 32;  // px after the first two entries of row 0
constexpr int ROW1_GAP = 6, ROW2_GAP = 4, ROW3_GAP = 8;

QString q(const char* s) { return QString::fromUtf8(s); }

// The number an entry stands for: its default when empty, nothing when it is no number.
std::optional<double> entry_value(const QLineEdit* e, double empty_value) {
    // Blank text is tested before parsing, because parse_number gives nothing for it and it would
    // be reported as an error.
    const std::string text = e->text().toStdString();
    if (number_text::is_blank(text)) return empty_value;
    return number_text::parse_number(text);
}
}  // namespace

OverrideSection::OverrideSection(QWidget* parent) : QFrame(parent) {
    using namespace settings_style;
    QGridLayout* g = make_section(this, q(" BPM Override "));
    // One label and its entry in the grid, with the entry's outer spacing.
    auto pair = [&](const char* text, const char* initial, int row, int col, int top, int right) {
        // The label and the entry each get a cell of their own, since the margins differ by row
        // and column; the entry sits one column to the right of its label. The same top margin on
        // both keeps them level.
        QLineEdit* e = entry(this, ENTRY_CHARS);
        e->setText(q(initial));
        auto* l = label(this, q(text));
        auto* lcell = new QWidget(this);
        auto* ll = new QHBoxLayout(lcell);
        ll->setContentsMargins(0, top, 0, 0);
        ll->addWidget(l);
        auto* ecell = new QWidget(this);
        auto* el = new QHBoxLayout(ecell);
        el->setContentsMargins(ENTRY_LEFT, top, right, 0);
        el->addWidget(e);
        g->addWidget(lcell, row, col);
        g->addWidget(ecell, row, col + 1, Qt::AlignLeft);
        // textChanged also fires when code changes the text, so the mark goes away on restore as
        // well as on typing.
        connect(e, &QLineEdit::textChanged, e, [e] { set_problem(e, QString()); });
        return e;
    };
    // The starting texts agree with the values sync_to gives to empty entries: 10 for the TAP
    // guide, 0 for the others.
    _multiplier = pair("Multiplier override secs (0=permanent):", "0", 0, 0, 0, ENTRY_RIGHT);
    _tap = pair("TAP override secs (0=permanent):", "0", 0, 2, 0, ENTRY_RIGHT);
    _lock = pair("LOCK override secs (0=permanent):", "0", 0, 4, 0, 0);
    _auto_lock = pair("Auto-lock below confidence % (0=off):", "0", 1, 0, ROW1_GAP, 0);
    _tap_guide = pair("TAP guide window ± % (0=off):", "10", 2, 0, ROW2_GAP, 0);
    _hold = checkbox(this, q("Hold last BPM when no beat detected (no-beat hold)"));
    auto* hcell = new QWidget(this);
    auto* hl = new QHBoxLayout(hcell);
    hl->setContentsMargins(0, ROW3_GAP, 0, 0);
    hl->addWidget(_hold);
    hl->addStretch(1);
    // Spans the six columns of row 0's label and entry pairs, so the long checkbox text does not
    // widen the first column.
    g->addWidget(hcell, 3, 0, 1, 6);
    g->setColumnStretch(6, 1);
}

void OverrideSection::restore(const Config& cfg) {
    _multiplier->setText(QString::fromStdString(number_text::with_fraction(cfg.multiplier_override_secs)));
    _tap->setText(QString::fromStdString(number_text::with_fraction(cfg.tap_override_secs)));
    _lock->setText(QString::fromStdString(number_text::with_fraction(cfg.lock_override_secs)));
    // Stored as a fraction, shown as a whole percentage: 0.35 appears as "35", and 0.125 becomes
    // 12.5 and appears as "12".
    _auto_lock->setText(QString::fromStdString(number_text::rounded(cfg.auto_lock_confidence * 100.0)));
    _tap_guide->setText(QString::fromStdString(number_text::rounded(cfg.tap_guide_pct)));
    _hold->setChecked(cfg.metro_hold_on_nobeat);
}

bool OverrideSection::sync_to(Config& cfg, QString* problem) {
    struct Field {
        QLineEdit* entry;
        double empty_value;
        std::optional<double> value;
    };
    // The order matters twice: the assignments at the end address the fields by position, and the
    // first bad one is the one named in *problem. The TAP guide is therefore reported before LOCK.
    Field fields[] = {
        {_multiplier, 0.0, {}}, {_tap, 0.0, {}}, {_tap_guide, 10.0, {}}, {_lock, 0.0, {}}, {_auto_lock, 0.0, {}}};
    bool ok = true;
    for (Field& f : fields) {
        f.value = entry_value(f.entry, f.empty_value);
        // The loop does not stop at a bad entry, so each one gets its mark in the same pass.
        if (f.value) continue;
        settings_style::set_problem(f.entry, q("Not a number: type a number such as 5 or 2.5, or leave it empty"));
        // ok is still true just at the first failure, which keeps later ones from replacing the
        // message.
        if (ok && problem) *problem = q("Not a number in BPM Override: \"") + f.entry->text() + q("\"");
        ok = false;
    }
    if (!ok) return false;
    // Past the return above, each field holds a value, as the dereferences require.
    cfg.multiplier_override_secs = Number(*fields[0].value);
    cfg.tap_override_secs = Number(*fields[1].value);
    cfg.tap_guide_pct = Number(*fields[2].value);
    cfg.lock_override_secs = Number(*fields[3].value);
    // Turns the percentage back into a fraction: 35 is stored as 0.35, and an empty entry as 0,
    // which means off.
    cfg.auto_lock_confidence = Number(*fields[4].value / 100.0);
    cfg.metro_hold_on_nobeat = _hold->isChecked();
    return true;
}

}  // namespace ritmora
