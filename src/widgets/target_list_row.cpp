/*
 * Shows one target as a row with an enabled box, name, address, protocol badge, connection dot and
 * two buttons. The row edits its own copy of the record: _open_edit lends that copy to a
 * TargetEditDialog, _refresh_labels redraws the texts from it, and get_data hands it out with the
 * current checkbox state. The checkbox is the live value of "enabled", so _data may lag behind it
 * between edits. Deleting is left to the callback, which receives the row.
 */
#include "widgets/target_list_row.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>

#include "theme/theme.h"
#include "widgets/form_style.h"
#include "widgets/target_edit_dialog.h"
#include "widgets/target_fields.h"

namespace ritmora {

namespace {

constexpr int DOT_CANVAS_PX = 12;
constexpr int DOT_SLOT_PX = 20;  // the dot and the 8 px after it, or the blank in its place
constexpr int NAME_CHARS = 16;
constexpr int ADDRESS_CHARS = 22;
constexpr int BADGE_CHARS = 4;
constexpr int PORT_DEFAULT = 8000;

QString c(const char* colour) { return QString::fromLatin1(colour); }

// A label of fixed width in characters; a longer text is cut with an ellipsis.
class FixedLabel : public QLabel {
public:
    // Font and width are set here because set_full_text measures with both; changing either later
    // does not cut the text anew.
    FixedLabel(QWidget* parent, const QFont& font, int chars, Qt::Alignment align) : QLabel(parent) {
        setFont(font);
        setTextFormat(Qt::PlainText);
        setAlignment(align | Qt::AlignVCenter);
        setFixedWidth(theme::char_width(font, chars));
    }
    // Keeps the whole text beside the cut one, so name_text(), address_text() and badge_text()
    // return what the record says and not the version with an ellipsis.
    void set_full_text(const QString& text) {
        full_ = text;
        setText(QFontMetrics(font()).elidedText(text, Qt::ElideRight, width()));
    }
    const QString& full_text() const { return full_; }

private:
    QString full_;
};

}  // namespace

// The 12 x 12 px canvas with its circle from (1, 1) to (11, 11), no outline.
class ConnectionDot : public QWidget {
public:
    explicit ConnectionDot(QWidget* parent) : QWidget(parent) { setFixedSize(DOT_CANVAS_PX, DOT_CANVAS_PX); }
    QColor fill{QString::fromLatin1(theme::FG_DIM)};

    // The repaint has to be asked for here, as writing `fill` directly changes nothing on screen.
    void set_fill(const QColor& c) {
        fill = c;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawEllipse(QRectF(1, 1, 10, 10));
    }
};

TargetListRow::TargetListRow(QWidget* parent, const Json& record, OnDelete on_delete)
    : QFrame(parent), _data(record), _on_delete(std::move(on_delete)) {
    const auto& f = theme::fonts();
    theme::set_colors(this, c(theme::PANEL_BG));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 3, 0, 3);
    row->setSpacing(0);

    _enabled = new QCheckBox(this);
    form::style_checkbox(_enabled, theme::FG);
    // A record without the key, or with a value that is neither boolean nor number, counts as
    // enabled.
    _enabled->setChecked(target_fields::flag(_data, "enabled", true));
    row->addSpacing(2);
    row->addWidget(_enabled);
    row->addSpacing(6);

    auto* name = new FixedLabel(this, f.FONT_MONO, NAME_CHARS, Qt::AlignLeft);
    theme::set_colors(name, c(theme::PANEL_BG), c(theme::FG));
    _name_lbl = name;
    row->addWidget(_name_lbl);

    auto* address = new FixedLabel(this, f.FONT_MONO, ADDRESS_CHARS, Qt::AlignLeft);
    theme::set_colors(address, c(theme::PANEL_BG), c(theme::FG_DIM));
    _ip_lbl = address;
    row->addWidget(_ip_lbl);
    row->addSpacing(8);

    auto* badge = new FixedLabel(this, f.FONT_LABEL, BADGE_CHARS, Qt::AlignHCenter);
    theme::set_colors(badge, c(theme::ACCENT2), c(theme::FG));
    _proto_lbl = badge;
    row->addWidget(_proto_lbl);
    row->addSpacing(8);

    // The slot keeps its 20 px when the dot in it is hidden, so a change between UDP and TCP does
    // not shift the row.
    auto* slot = new QWidget(this);
    slot->setFixedWidth(DOT_SLOT_PX);
    auto* slot_layout = new QHBoxLayout(slot);
    slot_layout->setContentsMargins(0, 0, 0, 0);
    _conn_canvas = new ConnectionDot(slot);
    slot_layout->addWidget(_conn_canvas, 0, Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(slot);
    row->addStretch(1);

    _edit_btn = new QPushButton(QStringLiteral("···"), this);
    theme::style_flat_button(_edit_btn, c(theme::ACCENT2), c(theme::FG), f.FONT_LABEL, 10, 0);
    row->addWidget(_edit_btn);
    row->addSpacing(6);

    _delete_btn = new QPushButton(QStringLiteral("✕"), this);
    theme::style_flat_button(_delete_btn, c(theme::ACCENT), c(theme::WHITE), f.FONT_LABEL, 0, 0);
    _delete_btn->setFixedWidth(theme::char_width(f.FONT_LABEL, 2) + 4);
    row->addSpacing(4);
    row->addWidget(_delete_btn);
    row->addSpacing(2);

    connect(_edit_btn, &QPushButton::clicked, this, [this] { _open_edit(); });
    connect(_delete_btn, &QPushButton::clicked, this, [this] {
        // An empty callback makes the button do nothing.
        if (_on_delete) _on_delete(this);
    });
    _refresh_labels();
}

// Works on a copy, so _data stays as it is. A record that is no object is returned unchanged,
// since it cannot hold the key.
Json TargetListRow::get_data() const {
    Json d = _data;
    if (d.is_object()) d["enabled"] = _enabled->isChecked();
    return d;
}

void TargetListRow::set_connected(bool connected) {
    _conn_canvas->set_fill(QColor(c(connected ? theme::GREEN : theme::ACCENT)));
}

void TargetListRow::_open_edit() {
    // The dialog has no field for "enabled" and leaves the key alone, so the box's state is stored
    // first to keep the record it edits complete.
    if (_data.is_object()) _data["enabled"] = _enabled->isChecked();
    // exec() runs its own event loop, in which the settings window can be destroyed, taking this
    // row and the dialog, its child, along. Both pointers then turn null: deleting a null pointer
    // does nothing, and the check after it keeps the code off a dead row.
    QPointer<TargetListRow> self(this);
    QPointer<TargetEditDialog> dialog(new TargetEditDialog(this, _data));
    dialog->exec();
    delete dialog.data();
    if (!self) return;  // the settings window went while the dialog was open
    // Runs after Cancel as well, where the texts come out the same but the dot returns to its
    // neutral colour.
    _refresh_labels();
}

// The casts hold because the constructor makes all three labels as FixedLabel; a label of another
// class there would break them.
void TargetListRow::_refresh_labels() {
    const QString name = target_fields::text(_data, "name", QString());
    static_cast<FixedLabel*>(_name_lbl)->set_full_text(name.isEmpty() ? QStringLiteral("—") : name);
    const QString address = target_fields::text(_data, "ip", QString()) + QLatin1Char(':') +
                            target_fields::text(_data, "port", QString::number(PORT_DEFAULT));
    static_cast<FixedLabel*>(_ip_lbl)->set_full_text(address);
    const QString protocol = target_fields::protocol(_data);
    static_cast<FixedLabel*>(_proto_lbl)->set_full_text(protocol.toUpper());
    // The connection state is not kept in the record, so the dot stays dim until the next
    // set_connected().
    _conn_canvas->set_fill(QColor(c(theme::FG_DIM)));
    // Compares the protocol as stored, so "TCP" gives the same badge as "tcp" but no dot.
    _conn_canvas->setVisible(protocol == QLatin1String("tcp"));
}

QString TargetListRow::name_text() const { return static_cast<FixedLabel*>(_name_lbl)->full_text(); }
QString TargetListRow::address_text() const { return static_cast<FixedLabel*>(_ip_lbl)->full_text(); }
QString TargetListRow::badge_text() const { return static_cast<FixedLabel*>(_proto_lbl)->full_text(); }
// Asks whether the dot itself was hidden, so the answer is right even before the row is on screen.
bool TargetListRow::dot_shown() const { return !_conn_canvas->isHidden(); }
QColor TargetListRow::dot_colour() const { return _conn_canvas->fill; }
bool TargetListRow::enabled_checked() const { return _enabled->isChecked(); }

}  // namespace ritmora
