#include "widgets/algo_monitor_plots.h"

#include <algorithm>
#include <cmath>

#include <QFontMetrics>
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

void begin_canvas(QPainter& p, const QWidget& w) { p.fillRect(w.rect(), display::DARK_BG); }

void end_canvas(QPainter& p, const QWidget& w) {
    p.setBrush(Qt::NoBrush);
    p.setPen(display::ACCENT2);
    p.drawRect(0, 0, w.width() - 1, w.height() - 1);
}

}  // namespace

void ColumnFill::build(const std::vector<QPoint>& curve, int bottom) {
    rects.clear();
    if (curve.empty()) return;
    const int x0 = curve.front().x(), x1 = curve.back().x();
    if (x1 < x0) return;
    tops.assign(static_cast<std::size_t>(x1 - x0 + 1), bottom + 1);
    auto top_at = [&](int x) -> int& { return tops[static_cast<std::size_t>(x - x0)]; };
    for (std::size_t i = 0; i < curve.size(); ++i) {
        const QPoint a = curve[i];
        if (a.x() < x0 || a.x() > x1) continue;
        top_at(a.x()) = std::min(top_at(a.x()), a.y());
        if (i + 1 == curve.size()) break;
        const QPoint b = curve[i + 1];
        const int dx = b.x() - a.x();
        for (int x = a.x() + 1; x < b.x() && x <= x1; ++x) {
            const int y = a.y() + static_cast<int>(std::lround(static_cast<double>(b.y() - a.y()) * (x - a.x()) / dx));
            top_at(x) = std::min(top_at(x), y);
        }
    }
    for (int x = x0; x <= x1; ++x)
        if (const int t = top_at(x); t <= bottom) rects.emplace_back(x, t, 1, bottom - t + 1);
}

void ColumnFill::build_line(const std::vector<QPoint>& curve) {
    rects.clear();
    if (curve.size() == 1) rects.emplace_back(curve.front().x(), curve.front().y(), 1, 1);
    for (std::size_t i = 0; i + 1 < curve.size(); ++i) {
        const QPoint a = curve[i], b = curve[i + 1];
        const int dx = b.x() - a.x();
        if (dx <= 0) {
            rects.emplace_back(a.x(), std::min(a.y(), b.y()), 1, std::abs(b.y() - a.y()) + 1);
            continue;
        }
        // Column x holds the run from its own height towards the next column's.
        int y = a.y();
        for (int x = a.x(); x < b.x(); ++x) {
            const int next =
                a.y() + static_cast<int>(std::lround(static_cast<double>(b.y() - a.y()) * (x + 1 - a.x()) / dx));
            const int step = next > y ? next - 1 : (next < y ? next + 1 : y);
            rects.emplace_back(x, std::min(y, step), 1, std::abs(step - y) + 1);
            y = next;
        }
    }
    if (curve.size() >= 2) rects.emplace_back(curve.back().x(), curve.back().y(), 1, 1);
}

namespace {

// A 1-px curve drawn as column runs.
void column_line(QPainter& p, const std::vector<QPoint>& curve, const QColor& c, ColumnFill& line) {
    line.build_line(curve);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRects(line.rects.data(), static_cast<int>(line.rects.size()));
}

// Area under a curve, closed along the bottom inset line.
void fill_under(QPainter& p, const std::vector<QPoint>& curve, int h, const QColor& c, ColumnFill& fill) {
    fill.build(curve, h - PLOT_INSET_PX);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRects(fill.rects.data(), static_cast<int>(fill.rects.size()));
}

void polyline(QPainter& p, const std::vector<QPoint>& pts, const QColor& c) {
    p.setPen(QPen(c, 0));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(pts.data(), static_cast<int>(pts.size()));
}

void init_canvas(QWidget& w, int height) {
    w.setAttribute(Qt::WA_OpaquePaintEvent);
    w.setFixedHeight(height);
    w.setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The onset plot's legend, always the same: drawn once into a pixmap of the box's size.
const QRect LEGEND_BOX(QPoint(2, 2), QPoint(104, 15));

QPixmap draw_legend(qreal dpr) {
    QPixmap pm(LEGEND_BOX.size() * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(display::DARK_BG);
    QPainter p(&pm);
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
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumHeight(HEIGHT_PX);
    setMaximumHeight(QWIDGETSIZE_MAX);
}

void OnsetPlot::set_data(std::span<const double> flux, std::span<const double> thr, std::span<const std::uint8_t> ons) {
    const int w = width(), h = height();
    if (w < algo::MIN_PLOT_W_PX || flux.empty()) {
        if (!blank_) {
            blank_ = true;
            flux_.clear();
            thr_.clear();
            onset_x_.clear();
            update();
        }
        return;
    }
    algo::reduce_onsets(flux, thr, ons, w, cols_);
    const int n = static_cast<int>(cols_.flux.size());
    if (n < 2) return;  // leaves the plot as it was
    scale_max_ = algo::next_scale(scale_max_, cols_);

    next_flux_.resize(static_cast<std::size_t>(n));
    next_thr_.resize(static_cast<std::size_t>(n));
    next_onset_x_.clear();
    for (int i = 0; i < n; ++i) {
        const int x = algo::spread_x(i, n, w);
        next_flux_[static_cast<std::size_t>(i)] =
            QPoint(x, algo::value_y(cols_.flux[static_cast<std::size_t>(i)], scale_max_, h));
        next_thr_[static_cast<std::size_t>(i)] =
            QPoint(x, algo::value_y(cols_.thr[static_cast<std::size_t>(i)], scale_max_, h));
        if (cols_.ons[static_cast<std::size_t>(i)]) next_onset_x_.push_back(x);
    }
    if (!blank_ && next_flux_ == flux_ && next_thr_ == thr_ && next_onset_x_ == onset_x_) return;
    blank_ = false;
    flux_.swap(next_flux_);
    thr_.swap(next_thr_);
    onset_x_.swap(next_onset_x_);
    update();
}

void OnsetPlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    begin_canvas(p, *this);
    const int h = height();
    if (!blank_ && flux_.size() >= 2) {
        fill_under(p, flux_, h, display::PLOT_FILL, fill_);
        column_line(p, flux_, display::GREEN, flux_line_);
        column_line(p, thr_, display::YELLOW, thr_line_);
        p.setPen(QPen(display::ACCENT, 0));
        for (int x : onset_x_) p.drawLine(x, 0, x, h - 1);

        const qreal dpr = devicePixelRatioF();
        if (legend_.isNull() || legend_.devicePixelRatio() != dpr) legend_ = draw_legend(dpr);
        p.drawPixmap(LEGEND_BOX.topLeft(), legend_);
    }
    end_canvas(p, *this);
}

// ---- tempo history plot ----

void HistoryPlot::compute(std::span<const double> history, int w, int h, Geometry& out) {
    out.curve.clear();
    out.blank = w < algo::MIN_PLOT_W_PX || history.size() < 2;
    if (out.blank) {
        out.mid_y = out.last_y = 0;
        out.lo = out.hi = 0.0;
        return;
    }
    const algo::Window win = algo::history_window(history);
    out.lo = win.lo;
    out.hi = win.hi;
    const double span = win.hi - win.lo;
    const int n = static_cast<int>(history.size());
    out.curve.reserve(history.size());
    for (int i = 0; i < n; ++i)
        out.curve.emplace_back(algo::spread_x(i, n, w),
                               algo::value_y(history[static_cast<std::size_t>(i)] - win.lo, span, h));
    out.mid_y = algo::value_y((win.lo + win.hi) / 2 - win.lo, span, h);
    out.last_y = out.curve.back().y();
}

HistoryPlot::HistoryPlot(QWidget* parent) : QWidget(parent) { init_canvas(*this, HEIGHT_PX); }

void HistoryPlot::set_data(std::span<const double> history) {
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
    if (!(top >= algo::SCALE_FLOOR)) top = 1.0;
    for (int b : algo::score_grid(bpm_min, bpm_max)) out.grid.emplace_back(algo::score_x(b, bpm_min, bpm_max, w), b);
    const std::size_t n = std::min(scores.size(), bpms.size());
    out.curve.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.curve.emplace_back(algo::score_x(bpms[i], bpm_min, bpm_max, w), algo::value_y(scores[i], top, h));
    if (peak_bpm > 0.0 && std::isfinite(peak_bpm)) {
        out.peak_x = algo::score_x(peak_bpm, bpm_min, bpm_max, w);
        out.peak_bpm = peak_bpm;
    }
}

ScorePlot::ScorePlot(QWidget* parent) : QWidget(parent) { init_canvas(*this, HEIGHT_PX); }

void ScorePlot::set_data(std::span<const double> scores, std::span<const double> bpms, double bpm_min, double bpm_max,
                         double peak_bpm) {
    compute(scores, bpms, bpm_min, bpm_max, peak_bpm, width(), height(), next_);
    if (next_ == geom_) return;
    std::swap(geom_, next_);
    update();
}

void ScorePlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    begin_canvas(p, *this);
    const int h = height();
    if (!geom_.blank && geom_.curve.size() >= 2) {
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
    colour_ = algo::confidence_colour(0.0);
}

void ConfidenceBar::set_confidence(double conf) {
    if (width() < 2) return;
    const int fill = algo::confidence_fill(conf, width());
    const QColor colour = algo::confidence_colour(conf);
    const int pct = algo::confidence_percent(conf);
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
    p.drawText(rect(), Qt::AlignCenter, QString::number(percent_) + QLatin1Char('%'));
    end_canvas(p, *this);
}

}  // namespace ritmora
