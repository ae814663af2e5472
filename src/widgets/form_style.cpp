/*
 * Dresses Qt widgets handed in by the caller, with colours and fonts from theme. Entries and
 * comboboxes get a style sheet, labels and checkboxes get direct colours, and padded() wraps a
 * widget in a spacing cell. Fixed widths are computed from a character count plus the borders and
 * padding that the style sheets use, so the two must change together. The refused mark lives as a
 * dynamic property on the entry, where the sheet set by style_entry() picks it up.
 */
#include "widgets/form_style.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>

#include "theme/theme.h"

namespace ritmora::form {

namespace {

constexpr int ENTRY_BORDER_PX = 1;
constexpr int ENTRY_PAD_X_PX = 2;
constexpr int ENTRY_PAD_Y_PX = 1;
// QLineEdit keeps 2 px of its own on each side of the text.
constexpr int LINE_EDIT_INNER_PX = 2;
constexpr const char* REFUSED = "refused";

QString c(const char* colour) { return QString::fromLatin1(colour); }

}  // namespace

// The first arg() call fills %1 to %5. Each later call fills the lowest marker left, so the order
// border, vertical padding, horizontal padding, disabled colour has to match %6 to %9.
void style_entry(QLineEdit* entry, int chars) {
    const auto& f = theme::fonts();
    entry->setFont(f.FONT_MONO);
    entry->setStyleSheet(
        QStringLiteral("QLineEdit { background-color: %1; color: %2; border: %6px solid %3;"
                       " padding: %7px %8px; selection-background-color: %3; selection-color: %2; }"
                       "QLineEdit:focus { border-color: %4; }"
                       "QLineEdit[refused=\"true\"] { border-color: %5; }"
                       "QLineEdit:disabled { color: %9; }")
            .arg(c(theme::FIELD_BG), c(theme::FG), c(theme::ACCENT2), c(theme::GREEN), c(theme::ACCENT))
            .arg(ENTRY_BORDER_PX)
            .arg(ENTRY_PAD_Y_PX)
            .arg(ENTRY_PAD_X_PX)
            .arg(c(theme::FG_DIM)));
    // Text width plus 2 * (1 + 2 + 2) = 10 px, so that `chars` characters fit between the paddings
    // and borders.
    const int w = theme::char_width(f.FONT_MONO, chars) + 2 * (ENTRY_BORDER_PX + ENTRY_PAD_X_PX + LINE_EDIT_INNER_PX);
    entry->setFixedWidth(w);
}

void mark_refused(QLineEdit* entry, bool refused) {
    // A property that was never set reads as false, so clearing an unmarked entry ends here and
    // skips the costly repolish.
    if (is_marked_refused(entry) == refused) return;
    entry->setProperty(REFUSED, refused);
    // Qt does not re-evaluate property selectors when a property changes; without unpolish and
    // polish the border would keep its old colour.
    entry->style()->unpolish(entry);
    entry->style()->polish(entry);
    entry->update();
}

bool is_marked_refused(const QLineEdit* entry) { return entry->property(REFUSED).toBool(); }

void style_label(QLabel* label, const char* fg, const char* bg) {
    label->setFont(theme::fonts().FONT_LABEL);
    // Text that looks like markup is shown literally instead of being rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    theme::set_colors(label, c(bg), c(fg));
}

void style_checkbox(QCheckBox* box, const char* fg) {
    box->setFont(theme::fonts().FONT_LABEL);
    QPalette pal = box->palette();
    // The style outlines the indicator in a darker shade of the window colour: FG_DIM gives a
    // border that shows on the dark backgrounds. The checkbox itself paints no background.
    pal.setColor(QPalette::Window, QColor(c(theme::FG_DIM)));
    pal.setColor(QPalette::WindowText, QColor(c(fg)));
    pal.setColor(QPalette::Base, QColor(c(theme::DARK_BG)));  // the indicator
    pal.setColor(QPalette::Text, QColor(c(theme::FG)));       // its check mark
    box->setPalette(pal);
    // Keeps the Window colour set above from being filled in behind the checkbox.
    box->setAutoFillBackground(false);
    box->setCursor(Qt::PointingHandCursor);
}

QString combobox_style() {
    // The arrow is a box of zero size whose borders form a triangle 8 px wide and 5 px high: the
    // side borders take the button's colour %3 and vanish into it, the top border stays visible in
    // %2.
    return QStringLiteral(
               "QComboBox { background-color: %1; color: %2; border: 1px solid %3; padding: 1px 4px; }"
               "QComboBox:disabled { color: %4; }"
               "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right;"
               " width: 16px; background-color: %3; border: none; }"
               "QComboBox::down-arrow { image: none; width: 0; height: 0; border-left: 4px solid %3;"
               " border-right: 4px solid %3; border-top: 5px solid %2; }"
               "QComboBox QAbstractItemView { background-color: %1; color: %2; border: 1px solid %3;"
               " selection-background-color: %3; selection-color: %2; outline: 0; }")
        .arg(c(theme::DARK_BG), c(theme::FG), c(theme::ACCENT2), c(theme::FG_DIM));
}

// The width adds 2 * (1 + 4) + 16 + 4 = 30 px to the text; the 1, 4 and 16 repeat the border,
// padding and button width written in combobox_style().
void style_combobox(QComboBox* box, int chars) {
    box->setFont(theme::fonts().FONT_LABEL);
    box->setStyleSheet(combobox_style());
    box->setCursor(Qt::PointingHandCursor);
    // The text, its padding and border, and the arrow button.
    box->setFixedWidth(theme::char_width(theme::fonts().FONT_LABEL, chars) + 2 * (1 + 4) + 16 + 4);
}

QWidget* padded(QWidget* w, int left, int top, int right, int bottom) {
    // The parent is read before addWidget() moves `w` into the cell. If `w` has no parent, neither
    // has the cell, and the caller owns it.
    auto* cell = new QWidget(w->parentWidget());
    auto* l = new QHBoxLayout(cell);
    l->setContentsMargins(left, top, right, bottom);
    l->setSpacing(0);
    l->addWidget(w, 0, Qt::AlignLeft | Qt::AlignVCenter);
    // The stretch takes the spare width, so `w` stays at the left when the grid column is wider.
    l->addStretch(1);
    return cell;
}

}  // namespace ritmora::form
