/*
 * Edits a set of named presets on a copy, which restore takes from the configuration and sync_to
 * writes back. One preset is current: the entries show it, and _flush_current_to_working stores
 * their texts under _current_preset_name. So whatever changes the current preset has to flush or
 * give up the old texts before, and refill the entries after, or the next flush would write one
 * preset's values into another. The code changes the list with its signals blocked, so that
 * _on_preset_lb_select answers the user's selection and not its own updates.
 */
#include "settings/preset_editor.h"

#include <algorithm>
#include <cmath>

#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>

#include "settings/number_text.h"
#include "settings/preset_names.h"
#include "settings/settings_style.h"
#include "theme/theme.h"
#include "widgets/form_style.h"

namespace ritmora {

namespace {

constexpr int LIST_CHARS = 16;
constexpr int LIST_LINES = 7;
constexpr int NAME_CHARS = 22;
constexpr int PARAM_CHARS = 4;
constexpr int SCROLLBAR_PX = 14;

// Labels of the parameter entries, in the order of preset_names::KEYS; before the first restore
// they show the default preset's values.
constexpr std::array<const char*, 5> PARAM_LABELS{"min BPM", "max BPM", "prior", "×2 >", "÷2 <"};

QString c(const char* colour) { return QString::fromLatin1(colour); }
// Reads UTF-8, as toStdString writes it, so a valid name shown in a widget comes back as the same
// key.
QString q(const std::string& s) { return QString::fromStdString(s); }

// 60.0 as "60", 60.5 as "60.5"; a value of another type as it is written.
QString value_text(const Json& v) {
    // Integers come first, because is_number is true for them as well.
    if (v.is_number_integer()) return q(v.dump());
    if (v.is_number()) {
        std::string t = number_text::with_fraction(v.get<double>());
        // Something has to stay in front of the ".0": "0.0" has three characters and becomes "0".
        if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
        return q(t);
    }
    // Taken bare, since dump would put quotes round it.
    if (v.is_string()) return q(v.get<std::string>());
    return q(v.dump());
}

// The arg call with four colours fills %1 to %4 in one pass; the number then goes to %5, the
// lowest marker left.
QString list_style() {
    return QStringLiteral(
               "QListWidget { background-color: %1; color: %2; border: 1px solid %3; outline: 0; }"
               "QListWidget::item { border: none; padding: 0 2px; }"
               "QListWidget::item:selected { background-color: %3; color: %2; }"
               "QScrollBar:vertical { background: %4; width: %5px; margin: 0; }"
               "QScrollBar::handle:vertical { background: %4; border: 1px solid %3; min-height: 16px; }"
               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
               "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: %4; }")
        .arg(c(theme::FIELD_BG), c(theme::FG), c(theme::ACCENT2), c(theme::DARK_BG))
        .arg(SCROLLBAR_PX);
}

QPushButton* make_button(QWidget* parent, const QString& text, const char* name) {
    QPushButton* b = settings_style::flat_button(parent, text, theme::ACCENT2, theme::FG, false, 8, 1);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    return b;
}

}  // namespace

PresetEditor::PresetEditor(QWidget* parent) : QFrame(parent) {
    const auto& f = theme::fonts();
    QGridLayout* row = settings_style::make_section(this, QStringLiteral(" Engine Presets "));
    _listbox = new QListWidget(this);
    _listbox->setObjectName(QStringLiteral("preset_list"));
    _listbox->setFont(f.FONT_LABEL);
    _listbox->setStyleSheet(list_style());
    _listbox->setSelectionMode(QAbstractItemView::SingleSelection);
    _listbox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _listbox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _listbox->setUniformItemSizes(true);
    const int line = QFontMetrics(f.FONT_LABEL).height();
    // The 2 px are the left and right border, the 4 px the items' padding of 2 px on each side.
    // The scrollbar is shown at all times, so its width is part of the sum.
    _listbox->setFixedWidth(theme::char_width(f.FONT_LABEL, LIST_CHARS) + SCROLLBAR_PX + 2 + 4);
    // The 2 px are the upper and lower border; with a line of 15 px the list is 7 * 15 + 2 = 107
    // px high.
    _listbox->setFixedHeight(LIST_LINES * line + 2);
    row->addWidget(_listbox, 0, 0);
    row->setColumnMinimumWidth(1, 16);

    auto* right = new QWidget(this);
    auto* grid = new QGridLayout(right);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);

    grid->addWidget(settings_style::label(right, QStringLiteral("Name:")), 0, 0);
    _name_entry = settings_style::entry(right, NAME_CHARS);
    _name_entry->setObjectName(QStringLiteral("preset_name"));
    grid->addWidget(form::padded(_name_entry, 8, 0, 12, 0), 0, 1, 1, 4);
    _reset_btn = make_button(right, QStringLiteral("⟳ Reset defaults"), "preset_reset");
    _reset_btn->setEnabled(false);  // nothing shown yet
    grid->addWidget(form::padded(_reset_btn, 0, 0, 4, 0), 0, 5, 1, 5);

    // Label and entry i take columns 2i and 2i + 1, so the last pair (i = 4) sits in columns 8 and
    // 9. The spans in the row above fit this: the name covers columns 1 to 4, the reset button 5
    // to 9.
    for (std::size_t i = 0; i < _param_entries.size(); ++i) {
        const int col = 2 * static_cast<int>(i);
        QLabel* lbl = settings_style::label(right, QString::fromUtf8(PARAM_LABELS[i]) + QLatin1Char(':'));
        grid->addWidget(form::padded(lbl, i == 0 ? 0 : 10, 6, 2, 0), 1, col);
        QLineEdit* e = settings_style::entry(right, PARAM_CHARS);
        e->setText(value_text(Json(DEFAULT_TEMPO_PRESET.*TEMPO_PRESET_FIELDS[i].field)));
        e->setObjectName(QString::fromLatin1(preset_names::KEYS[i]));
        _param_entries[i] = e;
        grid->addWidget(form::padded(e, 0, 6, 2, 0), 1, col + 1);
    }

    _add_btn = make_button(right, QStringLiteral("+ New preset"), "preset_add");
    grid->addWidget(form::padded(_add_btn, 0, 8, 0, 0), 2, 0, 1, 2);
    _delete_btn = make_button(right, QStringLiteral("✕ Delete"), "preset_delete");
    grid->addWidget(form::padded(_delete_btn, 8, 8, 0, 0), 2, 2, 1, 2);
    grid->setRowStretch(3, 1);
    row->addWidget(right, 0, 2, Qt::AlignTop);
    row->setColumnStretch(3, 1);

    connect(_listbox, &QListWidget::itemSelectionChanged, this, [this] { _on_preset_lb_select(); });
    connect(_add_btn, &QPushButton::clicked, this, [this] { _add_preset(); });
    connect(_delete_btn, &QPushButton::clicked, this, [this] { _delete_preset(); });
    connect(_reset_btn, &QPushButton::clicked, this, [this] { _reset_preset(); });
}

void PresetEditor::restore(const Config& cfg) {
    // The lookups by name need an object, so a value of another type is replaced by an empty one.
    _working_presets = cfg.presets.is_object() ? cfg.presets : Json::object();
    // Stays empty when there is no preset at all; the name entry is then cleared and the parameter
    // entries keep their texts.
    std::string active;
    if (_working_presets.contains(cfg.preset))
        active = cfg.preset;
    else if (!_working_presets.empty())
        active = _working_presets.begin().key();
    _current_preset_name = active;
    _update_preset_listbox(active);
    _name_entry->setText(q(active));
    if (_working_presets.contains(active)) _load_preset_fields(active);
    update_delete_button();
}

bool PresetEditor::sync_to(Config& cfg, QString* /*problem*/) {
    // Comes first, because it may rename the current preset, and both the presets and the active
    // name must carry the new name.
    _flush_current_to_working();
    cfg.presets = _working_presets;
    cfg.invalid.erase("presets");
    std::string active = _current_preset_name;
    if (!_working_presets.contains(active) && !_working_presets.empty()) active = _working_presets.begin().key();
    cfg.preset = active;
    cfg.invalid.erase("preset");
    auto it = _working_presets.find(active);
    // Without an active record to read from, the five parameters in cfg stay as they were.
    if (it == _working_presets.end() || !it->is_object()) return true;
    for (std::size_t i = 0; i < CONFIG_PRESET_FIELDS.size(); ++i) {
        auto v = it->find(preset_names::KEYS[i]);
        // A flush can keep a stored value that is no number. It stays in the presets, but the
        // parameter in cfg and its mark in `invalid` are left untouched.
        if (v == it->end() || !v->is_number() || !std::isfinite(v->get<double>())) continue;
        cfg.*CONFIG_PRESET_FIELDS[i] = Number::from_json(*v);
        cfg.invalid.erase(preset_names::KEYS[i]);
    }
    return true;
}

void PresetEditor::_update_preset_listbox(const std::string& select_name) {
    // Clearing and filling would otherwise run _on_preset_lb_select on a half-built list. The
    // second blocker, in highlight, restores the state it found, so the signals stay blocked until
    // this one ends.
    const QSignalBlocker block(_listbox);
    _listbox->clear();
    for (const std::string& name : preset_names::names(_working_presets)) _listbox->addItem(q(name));
    highlight(select_name);
}

void PresetEditor::highlight(const std::string& name) {
    const QSignalBlocker block(_listbox);
    const auto names = preset_names::names(_working_presets);
    auto it = std::find(names.begin(), names.end(), name);
    // The row is an index into names(), so it fits the list only while both hold the same names in
    // the same order. A differing count shows that they do not, and nothing is marked.
    if (it == names.end() || _listbox->count() != static_cast<int>(names.size())) {
        _listbox->clearSelection();
        return;
    }
    const int row = static_cast<int>(it - names.begin());
    _listbox->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
    _listbox->scrollToItem(_listbox->item(row));
}

// Does nothing without a current preset. A blank name keeps the old one. A parameter text that
// does not parse keeps the stored value, or gives 0.0 when there is none: with 60 stored, "abc"
// leaves 60.
void PresetEditor::_flush_current_to_working() {
    if (!_working_presets.contains(_current_preset_name)) return;
    const QString typed = _name_entry->text().trimmed();
    std::string new_name = typed.isEmpty() ? _current_preset_name : typed.toStdString();
    if (new_name != _current_preset_name && _working_presets.contains(new_name)) {
        new_name = _current_preset_name;  // that name is taken: refused without a word
        _name_entry->setText(q(new_name));
    }
    // Refers into the working copy, which rename replaces as a whole, so the record has to be
    // complete before the renaming below.
    const Json& old = _working_presets[_current_preset_name];
    Json record = Json::object();
    for (std::size_t i = 0; i < _param_entries.size(); ++i) {
        const char* key = preset_names::KEYS[i];
        if (auto v = number_text::parse_number(_param_entries[i]->text().toStdString()))
            record[key] = *v;
        else if (old.is_object() && old.contains(key))
            record[key] = old[key];
        else
            record[key] = 0.0;
    }
    if (new_name != _current_preset_name) {
        preset_names::rename(_working_presets, _current_preset_name, new_name);
        // The name has to follow before the record is stored, or the assignment at the end would
        // create a second entry under the old name.
        _current_preset_name = new_name;
        _update_preset_listbox(new_name);
    }
    _working_presets[_current_preset_name] = std::move(record);
}

// Leaves the name entry alone. A parameter that the record lacks is shown as 0, and the reset
// button is enabled for built-in names only.
void PresetEditor::_load_preset_fields(const std::string& name) {
    auto it = _working_presets.find(name);
    for (std::size_t i = 0; i < _param_entries.size(); ++i) {
        Json v = 0;
        if (it != _working_presets.end() && it->is_object() && it->contains(preset_names::KEYS[i]))
            v = (*it)[preset_names::KEYS[i]];
        _param_entries[i]->setText(value_text(v));
        // Shows a text longer than the entry from its start.
        _param_entries[i]->setCursorPosition(0);
    }
    _reset_btn->setEnabled(preset_names::is_factory(name));
}

void PresetEditor::_on_preset_lb_select() {
    const auto selected = _listbox->selectedItems();
    if (selected.isEmpty()) {
        highlight(_current_preset_name);  // a click beside the names keeps the current one marked
        return;
    }
    // Copied before the flush, which may rename the old preset, rebuild the list and so delete the
    // selected item.
    const std::string name = selected.front()->text().toStdString();
    if (name == _current_preset_name) return;
    _flush_current_to_working();
    _current_preset_name = name;
    _name_entry->setText(q(name));
    _load_preset_fields(name);
    // A rename during the flush has marked the renamed preset, so the mark is set again on the
    // chosen one.
    highlight(name);
    update_delete_button();
}

// The flush comes first so that the copy includes edits not stored yet. From "Auto" the new name
// is "Auto (copy)", or "Auto (copy) 2" when that is taken.
void PresetEditor::_add_preset() {
    _flush_current_to_working();
    const bool has_current = _working_presets.contains(_current_preset_name);
    const std::string base = has_current ? _current_preset_name + " (copy)" : std::string("New Preset");
    const std::string name = preset_names::free_name(_working_presets, base);
    // The values used when there is no current record to copy, or an empty one.
    Json record = DEFAULT_PRESETS["Auto"];
    if (has_current) {
        const Json& current = _working_presets[_current_preset_name];
        if (current.is_object() && !current.empty()) record = current;
    }
    _working_presets[name] = std::move(record);
    _current_preset_name = name;
    _update_preset_listbox(name);
    show_current();
}

// There is no flush here: the typed edits belong to the preset that goes away, and show_current
// replaces them. The last preset is refused, so one is left to become current.
void PresetEditor::_delete_preset() {
    if (_working_presets.size() <= 1) return;
    auto names = preset_names::names(_working_presets);
    auto it = std::find(names.begin(), names.end(), _current_preset_name);
    if (it == names.end()) return;
    const auto pos = static_cast<std::size_t>(it - names.begin());
    _working_presets.erase(_current_preset_name);
    names.erase(it);
    // The preset that moves into the gap becomes current, or the new last one when the end was
    // deleted. Of A, B, C, deleting B (pos 1) gives C, and deleting C (pos 2) gives min(2, 1) = 1,
    // which is B.
    _current_preset_name = names[std::min(pos, names.size() - 1)];
    _update_preset_listbox(_current_preset_name);
    show_current();
}

// Goes by the stored name, not the typed one. The name entry is not touched, so a new name typed
// before the reset is still applied by the next flush.
void PresetEditor::_reset_preset() {
    if (!preset_names::is_factory(_current_preset_name) || !_working_presets.contains(_current_preset_name)) return;
    _working_presets[_current_preset_name] = DEFAULT_PRESETS[_current_preset_name];
    _load_preset_fields(_current_preset_name);
}

void PresetEditor::show_current() {
    _name_entry->setText(q(_current_preset_name));
    _load_preset_fields(_current_preset_name);
    update_delete_button();
}

// Mirrors the limit in _delete_preset, so it has to run after presets are restored, added or
// deleted.
void PresetEditor::update_delete_button() { _delete_btn->setEnabled(_working_presets.size() > 1); }

}  // namespace ritmora
