/*
 * Builds a fixed-size form for one JSON target record, fills it, and writes it back on OK. The
 * constructor runs build_form, build_buttons and _restore in that order, since the layout stacks
 * the parts as they are added and _restore needs the widgets to exist. The PATHS table drives the
 * five path rows in building, filling and saving alike. _ok checks port and offset before it
 * touches the record, so a refusal leaves it unchanged. The record is held by reference and must
 * outlive the dialog.
 */
#include "widgets/target_edit_dialog.h"

#include <cmath>
#include <cstdint>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "theme/theme.h"
#include "widgets/form_style.h"
#include "widgets/number_text.h"
#include "widgets/target_fields.h"

namespace ritmora {

namespace {

// One path row: its caption and the two record keys it edits. The keys also serve as the object
// names of the entry and the checkbox.
struct PathField {
    const char* label;
    const char* path_key;
    const char* flag_key;
    bool empty_is_default;  // an emptied entry stores the default path instead of ""
};

// The index here is also the index into _path_e and _send_cb, and it sets the grid row, so a
// reordering moves the rows on screen while each entry keeps its own key.
constexpr std::array<PathField, TargetEditDialog::PATH_COUNT> PATHS{{
    {"BPM path:", "bpm_path", "send_bpm", false},
    {"Beat path:", "beat_path", "send_beat", false},
    {"Bar path:", "bar_path", "send_bar", true},
    {"Conf path:", "conf_path", "send_conf", true},
    {"Resync path:", "resync_path", "send_resync", true},
}};

constexpr int NAME_CHARS = 32;
constexpr int PROTOCOL_CHARS = 5;
constexpr int IP_CHARS = 32;
constexpr int PORT_CHARS = 7;
constexpr int PATH_CHARS = 44;
constexpr int NORM_CHARS = 6;

QString c(const char* colour) { return QString::fromLatin1(colour); }
QString q(const std::string& s) { return QString::fromStdString(s); }

// Built once on first use and shared by the helpers below. Reading a const object with [] inserts
// nothing, so every key asked for must exist in default_osc_target().
const Json& defaults() {
    static const Json d = default_osc_target();
    return d;
}
QString default_text(const char* key) { return q(defaults()[key].get<std::string>()); }
bool default_flag(const char* key) { return defaults()[key].get<bool>(); }
double default_number(const char* key) { return defaults()[key].get<double>(); }

QLabel* make_label(QWidget* parent, const QString& text, const char* fg = theme::FG) {
    auto* lbl = new QLabel(text, parent);
    form::style_label(lbl, fg, theme::DARK_BG);
    return lbl;
}

QLineEdit* make_entry(QWidget* parent, const char* name, int chars) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    form::style_entry(e, chars);
    return e;
}

// A 1 px ACCENT2 line across the form, with spacing above and below.
QWidget* make_rule(QWidget* parent, int above, int below) {
    auto* cell = new QWidget(parent);
    auto* l = new QVBoxLayout(cell);
    l->setContentsMargins(0, above, 0, below);
    auto* line = new QFrame(cell);
    line->setFixedHeight(1);
    theme::set_colors(line, c(theme::ACCENT2));
    l->addWidget(line);
    return cell;
}

}  // namespace

// The window title uses the trimmed name from the record, so a missing or blank one gives "New
// Target", while the name entry filled later shows the default name for a missing key. Without an
// opener the dialog has no parent and keeps its own icon.
TargetEditDialog::TargetEditDialog(QWidget* opener, Json& record)
    : QDialog(opener ? opener->window() : nullptr), _data(record) {
    const QString name = target_fields::text(_data, "name", QString()).trimmed();
    setWindowTitle(QStringLiteral("Target — ") + (name.isEmpty() ? QStringLiteral("New Target") : name));
    theme::set_colors(this, c(theme::DARK_BG), c(theme::FG));
    if (QWidget* owner = parentWidget()) setWindowIcon(owner->windowIcon());
    setWindowModality(Qt::ApplicationModal);

    auto* top = new QVBoxLayout(this);
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(0);
    // The window also follows its size hint, so it grows when the problem line appears and shrinks
    // again when that is hidden.
    top->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
    build_form();
    build_buttons();
    // Runs before the checkbox is connected, so setChecked here does not reach _toggle_norm
    // through the signal; _restore calls it itself at the end.
    _restore();
    connect(_norm_cb, &QCheckBox::toggled, this, [this] { _toggle_norm(); });
    // textEdited fires for typing but not for setText, so only the user's own change removes the
    // mark. Typing in either entry hides the message, as both share the one label, but clears the
    // mark of that entry alone.
    for (QLineEdit* e : {_port_e, _offset_e})
        connect(e, &QLineEdit::textEdited, this, [this, e] {
            form::mark_refused(e, false);
            _problem_lbl->hide();
        });
    _name_e->setFocus();
}

// Lays everything on one grid of five columns: caption, entry, caption, entry, Send box. Rows 0
// and 1 hold name, protocol, IP and port, row 2 a line, rows 3 to 7 the paths, row 8 a line, then
// normalisation, offset and the problem text. The rows after the paths are literal numbers, so a
// sixth path needs them moved down by one.
void TargetEditDialog::build_form() {
    auto* form = new QWidget(this);
    auto* grid = new QGridLayout(form);
    grid->setContentsMargins(16, 12, 16, 4);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    auto label = [&](const QString& text, int row, int col, int left = 0) {
        grid->addWidget(form::padded(make_label(form, text), left, 3, 4, 3), row, col);
    };
    auto entry = [&](QWidget* e, int row, int col, int span = 1) {
        grid->addWidget(form::padded(e, 0, 3, 8, 3), row, col, 1, span);
    };

    label(QStringLiteral("Name:"), 0, 0);
    _name_e = make_entry(form, "name", NAME_CHARS);
    entry(_name_e, 0, 1);
    label(QStringLiteral("Protocol:"), 0, 2, 16);
    _proto_cb = new QComboBox(form);
    _proto_cb->setObjectName(QStringLiteral("protocol"));
    form::style_combobox(_proto_cb, PROTOCOL_CHARS);
    grid->addWidget(form::padded(_proto_cb, 0, 3, 0, 3), 0, 3);

    label(QStringLiteral("IP:"), 1, 0);
    _ip_e = make_entry(form, "ip", IP_CHARS);
    entry(_ip_e, 1, 1);
    label(QStringLiteral("Port:"), 1, 2, 16);
    _port_e = make_entry(form, "port", PORT_CHARS);
    entry(_port_e, 1, 3);

    grid->addWidget(make_rule(form, 8, 6), 2, 0, 1, 5);

    for (int i = 0; i < PATH_COUNT; ++i) {
        const PathField& p = PATHS[static_cast<std::size_t>(i)];
        label(QString::fromUtf8(p.label), 3 + i, 0);
        _path_e[static_cast<std::size_t>(i)] = make_entry(form, p.path_key, PATH_CHARS);
        // Spans columns 1 to 3, the width that the entry, caption and entry of the upper rows take
        // together, which leaves column 4 for Send.
        entry(_path_e[static_cast<std::size_t>(i)], 3 + i, 1, 3);
        auto* send = new QCheckBox(QStringLiteral("Send"), form);
        send->setObjectName(QString::fromLatin1(p.flag_key));
        form::style_checkbox(send, theme::FG);
        _send_cb[static_cast<std::size_t>(i)] = send;
        grid->addWidget(form::padded(send, 4, 3, 0, 3), 3 + i, 4);
    }

    grid->addWidget(make_rule(form, 6, 8), 8, 0, 1, 5);

    auto* strip = new QWidget(form);
    auto* s = new QHBoxLayout(strip);
    s->setContentsMargins(0, 0, 0, 0);
    s->setSpacing(0);
    _norm_cb = new QCheckBox(QStringLiteral("Normalize BPM (0–1)"), strip);
    _norm_cb->setObjectName(QStringLiteral("bpm_normalize"));
    form::style_checkbox(_norm_cb, theme::FG);
    s->addWidget(_norm_cb);
    s->addWidget(make_label(strip, QStringLiteral("  min:"), theme::FG_DIM));
    _norm_min_e = make_entry(strip, "bpm_norm_min", NORM_CHARS);
    s->addSpacing(2);
    s->addWidget(_norm_min_e);
    s->addSpacing(10);
    s->addWidget(make_label(strip, QStringLiteral("max:"), theme::FG_DIM));
    _norm_max_e = make_entry(strip, "bpm_norm_max", NORM_CHARS);
    s->addSpacing(2);
    s->addWidget(_norm_max_e);
    s->addSpacing(10);
    s->addWidget(make_label(strip, QStringLiteral("(e.g. 20–500)"), theme::FG_DIM));
    s->addStretch(1);
    grid->addWidget(strip, 9, 0, 1, 5);

    auto* offset = new QWidget(form);
    auto* o = new QHBoxLayout(offset);
    o->setContentsMargins(0, 6, 0, 0);
    o->setSpacing(0);
    o->addWidget(make_label(offset, QStringLiteral("Beat offset ms:")));
    o->addSpacing(4);
    _offset_e = make_entry(offset, "beat_offset_ms", NORM_CHARS);
    o->addWidget(_offset_e);
    o->addSpacing(10);
    o->addWidget(
        make_label(offset, QStringLiteral("(−250 to 250; negative sends /beat and /beat/bar early)"), theme::FG_DIM));
    o->addStretch(1);
    grid->addWidget(offset, 10, 0, 1, 5);

    _problem_lbl = make_label(form, QString(), theme::ACCENT);
    _problem_lbl->setObjectName(QStringLiteral("problem"));
    // Hidden until refuse() shows it; problem_text() reads this hidden state as "no problem".
    _problem_lbl->hide();
    grid->addWidget(form::padded(_problem_lbl, 0, 6, 0, 0), 11, 0, 1, 5);

    layout()->addWidget(form);
}

void TargetEditDialog::build_buttons() {
    const auto& f = theme::fonts();
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 8, 16, 12);
    row->setSpacing(8);
    row->addStretch(1);
    auto* ok = new QPushButton(QStringLiteral("OK"), bar);
    ok->setObjectName(QStringLiteral("ok"));
    theme::style_flat_button(ok, c(theme::GREEN), c(theme::DARK_BG), f.FONT_HEAD, 16, 4);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), bar);
    cancel->setObjectName(QStringLiteral("cancel"));
    theme::style_flat_button(cancel, c(theme::ACCENT2), c(theme::FG), f.FONT_HEAD, 16, 4);
    // QDialog makes its push buttons auto-default, and Enter in an entry would then press one of
    // them. With this off, Enter neither saves nor cancels.
    for (QPushButton* b : {ok, cancel}) b->setAutoDefault(false);
    row->addWidget(ok);
    row->addWidget(cancel);
    connect(ok, &QPushButton::clicked, this, [this] { _ok(); });
    connect(cancel, &QPushButton::clicked, this, [this] { _cancel(); });
    layout()->addWidget(bar);
}

void TargetEditDialog::_restore() {
    _name_e->setText(target_fields::text(_data, "name", default_text("name")));
    const QString protocol = target_fields::protocol(_data);
    // Emptied first so that a second _restore does not list the protocols twice.
    _proto_cb->clear();
    _proto_cb->addItems({QStringLiteral("udp"), QStringLiteral("tcp")});
    // A protocol text of an older or hand-edited file stays as it is unless another is chosen.
    if (_proto_cb->findText(protocol) < 0) _proto_cb->addItem(protocol);
    _proto_cb->setCurrentText(protocol);
    _ip_e->setText(target_fields::text(_data, "ip", default_text("ip")));
    // A port of another type is shown as text too, so a wrong value can be seen and corrected; _ok
    // checks it again before it is stored.
    _port_e->setText(target_fields::text(_data, "port", QString::number(defaults()["port"].get<int>())));
    for (int i = 0; i < PATH_COUNT; ++i) {
        const PathField& p = PATHS[static_cast<std::size_t>(i)];
        _path_e[static_cast<std::size_t>(i)]->setText(target_fields::text(_data, p.path_key, default_text(p.path_key)));
        _send_cb[static_cast<std::size_t>(i)]->setChecked(
            target_fields::flag(_data, p.flag_key, default_flag(p.flag_key)));
    }
    _norm_cb->setChecked(target_fields::flag(_data, "bpm_normalize", default_flag("bpm_normalize")));
    _norm_min_e->setText(target_fields::number(_data, "bpm_norm_min", default_number("bpm_norm_min")));
    _norm_max_e->setText(target_fields::number(_data, "bpm_norm_max", default_number("bpm_norm_max")));
    // The fallback is a literal 0.0, shown as "0.0", and not read from the default target as the
    // others are.
    _offset_e->setText(target_fields::number(_data, "beat_offset_ms", 0.0));
    _toggle_norm();
}

void TargetEditDialog::_toggle_norm() {
    const bool on = _norm_cb->isChecked();
    _norm_min_e->setEnabled(on);
    _norm_max_e->setEnabled(on);
}

// Works in two stages: port and offset are parsed into locals, each able to refuse and return, and
// only then is the record written. A new check belongs before `confirmed` is set, or a refused
// form would leave a half-written record.
void TargetEditDialog::_ok() {
    std::int64_t port = defaults()["port"].get<std::int64_t>();
    const QString port_text = _port_e->text().trimmed();
    // An empty port is accepted and stores the default one. Otherwise "8000" passes, while "0",
    // "65536" and "80.5" are refused.
    if (!port_text.isEmpty()) {
        auto parsed = parse_whole(port_text);
        if (!parsed || *parsed < PORT_MIN || *parsed > PORT_MAX) {
            refuse(_port_e, PORT_PROBLEM);
            return;
        }
        port = *parsed;
    }
    double offset_ms = 0.0;
    // An empty offset counts as 0. Both limits are allowed: with the −250 to 250 range the message
    // names, "-250" passes and "-250.5" is refused.
    if (const QString t = _offset_e->text().trimmed(); !t.isEmpty()) {
        const auto parsed = parse_number(t);
        if (!parsed || *parsed < -BEAT_OFFSET_LIMIT_MS || *parsed > BEAT_OFFSET_LIMIT_MS) {
            refuse(_offset_e, OFFSET_PROBLEM);
            return;
        }
        offset_ms = *parsed;
    }
    confirmed = true;
    // A record of another JSON type is replaced by an empty object, as the keyed writes below need
    // one. Keys the form does not show stay as they are in a record that is an object.
    if (!_data.is_object()) _data = Json::object();
    _data["name"] = _name_e->text().trimmed().toStdString();
    _data["protocol"] = _proto_cb->currentText().toStdString();
    _data["ip"] = _ip_e->text().trimmed().toStdString();
    _data["port"] = port;
    for (int i = 0; i < PATH_COUNT; ++i) {
        const PathField& p = PATHS[static_cast<std::size_t>(i)];
        QString path = _path_e[static_cast<std::size_t>(i)]->text().trimmed();
        // An emptied bar, confidence or resync path gets its default back, while an emptied BPM or
        // beat path is stored as "". Blanks alone count as empty because the text was trimmed.
        if (path.isEmpty() && p.empty_is_default) path = default_text(p.path_key);
        _data[p.path_key] = path.toStdString();
    }
    for (int i = 0; i < PATH_COUNT; ++i)
        _data[PATHS[static_cast<std::size_t>(i)].flag_key] = _send_cb[static_cast<std::size_t>(i)]->isChecked();
    _data["bpm_normalize"] = _norm_cb->isChecked();
    // Unlike port and offset, these do not refuse: empty or unreadable text stores the default.
    // They are written even while normalisation is off, so the disabled entries keep their values
    // for the next time.
    _data["bpm_norm_min"] = parse_number(_norm_min_e->text()).value_or(default_number("bpm_norm_min"));
    _data["bpm_norm_max"] = parse_number(_norm_max_e->text()).value_or(default_number("bpm_norm_max"));
    // A whole offset is stored as a JSON integer and others as a float: "20.0" becomes 20 and
    // shows as "20" when the form is opened again, while "12.5" stays 12.5. The range check above
    // keeps the cast within 64 bits.
    if (offset_ms == std::trunc(offset_ms))
        _data["beat_offset_ms"] = static_cast<std::int64_t>(offset_ms);
    else
        _data["beat_offset_ms"] = offset_ms;
    accept();
}

// Selecting the whole text lets the next key typed replace it, and that edit then takes the mark
// and the message away. It does not close the dialog or touch the record.
void TargetEditDialog::refuse(QLineEdit* entry, const char* problem) {
    form::mark_refused(entry, true);
    _problem_lbl->setText(QString::fromUtf8(problem));
    _problem_lbl->show();
    entry->setFocus();
    entry->selectAll();
}

// Leaves `confirmed` false, which is how the opener can tell this from OK.
void TargetEditDialog::_cancel() { reject(); }

// isHidden() tells whether the label itself was hidden, whatever its window does, so the text is
// also right when the dialog is not on screen.
QString TargetEditDialog::problem_text() const { return _problem_lbl->isHidden() ? QString() : _problem_lbl->text(); }

}  // namespace ritmora
