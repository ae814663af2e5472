/*
 * Paints the monitor's plots and confidence bar from geometry worked out before painting. set_data
 * and set_confidence turn new readings into pixels and compare them with those shown, to leave out
 * needless repaints. The history and score plots paint their stored geometry afresh in paintEvent,
 * while the onset plot keeps a finished image. At a pixel ratio of 1 that image is a ring whose
 * origin moves with the stream, so a scrolling pass draws only the columns near both ends. redraw
 * and paintEvent both write the image, and either draws it whole when its size or ratio no longer
 * fits the widget.
 */
#include "widgets/algo_monitor_plots.h"

#include <algorithm>
#include <cmath>

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>

#include "widgets/display_theme.h"

namespace ritmora {

namespace {

using algo::PLOT_INSET_PX;

enum class Anchor { west, north_east, south_east, south, north_west };

// Text placed by one point of its box, like canvas text anchors.
void draw_text(QPainter& p, int x, int y, const QString& text, Anchor a) {
    const QFontMetrics fm = p.fontMetrics();
    const int w = fm.horizontalAdvance(text), h = fm.height();
    QRect r(0, 0, w, h);
    switch (a) {
        case Anchor::west: r.moveTo(x, y - h / 2); break;
        case Anchor::north_east: r.moveTo(x - w, y); break;
        case Anchor::south_east: r.moveTo(x - w, y - h); break;
        case Anchor::south: r.moveTo(x - w / 2, y - h); break;
        case Anchor::north_west: r.moveTo(x, y); break;
    }
    p.drawText(r, Qt::AlignLeft | Qt::AlignTop, text);
}

// Covers the whole widget, as init_canvas promises Qt an opaque paint and nothing is erased
// beforehand.
void begin_canvas(QPainter& p, const QWidget& w) { p.fillRect(w.rect(), display::DARK_BG); }

void end_canvas(QPainter& p, const QWidget& w) { display::draw_frame(p, w.rect(), display::ACCENT2); }

}  // namespace

// Finds the curve's topmost row in each column between its first and last point, then makes one
// rectangle per column from there down to bottom. The curve (0,10), (4,2) with bottom 12 gives
// tops 10, 8, 6, 4, 2 and heights 3, 5, 7, 9, 11. Points are expected in ascending x.
void ColumnFill::build(const std::vector<QPoint>& curve, int bottom) {
    rects.clear();
    if (curve.empty()) return;
    const int x0 = curve.front().x(), x1 = curve.back().x();
    if (x1 < x0) return;
    // bottom + 1 marks a column the curve has not reached; the last loop makes no rectangle for
    // it.
    tops.assign(static_cast<std::size_t>(x1 - x0 + 1), bottom + 1);
    auto top_at = [&](int x) -> int& { return tops[static_cast<std::size_t>(x - x0)]; };
    for (std::size_t i = 0; i < curve.size(); ++i) {
        const QPoint a = curve[i];
        // Skipped because top_at does not check its index.
        if (a.x() < x0 || a.x() > x1) continue;
        top_at(a.x()) = std::min(top_at(a.x()), a.y());
        if (i + 1 == curve.size()) break;
        const QPoint b = curve[i + 1];
        const int dx = b.x() - a.x();
        // Points sharing a column have dx = 0, but then this loop does not run, so nothing is
        // divided by zero. Both heights still count, through the minimum above.
        for (int x = a.x() + 1; x < b.x() && x <= x1; ++x) {
            const int y = a.y() + static_cast<int>(std::lround(static_cast<double>(b.y() - a.y()) * (x - a.x()) / dx));
            top_at(x) = std::min(top_at(x), y);
        }
    }
    for (int x = x0; x <= x1; ++x)
        if (const int t = top_at(x); t <= bottom) rects.emplace_back(x, t, 1, bottom - t + 1);
}

// Builds a connected 1-px line from vertical runs, one per column of a segment. For (0,0), (2,6),
// column 0 holds rows 0 to 2, column 1 rows 3 to 5, and the end point adds row 6.
void ColumnFill::build_line(const std::vector<QPoint>& curve) {
    rects.clear();
    if (curve.size() == 1) rects.emplace_back(curve.front().x(), curve.front().y(), 1, 1);
    for (std::size_t i = 0; i + 1 < curve.size(); ++i) {
        const QPoint a = curve[i], b = curve[i + 1];
        const int dx = b.x() - a.x();
        if (dx <= 0) {
            // Both points lie in one column: a single run spans their heights, and the slope
            // division below is avoided.
            rects.emplace_back(a.x(), std::min(a.y(), b.y()), 1, std::abs(b.y() - a.y()) + 1);
            continue;
        }
        // Column x holds the run from its own height towards the next column's.
        int y = a.y();
        for (int x = a.x(); x < b.x(); ++x) {
            const int next =
                a.y() + static_cast<int>(std::lround(static_cast<double>(b.y() - a.y()) * (x + 1 - a.x()) / dx));
            // Stops one row short of the next column's height, where that column's own run begins.
            // Equal heights leave a run of one pixel.
            const int step = next > y ? next - 1 : (next < y ? next + 1 : y);
            rects.emplace_back(x, std::min(y, step), 1, std::abs(step - y) + 1);
            y = next;
        }
    }
    // Segments stop before their right end, which the following segment draws; the last point has
    // none following it.
    if (curve.size() >= 2) rects.emplace_back(curve.back().x(), curve.back().y(), 1, 1);
}

namespace {

// A 1-px curve drawn as column runs.
void column_line(QPainter& p, const std::vector<QPoint>& curve, const QColor& c, ColumnFill& line) {
    line.build_line(curve);
    // Without a pen drawRects fills exactly the given pixels; an outline would make each run
    // wider.
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRects(line.rects.data(), static_cast<int>(line.rects.size()));
}

// Area under a curve, closed along the bottom inset line.
void fill_under(QPainter& p, const std::vector<QPoint>& curve, int h, const QColor& c, ColumnFill& fill) {
    // The bottom is the row value_y gives for zero, so a zero value still fills one row.
    fill.build(curve, h - PLOT_INSET_PX);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRects(fill.rects.data(), static_cast<int>(fill.rects.size()));
}

void polyline(QPainter& p, const std::vector<QPoint>& pts, const QColor& c) {
    // Width 0 is a cosmetic pen: one device pixel wide at any scale.
    p.setPen(QPen(c, 0));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(pts.data(), static_cast<int>(pts.size()));
}

void init_canvas(QWidget& w, int height) {
    // Qt no longer clears the background, so each paintEvent has to cover the whole widget.
    w.setAttribute(Qt::WA_OpaquePaintEvent);
    w.setFixedHeight(height);
    w.setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The onset plot's legend, always the same: drawn once into a pixmap of the box's size.
const QRect LEGEND_BOX(QPoint(2, 2), QPoint(104, 15));

QPixmap draw_legend(qreal dpr) {
    QPixmap pm(LEGEND_BOX.size() * dpr);
    // With the ratio set on the pixmap, the drawing below stays in logical pixels while the pixmap
    // has the device's resolution.
    pm.setDevicePixelRatio(dpr);
    pm.fill(display::DARK_BG);
    QPainter p(&pm);
    // Lets the coordinates below be those of the plot, although the pixmap starts at the box's
    // corner.
    p.translate(-LEGEND_BOX.topLeft());
    p.setPen(QPen(display::GREEN, 0));
    p.setBrush(display::PLOT_FILL);
    p.drawRect(QRect(QPoint(5, 5), QPoint(13, 12)));
    p.setPen(QPen(display::YELLOW, 2, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(38, 8, 46, 8);
    p.setPen(QPen(display::ACCENT, 0));
    p.drawLine(70, 3, 70, 13);
    p.setFont(display::font_tiny());
    p.setPen(display::FG_DIM);
    draw_text(p, 16, 8, QStringLiteral("sig"), Anchor::west);
    draw_text(p, 49, 8, QStringLiteral("thr"), Anchor::west);
    draw_text(p, 74, 8, QStringLiteral("beat"), Anchor::west);
    return pm;
}

}  // namespace

// ---- onset plot ----

OnsetPlot::OnsetPlot(QWidget* parent) : QWidget(parent) {
    init_canvas(*this, HEIGHT_PX);
    // Undoes the fixed height set by init_canvas: HEIGHT_PX stays as the minimum, and the plot may
    // grow.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumHeight(HEIGHT_PX);
    setMaximumHeight(QWIDGETSIZE_MAX);
}

// Works out how far the window moved, places the hops, settles the scale and then hands redraw the
// scroll distance, or the order to draw everything. The order matters: the points need
// drawn_scale_, and the scroll distance needs the previous right_px_.
void OnsetPlot::set_data(std::span<const double> flux, std::span<const double> thr, std::span<const std::uint8_t> ons) {
    const int w = width(), h = height();
    if (w < algo::MIN_PLOT_W_PX || flux.empty()) {
        if (!blank_) {
            blank_ = true;
            flux_.clear();
            thr_.clear();
            onset_x_.clear();
            // With no window to compare, the next window_shift finds nothing, so the stream index
            // restarts at 0 and the plot is drawn whole.
            seen_flux_.clear();
            update();
        }
        return;
    }
    const std::size_t n = std::min({flux.size(), thr.size(), ons.size()});
    if (n < 2) return;  // leaves the plot as it was
    flux = flux.first(n);
    thr = thr.first(n);
    ons = ons.first(n);
    // Spans of an empty or differently long previous window give nothing here, which leads to a
    // full redraw below.
    const std::optional<std::size_t> moved =
        algo::window_shift(seen_flux_, seen_thr_, seen_ons_, flux, thr, ons, MAX_SCROLL_HOPS);
    // Without an overlap the old stream position means nothing for the new window, so counting
    // starts over.
    first_hop_ = moved ? first_hop_ + *moved : 0;
    seen_flux_.assign(flux.begin(), flux.end());
    seen_thr_.assign(thr.begin(), thr.end());
    seen_ons_.assign(ons.begin(), ons.end());

    algo::anchor_onsets(flux, thr, ons, first_hop_, w, cols_);
    scale_max_ = algo::next_scale(scale_max_, cols_);
    // Another hop count or width changes the spacing of the stream's pixel axis, so old columns
    // cannot be reused.
    bool whole = !moved || n != drawn_n_ || w != drawn_w_;
    // A rise is taken at once, or the curve would be cut off at the top. The slow decay is
    // followed only in steps of SCALE_STEP, because each change of drawn_scale_ alters all heights
    // and costs a full redraw.
    if (scale_max_ > drawn_scale_ || scale_max_ < drawn_scale_ * (1.0 - SCALE_STEP)) {
        drawn_scale_ = scale_max_;
        whole = true;
    }

    const std::size_t m = cols_.x.size();
    next_flux_.resize(m);
    next_thr_.resize(m);
    next_onset_x_.clear();
    for (std::size_t i = 0; i < m; ++i) {
        const int x = cols_.x[i];
        next_flux_[i] = QPoint(x, algo::value_y(cols_.flux[i], drawn_scale_, h));
        next_thr_[i] = QPoint(x, algo::value_y(cols_.thr[i], drawn_scale_, h));
        if (cols_.ons[i]) next_onset_x_.push_back(x);
    }
    const std::uint64_t right = algo::stream_px(first_hop_ + n - 1, n, w);
    // The distance on the stream's axis, valid only while n and w stay the same, which whole has
    // already checked. With n = 4 and w = 6, moving from hop 0 to 1 takes right from 5 to 6: one
    // pixel.
    const int scrolled = whole ? 0 : static_cast<int>(right - right_px_);
    right_px_ = right;
    drawn_n_ = n;
    drawn_w_ = w;
    // right_px_ is already updated at this point, so the next distance counts from this pass even
    // if nothing is drawn now.
    if (!blank_ && !whole && next_flux_ == flux_ && next_thr_ == thr_ && next_onset_x_ == onset_x_) return;
    blank_ = false;
    // Swapping keeps the capacity of both sets of buffers for the next pass.
    flux_.swap(next_flux_);
    thr_.swap(next_thr_);
    onset_x_.swap(next_onset_x_);
    redraw(scrolled, whole);
}

// Uses the same size() * dpr as new_image, so both round alike at fractional ratios.
bool OnsetPlot::image_fits(qreal dpr) const {
    return !plot_.isNull() && plot_.devicePixelRatio() == dpr && plot_.size() == size() * dpr;
}

// The new pixels are uninitialised: the caller must draw the full width before the image is shown.
void OnsetPlot::new_image(qreal dpr) {
    plot_ = QImage(size() * dpr, QImage::Format_RGB32);
    plot_.setDevicePixelRatio(dpr);
    origin_ = 0;
}

namespace {

// Solid rectangles written straight into an RGB32 image of ratio 1, inside columns [x0, x1); the
// image holds column x at (x + origin) modulo its width.
void write_rects(QImage& img, std::span<const QRect> rects, const QColor& c, int x0, int x1, int origin) {
    // rgb() is opaque, so pixels are replaced, not blended, and whatever is written last stays on
    // top.
    const QRgb v = c.rgb();
    const int h = img.height(), w = img.width();
    const qsizetype stride = img.bytesPerLine();
    uchar* const bits = img.bits();  // detaches once, not on every line
    for (const QRect& r : rects) {
        // QRect::right() is the last column inside the rectangle, hence the + 1 for a half-open
        // range.
        const int a = std::max(r.left(), x0), b = std::min(r.right() + 1, x1);
        if (a >= b) continue;
        // Splits a run that crosses the ring's end. With w = 100 and origin 30, columns 60 to 79
        // start at 90: ten pixels fill 90 to 99 and the other ten go to 0 to 9.
        const int ra = (a + origin) % w, n = b - a, first = std::min(n, w - ra);
        for (int y = std::max(r.top(), 0); y <= std::min(r.bottom(), h - 1); ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(bits + y * stride);
            std::fill(line + ra, line + ra + first, v);
            std::fill(line, line + (n - first), v);
        }
    }
}

}  // namespace

// Draws columns [x0, x1) from the stored points, with the painter or straight into the pixels.
// Only the direct way follows origin_; the painter puts column x at x, so origin_ must be 0 when
// it draws into plot_. The working buffers come from the caller, which lets draw_whole use its own
// and leave the widget's state alone.
void OnsetPlot::draw_columns(QImage& target, int x0, int x1, bool painter, std::vector<QPoint>& flux,
                             std::vector<QPoint>& thr, ColumnFill& fill, ColumnFill& flux_line,
                             ColumnFill& thr_line) const {
    const int h = height();
    x0 = std::max(x0, 0);
    x1 = std::min(x1, width());
    if (x0 >= x1) return;
    // From the last point left of x0 to the first right of x1: their segments cover the columns.
    auto first = std::lower_bound(flux_.begin(), flux_.end(), x0, [](const QPoint& a, int x) { return a.x() < x; });
    auto last = std::lower_bound(first, flux_.end(), x1, [](const QPoint& a, int x) { return a.x() < x; });
    if (first != flux_.begin()) --first;
    if (last != flux_.end()) ++last;
    // flux_ and thr_ have the same length and the same x values, so one index range serves both.
    const auto i0 = first - flux_.begin(), i1 = last - flux_.begin();
    flux.assign(flux_.begin() + i0, flux_.begin() + i1);
    thr.assign(thr_.begin() + i0, thr_.begin() + i1);
    if (painter) {
        QPainter p(&target);
        // The neighbouring points taken in reach past the columns asked for; the clip keeps their
        // segments out of the rest.
        p.setClipRect(x0, 0, x1 - x0, h);
        p.fillRect(x0, 0, x1 - x0, h, display::DARK_BG);
        fill_under(p, flux, h, display::PLOT_FILL, fill);
        column_line(p, flux, display::GREEN, flux_line);
        column_line(p, thr, display::YELLOW, thr_line);
        p.setPen(QPen(display::ACCENT, 0));
        for (int x : onset_x_)
            if (x >= x0 && x < x1) p.drawLine(x, 0, x, h - 1);
        return;
    }
    // The same layers in the same order as with the painter: background, area, flux, threshold,
    // and onset marks on top.
    const QRect all(x0, 0, x1 - x0, h);
    write_rects(target, std::span(&all, 1), display::DARK_BG, x0, x1, origin_);
    fill.build(flux, h - PLOT_INSET_PX);
    write_rects(target, fill.rects, display::PLOT_FILL, x0, x1, origin_);
    flux_line.build_line(flux);
    write_rects(target, flux_line.rects, display::GREEN, x0, x1, origin_);
    thr_line.build_line(thr);
    write_rects(target, thr_line.rects, display::YELLOW, x0, x1, origin_);
    for (int x : onset_x_)
        if (x >= x0 && x < x1) {
            const QRect mark(x, 0, 1, h);
            write_rects(target, std::span(&mark, 1), display::ACCENT, x0, x1, origin_);
        }
}

// Brings the image up to date with the stored points and asks for the matching repaint.
// scrolled_px is how far the content moved left since the last pass, and is 0 when whole is set.
void OnsetPlot::redraw(int scrolled_px, bool whole) {
    const int w = width(), h = height();
    const qreal dpr = devicePixelRatioF();
    if (!isVisible()) {
        // A hidden plot drops its image; once shown again, paintEvent finds that it does not fit
        // and draws it from the points.
        plot_ = QImage();
        return;
    }
    // Scrolling and writing pixels at a ratio of 1 only; otherwise the painter draws it all.
    const bool direct = dpr == 1.0;
    // A scroll of a full width or more leaves no old column to keep.
    if (whole || !direct || !image_fits(dpr) || scrolled_px >= w) {
        if (!image_fits(dpr)) new_image(dpr);
        // Needed when the existing image is kept: it may still be rotated from earlier scrolling.
        origin_ = 0;
        draw_columns(plot_, 0, w, !direct, part_flux_, part_thr_, fill_, flux_line_, thr_line_);
        columns_drawn_ += w;
        update();
        return;
    }
    origin_ = (origin_ + scrolled_px) % w;  // the image scrolls as a ring: nothing is moved
    // The newest stretch from two hops before the old newest one, and the oldest columns.
    const int hop_px = static_cast<int>(std::ceil(static_cast<double>(w - 1) / static_cast<double>(drawn_n_ - 1)));
    // With w = 300, 101 hops and a scroll of 3, hop_px is 3, from is 299 - 3 - 6 - 1 = 289 and
    // edge is 7: 18 columns are drawn instead of 300.
    const int from = std::max(w - 1 - scrolled_px - 2 * hop_px - 1, 0);
    const int edge = std::min(2 * hop_px + 1, w);
    draw_columns(plot_, from, w, false, part_flux_, part_thr_, fill_, flux_line_, thr_line_);
    // The left edge changes too: hops that left the window no longer shape the segments and maxima
    // there.
    draw_columns(plot_, 0, edge, false, part_flux_, part_thr_, fill_, flux_line_, thr_line_);
    columns_drawn_ += (w - from) + edge;
    // What is on screen moves along (the window system copies it); drawn anew are only the
    // columns drawn above, the legend with what moved in under it, and the frame's right side.
    if (scrolled_px > 0) {
        scroll(-scrolled_px, 0);
        update(QRect(0, LEGEND_BOX.top(), LEGEND_BOX.right() + 1, LEGEND_BOX.height()));
        update(QRect(w - 1, 0, 1, h));
    }
    update(QRect(from, 0, w - from, h));
    update(QRect(0, 0, edge, h));
}

// Gives the image in screen order. With origin 30, ring columns 30 to w - 1 come first and 0 to 29
// are appended; at origin 0 the image is already in order.
QImage OnsetPlot::plot_image() const {
    if (origin_ == 0 || plot_.isNull()) return plot_;
    QImage out(plot_.size(), plot_.format());
    out.setDevicePixelRatio(plot_.devicePixelRatio());
    const int w = plot_.width();
    for (int y = 0; y < plot_.height(); ++y) {
        const QRgb* in = reinterpret_cast<const QRgb*>(plot_.constScanLine(y));
        QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        std::copy(in + origin_, in + w, line);
        std::copy(in, in + origin_, line + (w - origin_));
    }
    return out;
}

// Draws the stored points with the painter at any ratio, into an image of its own, without
// touching plot_ or origin_.
QImage OnsetPlot::draw_whole() const {
    const qreal dpr = devicePixelRatioF();
    QImage img(size() * dpr, QImage::Format_RGB32);
    img.setDevicePixelRatio(dpr);
    std::vector<QPoint> flux, thr;
    ColumnFill fill, flux_line, thr_line;
    draw_columns(img, 0, width(), true, flux, thr, fill, flux_line, thr_line);
    return img;
}

void OnsetPlot::paintEvent(QPaintEvent* e) {
    const bool curves = !blank_ && flux_.size() >= 2;
    const qreal dpr = devicePixelRatioF();
    if (curves && !image_fits(dpr)) {  // shown again, or resized: drawn whole
        new_image(dpr);
        draw_columns(plot_, 0, width(), dpr != 1.0, part_flux_, part_thr_, fill_, flux_line_, thr_line_);
        columns_drawn_ += width();
    }
    QPainter p(this);
    if (curves) {
        const int ring = plot_.width();
        // Copies only the exposed parts, which keeps a scrolling pass cheap.
        for (const QRect& r : e->region()) {
            if (origin_ == 0) {
                // The source rectangle is in the image's device pixels, so the logical one is
                // multiplied by the ratio.
                p.drawImage(r, plot_, QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr));
                continue;
            }
            // A ring is written at ratio 1 only: its columns from the origin on, then from 0.
            const int ra = (r.left() + origin_) % ring, first = std::min(r.width(), ring - ra);
            p.drawImage(QPoint(r.left(), r.top()), plot_, QRect(ra, r.top(), first, r.height()));
            if (first < r.width())
                p.drawImage(QPoint(r.left() + first, r.top()), plot_, QRect(0, r.top(), r.width() - first, r.height()));
        }
        // Redrawn only when the ratio changes, for instance on another screen.
        if (legend_.isNull() || legend_.devicePixelRatio() != dpr) legend_ = draw_legend(dpr);
        p.drawPixmap(LEGEND_BOX.topLeft(), legend_);
    } else {
        begin_canvas(p, *this);
    }
    // Frame and legend are laid over the image and not drawn into it, so they do not travel with
    // the ring.
    end_canvas(p, *this);
}

// ---- tempo history plot ----

void HistoryPlot::compute(std::span<const double> history, int w, int h, Geometry& out) {
    out.curve.clear();
    out.blank = w < algo::MIN_PLOT_W_PX || history.size() < 2;
    if (out.blank) {
        // Fixed values make any two blank geometries equal, so set_data does not repaint a plot
        // that stays blank.
        out.mid_y = out.last_y = 0;
        out.lo = out.hi = 0.0;
        return;
    }
    const algo::Window win = algo::history_window(history);
    out.lo = win.lo;
    out.hi = win.hi;
    const double span = win.hi - win.lo;
    const int n = static_cast<int>(history.size());
    // For 120 and 122 the window is 118 to 124. With w = 200 and h = 60 the points are (0, 40) and
    // (199, 21), and the middle line is on row 30.
    out.curve.reserve(history.size());
    for (int i = 0; i < n; ++i)
        out.curve.emplace_back(algo::spread_x(i, n, w),
                               algo::value_y(history[static_cast<std::size_t>(i)] - win.lo, span, h));
    out.mid_y = algo::value_y((win.lo + win.hi) / 2 - win.lo, span, h);
    out.last_y = out.curve.back().y();
}

HistoryPlot::HistoryPlot(QWidget* parent) : QWidget(parent) { init_canvas(*this, HEIGHT_PX); }

void HistoryPlot::set_data(std::span<const double> history) {
    // The size is compared too, because the geometry depends on it: the same history has to be
    // worked out again after a resize.
    if (seen_size_ == size() && std::ranges::equal(history, seen_)) return;
    seen_.assign(history.begin(), history.end());
    seen_size_ = size();
    compute(history, width(), height(), next_);
    if (next_ == geom_) return;
    std::swap(geom_, next_);
    update();
}

void HistoryPlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    begin_canvas(p, *this);
    const int w = width(), h = height();
    if (!geom_.blank && geom_.curve.size() >= 2) {
        p.fillRect(0, geom_.mid_y, w, 1, display::GRID);
        p.setFont(display::font_tiny());
        p.setPen(display::FG_DIM);
        draw_text(p, w - 2, 4, algo::round_label(geom_.hi), Anchor::north_east);
        draw_text(p, w - 2, h - 4, algo::round_label(geom_.lo), Anchor::south_east);
        fill_under(p, geom_.curve, h, display::PLOT_FILL, fill_);
        polyline(p, geom_.curve, display::GREEN);
        p.setPen(Qt::NoPen);
        p.setBrush(display::GREEN);
        // The newest value sits at column w - 1, so the dot's box ends there instead of being
        // centred on it and cut off.
        p.drawEllipse(QRect(QPoint(w - 5, geom_.last_y - 3), QPoint(w - 1, geom_.last_y + 3)));
    }
    end_canvas(p, *this);
}

// ---- score plot ----

void ScorePlot::compute(std::span<const double> scores, std::span<const double> bpms, double bpm_min, double bpm_max,
                        double peak_bpm, int w, int h, Geometry& out) {
    out.grid.clear();
    out.curve.clear();
    out.peak_x = -1;
    out.peak_bpm = 0.0;
    const double range = bpm_max - bpm_min;
    // A range without width gives the plot no horizontal scale: it stays blank.
    out.blank = w < algo::MIN_PLOT_W_PX || scores.size() < 2 || bpms.size() < 2 || !(range > 0.0);
    if (out.blank) return;
    double top = -INFINITY;
    for (double s : scores)
        if (std::isfinite(s)) top = std::max(top, s);
    // With no finite score, or only negative or vanishing ones, 1.0 keeps the divisor in value_y
    // positive.
    if (!(top >= algo::SCALE_FLOOR)) top = 1.0;
    // Each mark keeps its column as x and its tempo as y; paintEvent prints that y as the label.
    // For 60..200 and w = 202 the first mark is (29, 80).
    for (int b : algo::score_grid(bpm_min, bpm_max)) out.grid.emplace_back(algo::score_x(b, bpm_min, bpm_max, w), b);
    const std::size_t n = std::min(scores.size(), bpms.size());
    out.curve.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.curve.emplace_back(algo::score_x(bpms[i], bpm_min, bpm_max, w), algo::value_y(scores[i], top, h));
    // peak_x stays at -1 without a usable peak. One outside the range is pinned to an edge, while
    // its label still shows the real tempo.
    if (peak_bpm > 0.0 && std::isfinite(peak_bpm)) {
        out.peak_x = algo::score_x(peak_bpm, bpm_min, bpm_max, w);
        out.peak_bpm = peak_bpm;
    }
}

ScorePlot::ScorePlot(QWidget* parent) : QWidget(parent) { init_canvas(*this, HEIGHT_PX); }

void ScorePlot::set_data(std::span<const double> scores, std::span<const double> bpms, double bpm_min, double bpm_max,
                         double peak_bpm) {
    if (seen_size_ == size() && bpm_min == seen_min_ && bpm_max == seen_max_ && peak_bpm == seen_peak_ &&
        std::ranges::equal(scores, seen_scores_) && std::ranges::equal(bpms, seen_bpms_))
        return;
    seen_scores_.assign(scores.begin(), scores.end());
    seen_bpms_.assign(bpms.begin(), bpms.end());
    seen_min_ = bpm_min;
    seen_max_ = bpm_max;
    seen_peak_ = peak_bpm;
    seen_size_ = size();
    compute(scores, bpms, bpm_min, bpm_max, peak_bpm, width(), height(), next_);
    // Changed readings can still land on the same pixels; then no repaint is needed.
    if (next_ == geom_) return;
    std::swap(geom_, next_);
    update();
}

void ScorePlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    begin_canvas(p, *this);
    const int h = height();
    if (!geom_.blank && geom_.curve.size() >= 2) {
        // Grid lines end above the strip where their labels are drawn.
        for (const QPoint& g : geom_.grid) p.fillRect(g.x(), 0, 1, h - algo::SCORE_LABEL_ROOM_PX, display::GRID);
        fill_under(p, geom_.curve, h, display::SCORE_FILL, fill_);
        polyline(p, geom_.curve, display::SCORE_LINE);
        p.setFont(display::font_tiny());
        if (geom_.peak_x >= 0) {
            QPen dash(display::GREEN, 1, Qt::CustomDashLine, Qt::FlatCap);
            dash.setDashPattern({4, 2});
            p.setPen(dash);
            p.drawLine(geom_.peak_x, 0, geom_.peak_x, h);
            p.setPen(display::GREEN);
            draw_text(p, geom_.peak_x + 3, 4, algo::round_label(geom_.peak_bpm), Anchor::north_west);
        }
        p.setPen(display::FG_DIM);
        for (const QPoint& g : geom_.grid) draw_text(p, g.x(), h - 2, QString::number(g.y()), Anchor::south);
    }
    end_canvas(p, *this);
}

// ---- confidence bar ----

ConfidenceBar::ConfidenceBar(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFixedSize(WIDTH_PX, HEIGHT_PX);
    // Matches a confidence of 0, so the colour is defined before the first reading.
    colour_ = algo::confidence_colour(0.0);
}

void ConfidenceBar::set_confidence(double conf) {
    if (width() < 2) return;
    const int fill = algo::confidence_fill(conf, width());
    const QColor colour = algo::confidence_colour(conf);
    const int pct = algo::confidence_percent(conf);
    // Compares what is visible, not conf itself: on a bar 100 px wide, 0.801 and 0.804 both fill
    // 80 px and read 80%, so nothing is repainted.
    if (fill == fill_ && colour == colour_ && pct == percent_) return;
    fill_ = fill;
    colour_ = colour;
    percent_ = pct;
    update();
}

void ConfidenceBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    begin_canvas(p, *this);
    if (fill_ > 0) p.fillRect(0, 0, fill_, height(), colour_);
    p.setFont(display::font_mono());
    p.setPen(display::WHITE);
    // Drawn after the fill, so the number stays readable at any level.
    p.drawText(rect(), Qt::AlignCenter, QString::number(percent_) + QLatin1Char('%'));
    end_canvas(p, *this);
}

}  // namespace ritmora
