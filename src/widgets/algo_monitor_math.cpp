/*
 * Turns the engine's raw readings into pixel columns, rows, labels and colours for the monitor.
 * Results depend on the arguments alone: what has to last from one redraw to the next, such as the
 * onset scale or the stream position, is kept by the caller and passed in. For the onset plot,
 * window_shift tells how far the window moved, anchor_onsets places its hops in columns,
 * next_scale updates the full scale and value_y turns values into rows. finite_or_zero and clamps
 * come before the casts to int in value_y, score_x and the confidence functions.
 */
#include "widgets/algo_monitor_math.h"

#include <algorithm>
#include <cmath>

#include "icon/pixel_round.h"
#include "widgets/display_theme.h"

namespace ritmora::algo {

namespace {
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }
}  // namespace

void reduce_onsets(std::span<const double> flux, std::span<const double> thr, std::span<const std::uint8_t> ons, int w,
                   OnsetColumns& out) {
    const std::size_t n = std::min({flux.size(), thr.size(), ons.size()});
    out.flux.clear();
    out.thr.clear();
    out.ons.clear();
    if (w <= 0 || n == 0) return;
    const std::size_t cols = std::min(n, static_cast<std::size_t>(w));
    out.flux.reserve(cols);
    out.thr.reserve(cols);
    out.ons.reserve(cols);
    if (n <= static_cast<std::size_t>(w)) {
        for (std::size_t i = 0; i < n; ++i) {
            out.flux.push_back(finite_or_zero(flux[i]));
            out.thr.push_back(finite_or_zero(thr[i]));
            out.ons.push_back(ons[i] ? 1 : 0);
        }
        return;
    }
    const std::size_t wc = static_cast<std::size_t>(w);
    for (std::size_t i = 0; i < wc; ++i) {
        // With n = 512 and w = 200, column 0 takes hops 0 and 1 (512 / 200 = 2) and column 1 hops
        // 2 to 4 (1024 / 200 = 5). As n > w here, no column comes out empty.
        const std::size_t a = i * n / wc;
        const std::size_t b = std::min((i + 1) * n / wc, n);
        double f = 0.0, t = 0.0;
        std::uint8_t o = 0;
        bool first = true;
        for (std::size_t k = a; k < b; ++k) {
            const double fk = finite_or_zero(flux[k]), tk = finite_or_zero(thr[k]);
            // The first hop sets the maximum, not 0, so a column of negative values keeps its real
            // one.
            f = first ? fk : std::max(f, fk);
            t = first ? tk : std::max(t, tk);
            first = false;
            if (ons[k]) o = 1;
        }
        out.flux.push_back(f);
        out.thr.push_back(t);
        out.ons.push_back(o);
    }
}

// Never returns less than SCALE_FLOOR, so the result can be divided by even for a silent window.
// Once a peak of 10 has left the window, the next calls give 9.97 and then about 9.94, until a
// present value is larger.
double next_scale(double scale_max, const OnsetColumns& cols) {
    double m = SCALE_FLOOR;
    for (double v : cols.flux) m = std::max(m, v);
    for (double v : cols.thr) m = std::max(m, v);
    return std::max(m, scale_max * SCALE_DECAY);
}

std::uint64_t stream_px(std::uint64_t hop, std::size_t n, int w) {
    // n = 1 would divide by zero, and w = 0 would turn w - 1 into a huge unsigned number.
    if (n < 2 || w < 1) return 0;
    return hop * static_cast<std::uint64_t>(w - 1) / static_cast<std::uint64_t>(n - 1);
}

void anchor_onsets(std::span<const double> flux, std::span<const double> thr, std::span<const std::uint8_t> ons,
                   std::uint64_t first, int w, AnchoredColumns& out) {
    const std::size_t n = std::min({flux.size(), thr.size(), ons.size()});
    out.flux.clear();
    out.thr.clear();
    out.ons.clear();
    out.x.clear();
    if (w <= 0 || n == 0) return;
    const std::uint64_t right = stream_px(first + n - 1, n, w);
    for (std::size_t i = 0; i < n; ++i) {
        // With n = 4 and w = 6, first = 0 puts the hops at 0, 1, 3, 5; first = 1 gives 0, 2, 4, 5.
        // The three hops kept have each moved left by exactly 1, although their spacing is uneven.
        const int x = (w - 1) - static_cast<int>(right - stream_px(first + i, n, w));
        const double f = finite_or_zero(flux[i]), t = finite_or_zero(thr[i]);
        const std::uint8_t o = ons[i] ? 1 : 0;
        // Columns never decrease along the window, so a hop can share one only with the entry
        // added last.
        if (!out.x.empty() && out.x.back() == x) {
            out.flux.back() = std::max(out.flux.back(), f);
            out.thr.back() = std::max(out.thr.back(), t);
            out.ons.back() = static_cast<std::uint8_t>(out.ons.back() | o);
            continue;
        }
        out.x.push_back(x);
        out.flux.push_back(f);
        out.thr.push_back(t);
        out.ons.push_back(o);
    }
}

std::optional<std::size_t> window_shift(std::span<const double> before_flux, std::span<const double> before_thr,
                                        std::span<const std::uint8_t> before_ons, std::span<const double> flux,
                                        std::span<const double> thr, std::span<const std::uint8_t> ons,
                                        std::size_t max_shift) {
    const std::size_t n = flux.size();
    if (n == 0 || before_flux.size() != n || thr.size() != n || ons.size() != n || before_thr.size() != n ||
        before_ons.size() != n)
        return std::nullopt;
    // The cap at n - 1 leaves at least one hop to compare; at k = n the loop below would be empty
    // and match anything. Counting upwards makes an unchanged or constant window report 0.
    for (std::size_t k = 0; k <= std::min(max_shift, n - 1); ++k) {
        bool same = true;
        for (std::size_t i = 0; i + k < n && same; ++i)
            same = flux[i] == before_flux[i + k] && thr[i] == before_thr[i + k] && ons[i] == before_ons[i + k];
        if (same) return k;
    }
    return std::nullopt;
}

int spread_x(int i, int n, int w) {
    if (n < 2) return 0;
    // long long keeps i * (w - 1) from overflowing int. The last point, i = n - 1, lands exactly
    // on w - 1.
    return static_cast<int>(static_cast<long long>(i) * (w - 1) / (n - 1));
}

int value_y(double v, double full_scale, int h) {
    const double frac = std::clamp(finite_or_zero(v / full_scale), -1.0, 1.0);
    // With h = 60 a full-scale value lands on row 2, half of it on 60 - 2 - 28 = 30, and zero on
    // 58.
    const int y = h - PLOT_INSET_PX - static_cast<int>(std::floor(frac * (h - 2 * PLOT_INSET_PX)));
    // The inner max keeps the bounds in order when h is below twice the inset; std::clamp requires
    // that.
    return std::clamp(y, PLOT_INSET_PX, std::max(PLOT_INSET_PX, h - PLOT_INSET_PX));
}

double stability(std::span<const double> bpm_history) {
    if (bpm_history.size() < static_cast<std::size_t>(STABILITY_MIN_VALUES)) return -1.0;
    const auto tail = bpm_history.last(std::min(bpm_history.size(), static_cast<std::size_t>(STABILITY_WINDOW)));
    double mean = 0.0;
    for (double v : tail) mean += v;
    mean /= static_cast<double>(tail.size());
    double var = 0.0;
    for (double v : tail) var += (v - mean) * (v - mean);
    return std::sqrt(var / static_cast<double>(tail.size()));
}

Readout octave_readout(const std::string& fix) {
    if (fix.empty()) return {QStringLiteral("\u2014"), display::FG_DIM, display::PANEL_BG};
    return {QString::fromStdString(fix), display::WHITE, display::ACCENT};
}

Readout stability_readout(double s) {
    // Written as a negation so that NaN ends here too, along with the -1 for too few values.
    if (!(s >= 0.0)) return {QStringLiteral("\u00b1--"), display::FG_DIM, display::PANEL_BG};
    if (s < STABLE_BELOW_BPM)
        return {QStringLiteral("\u00b1") + QString::number(s, 'f', 2), display::GREEN, display::PANEL_BG};
    if (s < WOBBLY_FROM_BPM)
        return {QStringLiteral("\u00b1") + QString::number(s, 'f', 2), display::YELLOW, display::PANEL_BG};
    return {QStringLiteral("\u00b1") + QString::number(s, 'f', 1), display::ACCENT, display::PANEL_BG};
}

Readout precision_readout(int beats, bool active) {
    // The count outranks the flag: an active grid still shows SYNC until it has GRID_SYNC_BEATS.
    if (beats == 0) return {QStringLiteral("\u2014"), display::FG_DIM, display::PANEL_BG};
    if (beats < GRID_SYNC_BEATS) return {QStringLiteral("SYNC"), display::YELLOW, display::PANEL_BG};
    if (active) return {QStringLiteral("HIGH"), display::GREEN, display::PANEL_BG};
    return {QStringLiteral("NORM"), display::FG_DIM, display::PANEL_BG};
}

Readout prior_readout(double prior, bool tap_active, bool adapted) {
    if (!(prior > 0.0)) return {QStringLiteral("\u2014"), display::FG_DIM, display::PANEL_BG, false};
    const QString bpm = round_label(prior);
    // A tapped tempo wins over an adapted one, and it alone enables the reset button.
    if (tap_active) return {bpm + QStringLiteral(" (Override)"), display::YELLOW, display::PANEL_BG, true};
    if (adapted) return {bpm + QStringLiteral(" (Adaptive)"), display::GREEN, display::PANEL_BG, false};
    return {bpm + QStringLiteral(" (Preset)"), display::FG_DIM, display::PANEL_BG, false};
}

int confidence_fill(double conf, int w) {
    const double c = std::clamp(finite_or_zero(conf), 0.0, 1.0);
    return static_cast<int>(c * w);
}

QColor confidence_colour(double conf) {
    if (conf >= CONF_GOOD) return display::GREEN;
    if (conf >= CONF_FAIR) return display::YELLOW;
    return display::ACCENT;
}

int confidence_percent(double conf) {
    // Limited only to keep the cast in range, not to 0..100: 0.876 gives 87, and 1.2 gives 120
    // although confidence_fill stops at the full width.
    const double pct = std::clamp(finite_or_zero(conf) * 100.0, -1e6, 1e6);
    return static_cast<int>(std::trunc(pct));
}

QString round_label(double v) {
    if (!std::isfinite(v)) return QStringLiteral("?");
    return QString::number(round_half_even(v), 'f', 0);
}

Window history_window(std::span<const double> h) {
    Window win;
    if (h.empty()) return win;
    const auto [mn, mx] = std::minmax_element(h.begin(), h.end());
    win.lo = *mn - HISTORY_PAD_BPM;
    win.hi = *mx + HISTORY_PAD_BPM;
    // A steady 120 gives 118..122, only 4 wide, and is widened to 117.5..122.5, so tiny changes
    // are not blown up to the full height.
    if (win.hi - win.lo < HISTORY_MIN_SPAN_BPM) {
        const double mid = (win.lo + win.hi) / 2;
        win.lo = mid - HISTORY_MIN_SPAN_BPM / 2;
        win.hi = mid + HISTORY_MIN_SPAN_BPM / 2;
    }
    return win;
}

std::vector<int> score_grid(double bpm_min, double bpm_max) {
    std::vector<int> marks;
    if (!std::isfinite(bpm_min) || !std::isfinite(bpm_max)) return marks;
    // The + 1 before rounding down skips a mark on bpm_min itself: 60 and 65 both start at 80.
    // With a maximum of 200 the last mark is 180.
    const double first = std::floor(bpm_min / SCORE_GRID_STEP_BPM + 1) * SCORE_GRID_STEP_BPM;
    const double end = std::floor(bpm_max);
    for (double b = first; b < end && static_cast<int>(marks.size()) < SCORE_GRID_MAX_MARKS; b += SCORE_GRID_STEP_BPM)
        marks.push_back(static_cast<int>(b));
    return marks;
}

int score_x(double bpm, double bpm_min, double bpm_max, int w) {
    const double range = bpm_max - bpm_min;
    // Clamped before the cast, so a far-off tempo cannot overflow int; the last clamp then pins it
    // to an edge. For 60..200 and w = 202, 130 BPM gives 0.5 * 200 + 1 = 101.
    const double frac = std::clamp(finite_or_zero((bpm - bpm_min) / range), -1.0, 2.0);
    const int x = static_cast<int>(std::floor(frac * (w - 2))) + 1;
    return std::clamp(x, 1, std::max(1, w - 1));
}

}  // namespace ritmora::algo
