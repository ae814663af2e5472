#pragma once
// The palette and fonts shared by every window, and the flat-button look built from them.
// Thread contract: UI thread only (fonts need the application object).

#include <QColor>
#include <QFont>
#include <QString>

class QAbstractButton;
class QWidget;

namespace ritmora::theme {

inline constexpr const char* DARK_BG = "#1a1a2e";
inline constexpr const char* PANEL_BG = "#16213e";
inline constexpr const char* FIELD_BG = "#111827";
inline constexpr const char* ACCENT = "#e94560";
inline constexpr const char* ACCENT2 = "#0f3460";
inline constexpr const char* FG = "#e0e0e0";
inline constexpr const char* FG_DIM = "#888888";
inline constexpr const char* GREEN = "#00d4aa";

// Literal colours used next to the theme.
inline constexpr const char* WHITE = "#ffffff";
inline constexpr const char* YELLOW = "#ffd600";

struct Fonts {
    QFont FONT_MONO;
    QFont FONT_TINY;
    QFont FONT_BIG;
    QFont FONT_LABEL;
    QFont FONT_HEAD;
    QFont FONT_UNIT;
};

// Chosen once, on first use, for this platform. The mono fonts carry a monospace style hint so a
// missing family falls back to a fixed-pitch one and the digits of the readout never jump.
const Fonts& fonts();

// A font of the given family; `mono` adds the fixed-pitch fallback.
QFont make_font(const char* family, int point_size, bool bold, bool mono);

// Style sheet of a flat button: colours, inner margins in px, no border, a dimmed disabled text.
QString flat_button_style(const QString& bg, const QString& fg, int pad_x, int pad_y);

// Applies the flat look, the font and the hand cursor to a button. The colours and margins are
// kept as the button's properties "bg", "fg", "pad_x" and "pad_y".
void style_flat_button(QAbstractButton* button, const QString& bg, const QString& fg, const QFont& font, int pad_x,
                       int pad_y);
// Gives a flat button new colours, keeping its margins.
void recolor_button(QAbstractButton* button, const QString& bg, const QString& fg);

// Solid background (and optional text colour) for a plain frame or label.
void set_colors(QWidget* widget, const QString& bg, const QString& fg = QString());

// Width in px of `chars` average characters of a font (the width of "0", as character widths go).
int char_width(const QFont& font, int chars);

}  // namespace ritmora::theme
