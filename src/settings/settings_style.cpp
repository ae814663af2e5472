/*
 * Builds the widgets of the settings windows with the theme's fonts and colours. make_section
 * turns a frame into a captioned box, painted by an event filter, and returns the grid that the
 * caller fills, for instance through device_rows. An entry gets its style sheet at creation, and
 * set_problem swaps it later; a combobox gets none here, so combobox_style_sheet has to be applied
 * to it separately. Widgets belong to the parent passed in.
 */
#include "settings/settings_style.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>

#include "theme/theme.h"

namespace ritmora::settings_style {

namespace {

QString c(const char* colour) { return QString::fromLatin1(colour); }

constexpr int CAPTION_X = 8;   // caption's offset from the frame's left edge
constexpr int ENTRY_PAD = 6;   // px added to an entry's text width: border and inner margin
constexpr int COMBO_PAD = 30;  // px added to a combobox's text width: border, margin and arrow

// Draws the border and the caption of a section frame.
class CaptionPainter : public QObject {
public:
    // Being a child of the frame, the filter is deleted with it, so frame_ stays valid and nobody
    // has to keep a pointer to the filter.
    CaptionPainter(QFrame* frame, QString caption) : QObject(frame), frame_(frame), caption_(std::move(caption)) {
        frame->installEventFilter(this);
    }

protected:
    // Paint events of the frame are handled here in full: returning true keeps the frame's own
    // painting from running afterwards. Other events pass on.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != frame_ || event->type() != QEvent::Paint) return false;
        QPainter p(frame_);
        const QFont& font = theme::fonts().FONT_LABEL;
        const QFontMetrics fm(font);
        // Half the text height, so that the upper border runs through the middle of the caption.
        const int line_y = fm.height() / 2;
        p.setPen(QColor(theme::ACCENT2));
        // A 1 px outline reaches one pixel beyond the rectangle's size, hence the -1. With line_y
        // 8 and a frame 100 px high, the rectangle is 91 high and its lower line falls on the last
        // row, 99.
        p.drawRect(QRect(0, line_y, frame_->width() - 1, frame_->height() - line_y - 1));
        const int w = fm.horizontalAdvance(caption_);
        // Cuts the gap for the caption out of the border, so it has to come after the outline and
        // before the text.
        p.fillRect(QRect(CAPTION_X, 0, w, fm.height()), QColor(theme::DARK_BG));
        p.setFont(font);
        p.setPen(QColor(theme::FG_DIM));
        p.drawText(QRect(CAPTION_X, 0, w, fm.height()), Qt::AlignLeft | Qt::AlignVCenter, caption_);
        return true;
    }

private:
    QFrame* frame_;
    QString caption_;
};

// `focus` replaces `border` while the entry has the focus; passing the same colour twice makes the
// border ignore it.
QString entry_sheet(const char* border, const char* focus) {
    return QStringLiteral(
               "QLineEdit { background: %1; color: %2; border: 1px solid %3; padding: 0 2px; }"
               "QLineEdit:focus { border-color: %4; }")
        .arg(c(theme::FIELD_BG), c(theme::FG), c(border), c(focus));
}

}  // namespace

QGridLayout* make_section(QFrame* frame, const QString& caption) {
    theme::set_colors(frame, theme::DARK_BG, theme::FG);
    frame->setFrameShape(QFrame::NoFrame);
    // The spaces round a caption such as " Engine Presets " only widen the gap in the border, so
    // they are dropped from the name.
    frame->setAccessibleName(caption.trimmed());
    new CaptionPainter(frame, caption);
    auto* grid = new QGridLayout(frame);
    const int caption_h = QFontMetrics(theme::fonts().FONT_LABEL).height();
    // The 1 px is the border. The top margin clears the whole caption: with a caption of 16 px it
    // is 16 + 6 / 2 = 19 px, against 1 + 6 = 7 px at the bottom.
    grid->setContentsMargins(1 + SECTION_PAD_X, caption_h + SECTION_PAD_Y / 2, 1 + SECTION_PAD_X, 1 + SECTION_PAD_Y);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    return grid;
}

QLabel* label(QWidget* parent, const QString& text, const char* fg) {
    auto* l = new QLabel(text, parent);
    // Keeps characters such as "<" in a label or message from being read as markup.
    l->setTextFormat(Qt::PlainText);
    l->setFont(theme::fonts().FONT_LABEL);
    theme::set_colors(l, theme::DARK_BG, fg ? fg : theme::FG);
    return l;
}

QCheckBox* checkbox(QWidget* parent, const QString& text) {
    auto* b = new QCheckBox(text, parent);
    b->setFont(theme::fonts().FONT_LABEL);
    // The indicator is DARK_BG with an FG mark; its outline comes from the Window role, which
    // paints nothing here (the section's DARK_BG shows through), so it can be light enough to see.
    QPalette pal = b->palette();
    for (QPalette::ColorRole role : {QPalette::Base, QPalette::Button}) pal.setColor(role, QColor(theme::DARK_BG));
    pal.setColor(QPalette::Window, QColor(theme::FG_DIM));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(role, QColor(theme::FG));
    b->setPalette(pal);
    // With filling on, the Window colour set above would be painted behind the whole checkbox.
    b->setAutoFillBackground(false);
    return b;
}

QLineEdit* entry(QWidget* parent, int chars) {
    auto* e = new QLineEdit(parent);
    e->setFont(theme::fonts().FONT_MONO);
    e->setFixedWidth(theme::char_width(theme::fonts().FONT_MONO, chars) + ENTRY_PAD);
    e->setStyleSheet(entry_sheet(theme::ACCENT2, theme::GREEN));
    return e;
}

void set_problem(QLineEdit* e, const QString& problem) {
    // The tooltip doubles as the record of the current problem, so an unchanged one costs no new
    // style sheet. A tooltip set elsewhere would upset this comparison.
    if (e->toolTip() == problem && !e->styleSheet().isEmpty()) return;
    e->setToolTip(problem);
    e->setProperty("problem", !problem.isEmpty());
    if (problem.isEmpty())
        e->setStyleSheet(entry_sheet(theme::ACCENT2, theme::GREEN));
    else
        e->setStyleSheet(entry_sheet(theme::ACCENT, theme::ACCENT));
}

// An entry that never had a problem lacks the property, which reads as false.
bool has_problem(const QLineEdit* e) { return e->property("problem").toBool(); }

QComboBox* combobox(QWidget* parent, int chars) {
    auto* b = new QComboBox(parent);
    b->setEditable(false);
    b->setFont(theme::fonts().FONT_LABEL);
    b->setFixedWidth(theme::char_width(theme::fonts().FONT_LABEL, chars) + COMBO_PAD);
    // Keeps long items, such as device names, out of the size calculation.
    b->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    return b;
}

QPushButton* flat_button(QWidget* parent, const QString& text, const char* bg, const char* fg, bool head_font,
                         int pad_x, int pad_y) {
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    theme::style_flat_button(b, c(bg), c(fg), head_font ? theme::fonts().FONT_HEAD : theme::fonts().FONT_LABEL, pad_x,
                             pad_y);
    return b;
}

DeviceRows device_rows(QFrame* section, QGridLayout* grid, int combo_chars) {
    constexpr int COMBO_SIDE = 8, API_BELOW = 4;
    DeviceRows r;
    r.api_label = label(section, QStringLiteral("API:"));
    r.api = combobox(section, combo_chars);
    grid->addWidget(r.api_label, 0, 0);
    // The grid has no spacing of its own, so a layout round the combobox supplies the gaps.
    auto* api_cell = new QHBoxLayout;
    api_cell->setContentsMargins(COMBO_SIDE, 0, COMBO_SIDE, API_BELOW);
    api_cell->addWidget(r.api);
    grid->addLayout(api_cell, 0, 1, Qt::AlignLeft);
    grid->addWidget(label(section, QStringLiteral("Device:")), 1, 0);
    // Handed out without a closing stretch, so that the caller can append widgets first. The grid
    // owns it once it is added below.
    r.row = new QHBoxLayout;
    r.row->setSpacing(0);
    r.row->addSpacing(COMBO_SIDE);
    r.device = combobox(section, combo_chars);
    r.row->addWidget(r.device);
    grid->addLayout(r.row, 1, 1);
    // The empty third column takes the spare width, which keeps the labels and comboboxes to the
    // left.
    grid->setColumnStretch(2, 1);
    return r;
}

void add_labelled(QHBoxLayout* row, QWidget* parent, const QString& text, QWidget* widget) {
    constexpr int LABEL_LEFT = 16, LABEL_RIGHT = 4;
    row->addSpacing(LABEL_LEFT);
    row->addWidget(label(parent, text));
    row->addSpacing(LABEL_RIGHT);
    row->addWidget(widget);
}

// The arrow is a box of size 0 drawn by its borders: 4 px on each side and 5 px on top give a
// triangle 8 px wide pointing down. The side borders must have the drop-down's background colour,
// or they would show beside it.
QString combobox_style_sheet() {
    return QStringLiteral(
               "QComboBox { background: %1; color: %2; border: 1px solid %3; padding: 1px 4px;"
               " selection-background-color: %3; selection-color: %2; }"
               "QComboBox:disabled { color: %4; }"
               "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right; width: 16px;"
               " background: %3; border: none; }"
               "QComboBox::down-arrow { width: 0; height: 0; border-left: 4px solid %3; border-right: 4px solid %3;"
               " border-top: 5px solid %2; }"
               "QComboBox QAbstractItemView { background: %1; color: %2; border: 1px solid %3;"
               " selection-background-color: %3; selection-color: %2; outline: none; }")
        .arg(c(theme::DARK_BG), c(theme::FG), c(theme::ACCENT2), c(theme::FG_DIM));
}

}  // namespace ritmora::settings_style
