#pragma once
// The application icon: a metronome drawn on a 64-unit design grid at any pixel size.
// Thread-safe (pure functions on local images).

#include <QImage>
#include <QPoint>

namespace ritmora::icon {

inline constexpr int DESIGN_GRID = 64;
inline constexpr double ROD_LENGTH = 47.0;    // design units
inline constexpr double ROD_LEAN_DEG = 18.0;  // to the right of vertical
inline constexpr double WEIGHT_AT = 0.42;     // fraction of the rod length from the pivot
inline constexpr double OUTLINE_W = 1.5, TICK_W = 1.0, ROD_W = 2.0, WEIGHT_OUTLINE_W = 1.0;
inline constexpr double PIVOT_R = 2.5, TIP_R = 2.0, WEIGHT_HALF_DIAG = 5.0;

// Colours as (r, g, b, a); written straight into the pixels, alpha included.
struct Rgba {
    int r, g, b, a;
};
inline constexpr Rgba BODY{15, 52, 96, 255};
inline constexpr Rgba BODY_LT{22, 68, 128, 255};
inline constexpr Rgba GREEN{0, 212, 170, 255};
inline constexpr Rgba FG{224, 224, 224, 255};
inline constexpr Rgba TICK{180, 180, 180, 140};

// Where the parts land at one size, in pixels.
struct Geometry {
    double scale = 1.0;
    int outline_w = 1, tick_w = 1, rod_w = 1, weight_outline_w = 1;
    int pivot_r = 1, tip_r = 1, weight_d = 1;
    QPoint pivot, tip, weight;
};

// A design point or length at the given scale, rounded half to even (lengths at least 1).
QPoint to_px(double x, double y, double scale);
int to_px_len(double v, double scale);
Geometry geometry(int size);

// The icon as a size x size ARGB32 (not premultiplied) image, no anti-aliasing.
QImage make(int size = 64);

}  // namespace ritmora::icon
