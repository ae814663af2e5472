#pragma once
// The engine monitor's plot canvases. Each keeps the pixel geometry of its last redraw and
// repaints only when that geometry changes. UI thread only.

#include <cstdint>
#include <span>
#include <vector>

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include "widgets/algo_monitor_math.h"

namespace ritmora {

// The area under a curve as one rectangle per pixel column (much cheaper to fill 50 times a
// second than the polygon); the stores keep their capacity.
struct ColumnFill {
    std::vector<int> tops;
    std::vector<QRect> rects;
    // Columns from the curve (points in ascending x) down to `bottom`, the curve interpolated
    // linearly between its points; where points share a column the highest counts.
    void build(const std::vector<QPoint>& curve, int bottom);
    // The curve itself as a 1-px line: per column the vertical run to the next point's height.
    void build_line(const std::vector<QPoint>& curve);
};

// Onset detection signal, threshold and onset marks, against a decaying full scale. The curves
// are kept in an image anchored to the stream: as the window moves on, the image scrolls (a ring
// of columns: nothing is moved) and only the newest columns (and the oldest, whose hops left) are
// drawn, pixel by pixel (the same pixels as the painter's rectangles and lines, which
// draw_whole() uses); what is shown is scrolled by the window system and only those columns are
// painted. The full scale used for drawing follows the decaying one in steps of SCALE_STEP (at
// most a pixel), and at once when it rises.
class OnsetPlot : public QWidget {
public:
    static constexpr int HEIGHT_PX = 56;
    static constexpr double SCALE_STEP = 0.02;           // relative fall of the full scale that redraws all
    static constexpr std::size_t MAX_SCROLL_HOPS = 128;  // a window moved on further is drawn anew
    explicit OnsetPlot(QWidget* parent = nullptr);
    void set_data(std::span<const double> flux, std::span<const double> thr, std::span<const std::uint8_t> ons);
    double scale_max() const { return scale_max_; }
    double drawn_scale() const { return drawn_scale_; }
    bool blank() const { return blank_; }
    const std::vector<QPoint>& flux_points() const { return flux_; }
    const std::vector<int>& onset_columns() const { return onset_x_; }
    // Columns drawn into the image since construction (a full drawing counts the width).
    long long columns_drawn() const { return columns_drawn_; }
    // The curves as drawn so far, without legend and frame (null before the first drawing).
    QImage plot_image() const;
    // The same picture drawn whole with a painter from the current points (for comparisons).
    QImage draw_whole() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool image_fits(qreal dpr) const;
    void new_image(qreal dpr);
    // Columns [x0, x1) of the picture: with a painter, or written pixel by pixel (ratio 1 only).
    void draw_columns(QImage& target, int x0, int x1, bool painter, std::vector<QPoint>& flux, std::vector<QPoint>& thr,
                      ColumnFill& fill, ColumnFill& flux_line, ColumnFill& thr_line) const;
    void redraw(int scrolled_px, bool whole);

    algo::AnchoredColumns cols_;
    double scale_max_ = algo::SCALE_FLOOR;  // survives stop and start
    double drawn_scale_ = 0.0;              // the full scale of the pixmap
    bool blank_ = true;
    std::vector<QPoint> flux_, thr_, next_flux_, next_thr_, part_flux_, part_thr_;
    std::vector<int> onset_x_, next_onset_x_;
    std::vector<double> seen_flux_, seen_thr_;  // the last window, to find how far the next one moved on
    std::vector<std::uint8_t> seen_ons_;
    std::uint64_t first_hop_ = 0;  // stream index of the window's first hop
    std::uint64_t right_px_ = 0;   // stream pixel of the newest hop as drawn
    std::size_t drawn_n_ = 0;      // window length and width the pixmap was drawn for
    int drawn_w_ = 0;
    QImage plot_;     // a ring: widget column x at (x + origin_) modulo the width
    int origin_ = 0;  // 0 but at a ratio of 1 while scrolling
    long long columns_drawn_ = 0;
    ColumnFill fill_, flux_line_, thr_line_;
    QPixmap legend_;  // drawn once
};

// Recent tempo history in a window of at least 5 BPM.
class HistoryPlot : public QWidget {
public:
    static constexpr int HEIGHT_PX = 40;
    struct Geometry {
        bool blank = true;
        int mid_y = 0, last_y = 0;
        double lo = 0.0, hi = 0.0;
        std::vector<QPoint> curve;
        bool operator==(const Geometry&) const = default;
    };
    static void compute(std::span<const double> history, int w, int h, Geometry& out);

    explicit HistoryPlot(QWidget* parent = nullptr);
    void set_data(std::span<const double> history);
    const Geometry& geometry_now() const { return geom_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Geometry geom_, next_;
    ColumnFill fill_;
    std::vector<double> seen_;  // the history the geometry is from
    QSize seen_size_;
};

// Harmonic-sum score per candidate tempo over the configured range, with the peak marked.
class ScorePlot : public QWidget {
public:
    static constexpr int HEIGHT_PX = 40;
    struct Geometry {
        bool blank = true;
        std::vector<QPoint> grid;  // x, tempo of each mark
        std::vector<QPoint> curve;
        int peak_x = -1;  // -1: no peak
        double peak_bpm = 0.0;
        bool operator==(const Geometry&) const = default;
    };
    static void compute(std::span<const double> scores, std::span<const double> bpms, double bpm_min, double bpm_max,
                        double peak_bpm, int w, int h, Geometry& out);

    explicit ScorePlot(QWidget* parent = nullptr);
    void set_data(std::span<const double> scores, std::span<const double> bpms, double bpm_min, double bpm_max,
                  double peak_bpm);
    const Geometry& geometry_now() const { return geom_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Geometry geom_, next_;
    ColumnFill fill_;
    // What the geometry is from: the curve changes a few times a second, the poll runs 50.
    std::vector<double> seen_scores_, seen_bpms_;
    double seen_min_ = 0.0, seen_max_ = 0.0, seen_peak_ = 0.0;
    QSize seen_size_;
};

// Confidence as a coloured bar with the truncated percentage over it.
class ConfidenceBar : public QWidget {
public:
    static constexpr int WIDTH_PX = 72, HEIGHT_PX = 16;
    explicit ConfidenceBar(QWidget* parent = nullptr);
    void set_confidence(double conf);
    int fill_px() const { return fill_; }
    QColor colour() const { return colour_; }
    int percent() const { return percent_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int fill_ = 0;
    QColor colour_;
    int percent_ = 0;
};

}  // namespace ritmora
