/*
 * Turns linear channel levels into coloured bars, falling peak markers and a dB text. The
 * functions in vu do the arithmetic without touching widgets; Canvas keeps the resulting pixel
 * geometry and repaints what differs from the previous pass. LevelMeter::update_levels() drives
 * both: it updates the peaks first, then hands levels and peaks to the canvas, and refreshes the
 * text at a slower pace. reset() runs the same path with no channels.
 */
#include "widgets/level_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "widgets/display_theme.h"

namespace ritmora {

namespace vu {

// Maps decibels linearly onto the scale: 0.1 is -20 dB, so (-20 + 60) / 60 = 0.667. 0.001 is -60
// dB and gives 0; levels above 1.0 are clamped to 1.
double norm(double level) {
    // The negated comparison matters: every comparison with NaN is false, so `level <= SILENCE`
    // would let it through. The floor also keeps log10 away from zero and negative input.
    if (!(level > SILENCE)) level = SILENCE;  // also NaN
    const double n = (20.0 * std::log10(level) + RANGE_DB) / RANGE_DB;
    return std::clamp(n, 0.0, 1.0);
}

// The lower bounds are inclusive: exactly 0.7 is yellow, exactly 0.9 is red.
Zone zone_of(double normed) {
    if (normed >= RED_FROM) return Zone::red;
    if (normed >= YELLOW_FROM) return Zone::yellow;
    return Zone::green;
}

// One channel gives 12 + 2 * 2 = 16 px, eight give 96 + 14 + 4 = 114 px. Zero counts as one, and
// more than MAX_BARS adds no height.
int meter_height(int channels) {
    const int m = std::clamp(channels, 1, MAX_BARS);
    return m * BAR_H_PX + (m - 1) * BAR_GAP_PX + 2 * BAR_TOP_PX;
}

// Uses the same scale as norm(): at w = 200, -6 dB lands on 180, the pixel where bar_spans()
// starts the red zone.
int grid_x(int db, int w) { return static_cast<int>(std::floor((db + RANGE_DB) / RANGE_DB * w)); }

// Cuts the filled length at the zone starts. With w = 200 yellow starts at 140 and red at 180; a
// level of 0.5 (-6.02 dB) fills 179 px, giving green 0 to 140, yellow 140 to 179 and no red. Level
// 1.0 adds red from 180 to 200.
BarSpans bar_spans(double level, int w) {
    BarSpans s;
    const int fill = static_cast<int>(std::floor(norm(level) * w));
    if (fill <= 0) return s;
    const int yellow = static_cast<int>(std::floor(YELLOW_FROM * w));
    const int red = static_cast<int>(std::floor(RED_FROM * w));
    const int green_end = std::min(fill, yellow);
    if (green_end > 0) s.green_x1 = green_end;
    if (fill > yellow) {
        s.yellow_x0 = yellow;
        s.yellow_x1 = std::min(fill, red);
    }
    if (fill > red) {
        s.red_x0 = red;
        s.red_x1 = fill;
    }
    return s;
}

int peak_marker_x(double peak, int w) {
    const int p = static_cast<int>(std::floor(norm(peak) * w));
    return p > PEAK_W_PX ? p : -1;
}

// After a single level of 1.0 followed by silence the peak reads 1.0, 0.88, 0.774 and so on.
void update_peaks(std::vector<double>& peaks, std::span<const float> levels) {
    if (peaks.size() != levels.size()) peaks.assign(levels.size(), 0.0);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // A non-finite level counts as 0, so it cannot lodge in the peak and the old peak goes on
        // falling.
        const double l = std::isfinite(levels[i]) ? levels[i] : 0.0;
        peaks[i] = std::max(l, peaks[i] * PEAK_FALL);
    }
}

// The number is not limited to the scale of the bars: 0.00001 reads "-100.0 dB" while its bar is
// empty. Full scale reads "+0.0 dB". No channels, or none above SILENCE, give the silent text.
void format_readout(std::span<const float> levels, std::array<char, 24>& out) {
    double loudest = 0.0;
    for (float l : levels)
        if (std::isfinite(l)) loudest = std::max(loudest, static_cast<double>(l));
    if (loudest > SILENCE)
        std::snprintf(out.data(), out.size(), "%+.1f dB", 20.0 * std::log10(loudest));
    else
        std::snprintf(out.data(), out.size(), "-\u221e  ");
}

QString readout(std::span<const float> levels) {
    std::array<char, 24> buf{};
    format_readout(levels, buf);
    return QString::fromUtf8(buf.data());
}

}  // namespace vu

namespace {
QColor zone_colour(vu::Zone z) {
    switch (z) {
        case vu::Zone::red: return display::METER_RED;
        case vu::Zone::yellow: return display::YELLOW;
        case vu::Zone::green: break;
    }
    return display::METER_GREEN;
}
}  // namespace

// The bars themselves; holds the pixel geometry of the last pass and paints only that.
class LevelMeter::Canvas : public QWidget {
public:
    // What one row looks like in pixels. Equality of two of these decides whether the row is
    // repainted, so anything paintEvent() draws per channel belongs in here.
    struct Channel {
        vu::BarSpans spans;
        int peak_x = -1;
        vu::Zone peak_zone = vu::Zone::green;
        bool operator==(const Channel&) const = default;
    };

    explicit Canvas(QWidget* parent) : QWidget(parent) {
        // Qt no longer clears the background before painting, so paintEvent() must cover the whole
        // area itself.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setFixedHeight(vu::meter_height(0));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setMinimumWidth(vu::MIN_DRAW_W_PX);
    }

    // Recomputes the geometry and asks for a repaint of what moved: per channel, the stretch
    // between the old and the new end of its bar and its old and new peak marker.
    void set_levels(std::span<const float> levels, const std::vector<double>& peaks) {
        // Copies are kept because paintEvent() may have to recompute for a new width after the
        // caller's data is gone.
        levels_.assign(levels.begin(), levels.end());
        peaks_.assign(peaks.begin(), peaks.end());
        if (!recompute()) return;
        // recompute() has swapped the buffers: channels_ is the new geometry, next_ the previous
        // one. With differing row counts they cannot be paired, so everything is repainted.
        if (next_.size() != channels_.size()) {
            update();
            return;
        }
        for (std::size_t i = 0; i < channels_.size(); ++i)
            if (!(channels_[i] == next_[i])) update(moved(next_[i], channels_[i], static_cast<int>(i)));
    }

    void paintEvent(QPaintEvent*) override {
        // The width may have changed since the last levels arrived; the stored pixel positions
        // hold for drawn_w_ only.
        if (drawn_w_ != width()) recompute();
        QPainter p(this);
        p.fillRect(rect(), display::DARK_BG);
        const int w = width(), h = height();
        if (w >= vu::MIN_DRAW_W_PX) {
            for (int db : vu::GRID_DB) p.fillRect(vu::grid_x(db, w), 0, 1, h, display::GRID);
            for (std::size_t i = 0; i < channels_.size(); ++i) {
                const Channel& c = channels_[i];
                const int y = vu::BAR_TOP_PX + static_cast<int>(i) * (vu::BAR_H_PX + vu::BAR_GAP_PX);
                const auto& s = c.spans;
                if (s.green_x1 > s.green_x0)
                    p.fillRect(s.green_x0, y, s.green_x1 - s.green_x0, vu::BAR_H_PX, display::METER_GREEN);
                if (s.yellow_x1 > s.yellow_x0)
                    p.fillRect(s.yellow_x0, y, s.yellow_x1 - s.yellow_x0, vu::BAR_H_PX, display::YELLOW);
                if (s.red_x1 > s.red_x0) p.fillRect(s.red_x0, y, s.red_x1 - s.red_x0, vu::BAR_H_PX, display::METER_RED);
                // Drawn after the zones so that it lies on top of the bar. peak_x is the right
                // end, so 100 covers pixels 98 and 99.
                if (c.peak_x > 0)
                    p.fillRect(c.peak_x - vu::PEAK_W_PX, y, vu::PEAK_W_PX, vu::BAR_H_PX, zone_colour(c.peak_zone));
            }
        }
        display::draw_frame(p, rect(), display::ACCENT2);
    }

private:
    // Empty zones end at 0, so the maximum is the end of the last filled zone, or 0 for an empty
    // bar.
    static int bar_end(const vu::BarSpans& s) { return std::max({s.green_x1, s.yellow_x1, s.red_x1}); }

    // What differs between two drawings of channel i's row.
    static QRect moved(const Channel& was, const Channel& now, int i) {
        const int y = vu::BAR_TOP_PX + i * (vu::BAR_H_PX + vu::BAR_GAP_PX);
        QRect r;
        // At one width the zone starts are fixed, so two bars look alike up to the shorter end.
        // Going from 130 to 150 needs only x = 130 onwards, 21 px wide.
        const int a = bar_end(was.spans), b = bar_end(now.spans);
        if (!(was.spans == now.spans)) r |= QRect(std::min(a, b), y, std::abs(a - b) + 1, vu::BAR_H_PX);
        // Both positions are included: the old marker has to be erased and the new one drawn.
        if (was.peak_x != now.peak_x || was.peak_zone != now.peak_zone)
            for (int x : {was.peak_x, now.peak_x})
                if (x > 0) r |= QRect(x - vu::PEAK_W_PX, y, vu::PEAK_W_PX, vu::BAR_H_PX);
        return r;
    }

    // Builds the geometry in next_ for the current width and swaps it in only if it differs;
    // returns whether it did. The two vectors trade places, so their storage is reused from pass
    // to pass.
    bool recompute() {
        const int w = width();
        drawn_w_ = w;
        next_.resize(std::min(levels_.size(), static_cast<std::size_t>(vu::MAX_BARS)));
        for (std::size_t i = 0; i < next_.size(); ++i) {
            Channel& c = next_[i];
            c.spans = vu::bar_spans(levels_[i], w);
            const double peak = i < peaks_.size() ? peaks_[i] : 0.0;
            c.peak_x = vu::peak_marker_x(peak, w);
            c.peak_zone = vu::zone_of(vu::norm(peak));
        }
        if (next_ == channels_) return false;
        channels_.swap(next_);  // next_ now holds what was drawn
        return true;
    }

    std::vector<float> levels_;
    std::vector<double> peaks_;
    std::vector<Channel> channels_, next_;
    // Width the geometry was computed for; -1 equals no real width, so a first paint before any
    // levels recomputes.
    int drawn_w_ = -1;
};

// A label passed in is kept as a plain pointer and written to by update_levels(), so it must
// outlive the calls to this meter.
LevelMeter::LevelMeter(QWidget* parent, QLabel* db_label) : QWidget(parent), db_label_(db_label) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    canvas_ = new Canvas(this);
    if (db_label_) {
        row->addWidget(canvas_, 1, Qt::AlignVCenter);
    } else {
        row->addSpacing(4);
        row->addWidget(canvas_, 1, Qt::AlignVCenter);
        row->addSpacing(8);
        db_label_ = new QLabel(this);
        db_label_->setFont(display::font_mono());
        db_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        db_label_->setFixedWidth(theme::char_width(db_label_->font(), 7));
        QPalette pal = db_label_->palette();
        pal.setColor(QPalette::WindowText, display::FG_DIM);
        db_label_->setPalette(pal);
        row->addWidget(db_label_, 0, Qt::AlignVCenter);
    }
    db_label_->setText(vu::SILENT_TEXT);
    // Seeds the comparison buffer with the silent text, so silent passes do not set the label
    // again.
    vu::format_readout({}, readout_);
}

void LevelMeter::update_levels(std::span<const float> levels) {
    vu::update_peaks(peaks_, levels);
    const int h = vu::meter_height(static_cast<int>(levels.size()));
    // Touches the height only on a change, which spares the surrounding layout work on every pass.
    if (canvas_->height() != h || canvas_->minimumHeight() != h) canvas_->setFixedHeight(h);
    canvas_->set_levels(levels, peaks_);

    // The number follows at a reading pace; a new channel count (a start, a stop) shows at once.
    if (levels.size() == readout_channels_ && ++readout_age_ < vu::READOUT_EVERY_PASSES) return;
    // The age counts only passes with an unchanged channel count: passes 1 to 3 after a refresh
    // return above, the 4th gets here.
    readout_age_ = 0;
    readout_channels_ = levels.size();
    std::array<char, 24> text{};
    vu::format_readout(levels, text);
    // Comparing the formatted bytes avoids building a QString and updating the label while the
    // digits stay the same.
    if (std::strcmp(text.data(), readout_.data()) != 0) {
        readout_ = text;
        db_label_->setText(QString::fromUtf8(readout_.data()));
    }
}

void LevelMeter::reset() {
    peaks_.clear();
    // NO_READOUT matches no channel count, so the empty update below refreshes the text at once
    // instead of waiting its turn.
    readout_channels_ = NO_READOUT;
    update_levels({});
}

QString LevelMeter::readout_text() const { return db_label_->text(); }
int LevelMeter::meter_height() const { return canvas_->minimumHeight(); }
QWidget* LevelMeter::canvas() const { return canvas_; }

}  // namespace ritmora
