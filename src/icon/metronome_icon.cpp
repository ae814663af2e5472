/*
 * Draws the icon by scaling design coordinates to whole pixels and painting shapes one over the
 * other. The geometry step fixes widths, radii and the three rod points for a size; the raster
 * class then sets pixels without blending. Because a later shape replaces what lies under it, the
 * order of the drawing calls decides what stays visible: body, ticks, pivot, rod, weight, tip.
 */
#include "icon/metronome_icon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "icon/pixel_round.h"

namespace ritmora::icon {

namespace {

struct Pt {
    double x, y;
};

// Aliased drawing that writes colour and alpha straight into the pixels it covers.
// A pixel is covered when its centre (its integer coordinates) lies inside or on the shape.
class Raster {
public:
    explicit Raster(QImage& img) : img_(img) {}

    // Clips to the image, so shapes may reach past its border. The pixel is overwritten, not
    // blended: a colour with alpha 140 leaves that alpha in the image even over an opaque body.
    // The cast needs a format of 32 bits per pixel, such as the ARGB32 image that make() creates.
    void plot(int x, int y, Rgba c) {
        if (x < 0 || y < 0 || x >= img_.width() || y >= img_.height()) return;
        reinterpret_cast<QRgb*>(img_.scanLine(y))[x] = qRgba(c.r, c.g, c.b, c.a);
    }

    // Convex polygons only (every shape of the icon is convex).
    template <std::size_t N>
    void fill_convex(const std::array<Pt, N>& p, Rgba c) {
        // Works row by row: the edges crossing a row give its leftmost and rightmost x, and
        // everything between is filled. That is right only when a row meets the shape in a single
        // span.
        double ymin = p[0].y, ymax = p[0].y;
        for (const Pt& q : p) {
            ymin = std::min(ymin, q.y);
            ymax = std::max(ymax, q.y);
        }
        // Tolerance for rounding errors in the crossings: a left border computed as 12.0000000001
        // still covers pixel 12, which a bare ceil would drop.
        constexpr double EPS = 1e-9;
        for (int y = static_cast<int>(std::ceil(ymin - EPS)); y <= static_cast<int>(std::floor(ymax + EPS)); ++y) {
            double lo = INFINITY, hi = -INFINITY;
            for (std::size_t i = 0; i < N; ++i) {
                const Pt& a = p[i];
                const Pt& b = p[(i + 1) % N];
                // A horizontal edge has no single crossing and would divide by zero below, so both
                // its ends widen the span.
                if (std::abs(a.y - b.y) < EPS) {
                    if (std::abs(y - a.y) < EPS) {
                        lo = std::min({lo, a.x, b.x});
                        hi = std::max({hi, a.x, b.x});
                    }
                } else if (y >= std::min(a.y, b.y) - EPS && y <= std::max(a.y, b.y) + EPS) {
                    // Interpolates along the edge: from (0, 0) to (4, 8), row 2 is crossed at x =
                    // 0 + 2 * 4 / 8 = 1.
                    const double x = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
                    lo = std::min(lo, x);
                    hi = std::max(hi, x);
                }
            }
            // With no edge on this row the limits are still infinite, and converting them to int
            // would be undefined.
            if (lo > hi) continue;
            for (int x = static_cast<int>(std::ceil(lo - EPS)); x <= static_cast<int>(std::floor(hi + EPS)); ++x)
                plot(x, y, c);
        }
    }

    // A line of the given width between two pixels: width 1 is a Bresenham line with both ends,
    // wider lines are the rectangle reaching (w - 1) / 2 either side of the centre line.
    void line(QPoint a, QPoint b, int w, Rgba c) {
        if (w <= 1) {
            bresenham(a, b, c);
            return;
        }
        const double dx = b.x() - a.x(), dy = b.y() - a.y();
        const double len = std::hypot(dx, dy);
        // Without a length there is no direction to build a normal from, so the point becomes a w
        // x w square: for w = 4, half is 1 and the offsets run from -1 to 2.
        if (len == 0.0) {
            const int half = (w - 1) / 2;
            for (int y = a.y() - half; y <= a.y() + (w - 1 - half); ++y)
                for (int x = a.x() - half; x <= a.x() + (w - 1 - half); ++x) plot(x, y, c);
            return;
        }
        // Unit normal of the line, used to shift both ends sideways.
        const double nx = -dy / len, ny = dx / len;
        const double side = (w - 1) / 2.0;
        // The two shifts add up to w - 1, since the fill includes both borders. For w = 4, side is
        // 1.5, up is 2 and down is 1, so a horizontal line covers 2 + 1 + 1 = 4 rows.
        const double up = std::ceil(side), down = std::floor(side);
        fill_convex(std::array<Pt, 4>{{{a.x() + nx * up, a.y() + ny * up},
                                       {b.x() + nx * up, b.y() + ny * up},
                                       {b.x() - nx * down, b.y() - ny * down},
                                       {a.x() - nx * down, a.y() - ny * down}}},
                    c);
    }

    // Pixels within the radius; r * r + r keeps a radius-1 disc a full 3 x 3 block.
    void disc(QPoint centre, int r, Rgba c) {
        // For r = 2 the limit is 6: offset (2, 1) with 5 is inside and (2, 2) with 8 is outside,
        // so a 5 x 5 block loses its four corners.
        const int limit = r * r + r;
        for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx)
                if (dx * dx + dy * dy <= limit) plot(centre.x() + dx, centre.y() + dy, c);
    }

private:
    void bresenham(QPoint a, QPoint b, Rgba c) {
        int x0 = a.x(), y0 = a.y();
        const int x1 = b.x(), y1 = b.y();
        // dy is kept negative, so err balances x steps against y steps. From (0, 0) to (3, 1) err
        // starts at 2 and the pixels are (0, 0), (1, 0), (2, 1), (3, 1).
        const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
        const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
        int err = dx + dy;
        for (;;) {
            plot(x0, y0, c);
            if (x0 == x1 && y0 == y1) break;
            // Taken once before either step, so that both tests judge the same error; a diagonal
            // move passes both.
            const int e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                x0 += sx;
            }
            if (e2 <= dx) {
                err += dx;
                y0 += sy;
            }
        }
    }

    QImage& img_;
};

Pt to_pt(QPoint p) { return {static_cast<double>(p.x()), static_cast<double>(p.y())}; }

}  // namespace

// At scale 0.5, 9 gives 4.5 and lands on 4, while 23 gives 11.5 and lands on 12.
QPoint to_px(double x, double y, double scale) {
    return {static_cast<int>(round_half_even(x * scale)), static_cast<int>(round_half_even(y * scale))};
}

// The minimum keeps thin parts visible in small icons: 1.5 units at scale 0.25 is 0.375, which
// rounds to 0 and is raised to 1.
int to_px_len(double v, double scale) { return std::max(1, static_cast<int>(round_half_even(v * scale))); }

Geometry geometry(int size) {
    Geometry g;
    const double s = static_cast<double>(size) / DESIGN_GRID;
    g.scale = s;
    g.outline_w = to_px_len(OUTLINE_W, s);
    g.tick_w = to_px_len(TICK_W, s);
    g.rod_w = to_px_len(ROD_W, s);
    g.weight_outline_w = to_px_len(WEIGHT_OUTLINE_W, s);
    g.pivot_r = to_px_len(PIVOT_R, s);
    g.tip_r = to_px_len(TIP_R, s);
    g.weight_d = to_px_len(WEIGHT_HALF_DIAG, s);
    g.pivot = to_px(32, 51, s);
    const double len = ROD_LENGTH * s;
    const double lean = ROD_LEAN_DEG * std::numbers::pi / 180.0;
    // Measured from the already rounded pivot; y grows downwards, so the cosine is subtracted. At
    // size 64 the pivot is (32, 51) and the tip (46.5, 6.3), cut to (46, 6). The tip and weight
    // are truncated, unlike points that go through to_px.
    const double tx = g.pivot.x() + len * std::sin(lean), ty = g.pivot.y() - len * std::cos(lean);
    g.tip = QPoint(static_cast<int>(std::trunc(tx)), static_cast<int>(std::trunc(ty)));
    const double wx = g.pivot.x() + WEIGHT_AT * len * std::sin(lean);
    const double wy = g.pivot.y() - WEIGHT_AT * len * std::cos(lean);
    g.weight = QPoint(static_cast<int>(std::trunc(wx)), static_cast<int>(std::trunc(wy)));
    return g;
}

QImage make(int size) {
    size = std::max(1, size);
    QImage img(size, size, QImage::Format_ARGB32);
    // A new QImage has uninitialised pixels, and the shapes do not cover the whole square.
    img.fill(Qt::transparent);
    Raster r(img);
    const Geometry g = geometry(size);
    const double s = g.scale;
    auto px = [s](double x, double y) { return to_px(x, y, s); };

    // Corners in order around the outline, as both the fill and the edge loop join each one to the
    // next.
    const std::array<QPoint, 4> body{px(9, 59), px(55, 59), px(41, 9), px(23, 9)};
    r.fill_convex(std::array<Pt, 4>{{to_pt(body[0]), to_pt(body[1]), to_pt(body[2]), to_pt(body[3])}}, BODY);
    r.fill_convex(std::array<Pt, 4>{{to_pt(px(9, 59)), to_pt(px(32, 59)), to_pt(px(32, 9)), to_pt(px(23, 9))}},
                  BODY_LT);
    // Drawn after both fills, so the outline covers their borders.
    for (std::size_t i = 0; i < body.size(); ++i) r.line(body[i], body[(i + 1) % body.size()], g.outline_w, GREEN);

    for (int k = 0; k < 4; ++k) {
        const double y = 14 + 11 * k;
        // t runs from 0 at the top edge (y = 9) to 1 at the bottom (y = 59) and gives the slanted
        // sides at this height. For k = 0, y is 14, t is 0.1 and the sides are at 21.6 and 42.4.
        const double t = (y - 9) / 50;
        const double xl = 23 - 14 * t, xr = 41 + 14 * t;
        const double xm = (xl + xr) / 2;
        r.line(px(xm - 1, y), px(xr - 3, y), g.tick_w, TICK);
        // Even rows get a left half too, meeting the right one at xm - 1; odd rows stay half as
        // long.
        if (k % 2 == 0) r.line(px(xl + 3, y), px(xm - 1, y), g.tick_w, TICK);
    }

    r.disc(g.pivot, g.pivot_r, FG);
    r.line(g.pivot, g.tip, g.rod_w, GREEN);

    const QPoint w = g.weight;
    const int d = g.weight_d;
    const std::array<QPoint, 4> diamond{QPoint(w.x(), w.y() - d), QPoint(w.x() + d, w.y()), QPoint(w.x(), w.y() + d),
                                        QPoint(w.x() - d, w.y())};
    r.fill_convex(std::array<Pt, 4>{{to_pt(diamond[0]), to_pt(diamond[1]), to_pt(diamond[2]), to_pt(diamond[3])}},
                  GREEN);
    for (std::size_t i = 0; i < diamond.size(); ++i)
        r.line(diamond[i], diamond[(i + 1) % diamond.size()], g.weight_outline_w, FG);

    r.disc(g.tip, g.tip_r, FG);
    return img;
}

}  // namespace ritmora::icon
