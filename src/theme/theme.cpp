/*
 * Supplies the shared fonts and two ways of colouring widgets: a style sheet for flat buttons and
 * a palette for plain frames and labels. A button is set up once by style_flat_button, which
 * stores its margins as dynamic properties; recolor_button later rebuilds the sheet from those, so
 * callers pass only colours.
 */
#include "theme/theme.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QPalette>
#include <QWidget>

namespace ritmora::theme {

namespace {

#ifdef _WIN32
constexpr const char* MONO_FAMILY = "Consolas";
constexpr const char* SANS_FAMILY = "Segoe UI";
#else
constexpr const char* MONO_FAMILY = "Menlo";
constexpr const char* SANS_FAMILY = "Helvetica Neue";
#endif

}  // namespace

QFont make_font(const char* family, int point_size, bool bold, bool mono) {
    QFont f(QString::fromUtf8(family), point_size, bold ? QFont::Bold : QFont::Normal);
    if (mono) {
        f.setStyleHint(QFont::Monospace, QFont::PreferMatch);
        f.setFixedPitch(true);
    } else {
        f.setStyleHint(QFont::SansSerif);
    }
    return f;
}

// The initialisers follow the field order of Fonts, so reordering the struct means reordering
// these. Building waits for the first call because fonts need the application object.
const Fonts& fonts() {
    static const Fonts f{
        make_font(MONO_FAMILY, 10, false, true), make_font(MONO_FAMILY, 8, false, true),
        make_font(MONO_FAMILY, 48, true, true),  make_font(SANS_FAMILY, 9, false, false),
        make_font(SANS_FAMILY, 10, true, false), make_font(MONO_FAMILY, 14, false, true),
    };
    return f;
}

// CSS padding takes the vertical value first, hence %4 before %3: pad_x 10 and pad_y 0 give
// "padding: 0px 10px". Each single arg call fills the lowest marker left, so the order of the
// calls matters.
QString flat_button_style(const QString& bg, const QString& fg, int pad_x, int pad_y) {
    return QStringLiteral(
               "QAbstractButton { background-color: %1; color: %2; border: none; padding: %4px %3px; }"
               "QAbstractButton:disabled { color: %5; }")
        .arg(bg, fg)
        .arg(pad_x)
        .arg(pad_y)
        .arg(QString::fromLatin1(FG_DIM));
}

void style_flat_button(QAbstractButton* button, const QString& bg, const QString& fg, const QFont& font, int pad_x,
                       int pad_y) {
    button->setFont(font);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    button->setProperty("pad_x", pad_x);
    button->setProperty("pad_y", pad_y);
    // Must come after the margins are stored, since the sheet is built from those properties.
    recolor_button(button, bg, fg);
}

void recolor_button(QAbstractButton* button, const QString& bg, const QString& fg) {
    // Setting a style sheet makes Qt restyle the widget, so repeated calls with unchanged colours
    // stop here. The sheet test still lets a button through that has the properties but no sheet
    // yet.
    if (button->property("bg").toString() == bg && button->property("fg").toString() == fg &&
        !button->styleSheet().isEmpty())
        return;
    button->setProperty("bg", bg);
    button->setProperty("fg", fg);
    button->setStyleSheet(
        flat_button_style(bg, fg, button->property("pad_x").toInt(), button->property("pad_y").toInt()));
}

void set_colors(QWidget* widget, const QString& bg, const QString& fg) {
    QPalette pal = widget->palette();
    pal.setColor(QPalette::Window, QColor(bg));
    if (!fg.isEmpty()) {
        pal.setColor(QPalette::WindowText, QColor(fg));
        pal.setColor(QPalette::Text, QColor(fg));
    }
    widget->setPalette(pal);
    // Without this a child widget would not paint its own Window colour and the parent's
    // background would show.
    widget->setAutoFillBackground(true);
}

int char_width(const QFont& font, int chars) { return QFontMetrics(font).horizontalAdvance(QLatin1Char('0')) * chars; }

}  // namespace ritmora::theme
