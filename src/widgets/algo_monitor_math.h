#pragma once
// Drawing maths of the engine monitor: plain functions on plain values. Thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QColor>
#include <QPoint>
#include <QString>

namespace ritmora::algo {

inline constexpr double SCALE_DECAY = 0.997;  // onset full scale, per redraw
inline constexpr double SCALE_FLOOR = 1e-10;
inline constexpr int STABILITY_MIN_VALUES = 4;
inline constexpr int STABILITY_WINDOW = 20;  // latest tempo values
inline constexpr double STABLE_BELOW_BPM = 0.1;
inline constexpr double WOBBLY_FROM_BPM = 0.5;
inline constexpr double CONF_GOOD = 0.7;
inline constexpr double CONF_FAIR = 0.4;
inline constexpr int GRID_SYNC_BEATS = 16;  // beat-grid onsets before it counts as aligned
inline constexpr double HISTORY_PAD_BPM = 2.0;
inline constexpr double HISTORY_MIN_SPAN_BPM = 5.0;
inline constexpr int SCORE_GRID_STEP_BPM = 20;
inline constexpr int SCORE_GRID_MAX_MARKS = 64;
inline constexpr int SCORE_LABEL_ROOM_PX = 10;
inline constexpr int MIN_PLOT_W_PX = 4;
inline constexpr int PLOT_INSET_PX = 2;

// Onset histories reduced to at most one entry per pixel column.
struct OnsetColumns {
    std::vector<double> flux, thr;
    std::vector<std::uint8_t> ons;
};
// More entries than columns: column i covers [floor(i n / w), min(floor((i + 1) n / w), n)),
// with the maxima of flux and threshold and "any" of the onset flags; otherwise a plain copy.
// Non-finite values count as 0. Reuses the capacity of out.
void reduce_onsets(std::span<const double> flux, std::span<const double> thr, std::span<const std::uint8_t> ons, int w,
                   OnsetColumns& out);
// The decaying full scale: rises at once, sinks by SCALE_DECAY per redraw.
double next_scale(double scale_max, const OnsetColumns& cols);

// The plot of a window of n (>= 2) hops w px wide, anchored to the stream: hop a of the stream is
// at pixel floor(a (w - 1) / (n - 1)) of the stream's own axis, and the newest hop at the right
// edge (w - 1). A window moved on by k hops moves every hop it keeps by the same whole number of
// pixels, so the plot scrolls. Where several hops share a column: the maxima of flux and
// threshold and "any" of the onset flags; non-finite values count as 0.
struct AnchoredColumns : OnsetColumns {
    std::vector<int> x;  // column of each entry, ascending; the newest at w - 1
};
std::uint64_t stream_px(std::uint64_t hop, std::size_t n, int w);
// first: the stream index of the window's first hop. Reuses the capacity of out.
void anchor_onsets(std::span<const double> flux, std::span<const double> thr, std::span<const std::uint8_t> ons,
                   std::uint64_t first, int w, AnchoredColumns& out);
// The hops a window has moved on since `before`: the smallest k <= max_shift with
// now[i] == before[i + k] for every hop the two share (flux, threshold and flag). Nothing when the
// lengths differ or no k fits.
std::optional<std::size_t> window_shift(std::span<const double> before_flux, std::span<const double> before_thr,
                                        std::span<const std::uint8_t> before_ons, std::span<const double> flux,
                                        std::span<const double> thr, std::span<const std::uint8_t> ons,
                                        std::size_t max_shift);

// Point i of n spread over the width, and a value against a full scale, in pixels.
int spread_x(int i, int n, int w);
int value_y(double v, double full_scale, int h);

// Population standard deviation of the latest STABILITY_WINDOW values; -1 below 4 values.
double stability(std::span<const double> bpm_history);

// A text readout as shown: text, colours, and for the prior whether "✕" is enabled.
struct Readout {
    QString text;
    QColor fg, bg;
    bool reset_enabled = false;
    bool operator==(const Readout&) const = default;
};
Readout octave_readout(const std::string& fix);
Readout stability_readout(double s);
Readout precision_readout(int beat_grid_beats, bool beat_grid_active);
Readout prior_readout(double prior_bpm, bool tap_prior_active, bool prior_adapted);

// Confidence bar: filled width, colour and the truncated percentage.
int confidence_fill(double conf, int w);
QColor confidence_colour(double conf);
int confidence_percent(double conf);

// A whole-number label, halves to even ("122", "118").
QString round_label(double v);

// Tempo history plot window: [lo, hi] with 2 BPM margin, at least 5 BPM wide around the middle.
struct Window {
    double lo = 0.0, hi = 0.0;
};
Window history_window(std::span<const double> bpm_history);

// Score plot: grid marks at multiples of 20 strictly above bpm_min and below floor(bpm_max);
// tempos mapped to columns 1..w-1 (tempos outside the range pinned to the edges).
std::vector<int> score_grid(double bpm_min, double bpm_max);
int score_x(double bpm, double bpm_min, double bpm_max, int w);

}  // namespace ritmora::algo
