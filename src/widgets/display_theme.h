#pragma once
// The theme as QColor values for the live displays, with the displays' own literal colours.
// UI thread only (fonts).

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QRect>

#include "theme/theme.h"

namespace ritmora::display {

inline const QColor DARK_BG{theme::DARK_BG};
inline const QColor PANEL_BG{theme::PANEL_BG};
inline const QColor FIELD_BG{theme::FIELD_BG};
inline const QColor ACCENT{theme::ACCENT};
inline const QColor ACCENT2{theme::ACCENT2};
inline const QColor FG{theme::FG};
inline const QColor FG_DIM{theme::FG_DIM};
inline const QColor GREEN{theme::GREEN};

inline const QColor WHITE{theme::WHITE};
inline const QColor YELLOW{theme::YELLOW};  // warnings, threshold lines
inline const QColor METER_GREEN{"#00c853"};
inline const QColor METER_RED{"#f44336"};
inline const QColor GRID{"#252545"};
inline const QColor PLOT_FILL{"#0a3d2e"};
inline const QColor SCORE_FILL{"#1a1040"};
inline const QColor SCORE_LINE{"#6040c0"};

// A 1-px frame along the inside of r: the pixels drawRect(r.adjusted(0, 0, -1, -1)) sets with a
// 1-px pen, filled as four strips (the pen's stroker costs far more, 50 times a second).
inline void draw_frame(QPainter& p, const QRect& r, const QColor& c) {
    if (r.width() <= 0 || r.height() <= 0) return;
    p.fillRect(r.left(), r.top(), r.width(), 1, c);
    p.fillRect(r.left(), r.bottom(), r.width(), 1, c);
    p.fillRect(r.left(), r.top(), 1, r.height(), c);
    p.fillRect(r.right(), r.top(), 1, r.height(), c);
}

inline const QFont& font_mono() { return theme::fonts().FONT_MONO; }
inline const QFont& font_tiny() { return theme::fonts().FONT_TINY; }
inline const QFont& font_big() { return theme::fonts().FONT_BIG; }
inline const QFont& font_label() { return theme::fonts().FONT_LABEL; }
inline const QFont& font_head() { return theme::fonts().FONT_HEAD; }

}  // namespace ritmora::display
