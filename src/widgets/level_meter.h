#pragma once
// Level meter: one bar per input channel on a -60..0 dBFS scale, falling peaks, dB readout.
// UI thread only.

#include <array>
#include <span>
#include <vector>

#include <QString>
#include <QWidget>

class QLabel;

namespace ritmora {

namespace vu {

inline constexpr double PEAK_FALL = 0.88;   // per 20 ms pass, no hold time
inline constexpr double YELLOW_FROM = 0.7;  // fraction of the scale (-18 dBFS)
inline constexpr double RED_FROM = 0.9;     // fraction of the scale (-6 dBFS)
inline constexpr double SILENCE = 1e-6;     // linear; at or below reads "-inf"
inline constexpr double RANGE_DB = 60.0;    // bottom of the scale, dBFS below full scale
inline constexpr int BAR_H_PX = 12;
inline constexpr int BAR_GAP_PX = 2;
inline constexpr int BAR_TOP_PX = 2;
inline constexpr int PEAK_W_PX = 2;
inline constexpr int MIN_DRAW_W_PX = 4;
// Bars drawn at most: devices with dozens of inputs (ALSA's pulse plugin reports 32, network
// sound cards 64) would push the window off the screen. Peaks and readout cover every channel.
inline constexpr int MAX_BARS = 8;
// The dB readout is formatted every this many passes (about 12 a second), slow enough to read.
inline constexpr int READOUT_EVERY_PASSES = 4;
inline constexpr std::array<int, 6> GRID_DB{-48, -36, -24, -18, -12, -6};
inline const QString SILENT_TEXT = QStringLiteral("-\u221e  ");

enum class Zone { green, yellow, red };

// Position of a linear level on the scale, 0..1 (non-finite levels count as silence).
double norm(double level);
Zone zone_of(double normed);
// Height of the drawing area for a channel count: 16 for one (or none), 14 more per channel,
// up to MAX_BARS bars.
int meter_height(int channels);
int grid_x(int db, int w);

// Pixel spans [x0, x1) of one bar's three zones; an empty zone has x0 == x1.
struct BarSpans {
    int green_x0 = 0, green_x1 = 0, yellow_x0 = 0, yellow_x1 = 0, red_x0 = 0, red_x1 = 0;
    bool operator==(const BarSpans&) const = default;
};
BarSpans bar_spans(double level, int w);
// Right end of the peak marker, or -1 when the marker would end at 2 px or less.
int peak_marker_x(double peak, int w);

// peak[i] = max(level[i], peak[i] * PEAK_FALL); a channel count change restarts from zero.
void update_peaks(std::vector<double>& peaks, std::span<const float> levels);
// Loudest channel in dB with sign and one decimal, e.g. "-12.3 dB", or SILENT_TEXT.
QString readout(std::span<const float> levels);
// The same into a caller's buffer, without allocating.
void format_readout(std::span<const float> levels, std::array<char, 24>& out);

}  // namespace vu

class LevelMeter : public QWidget {
public:
    // With db_label the readout goes to that label of the caller's row and this widget is the
    // bars alone; without, the widget holds bars and readout side by side.
    explicit LevelMeter(QWidget* parent = nullptr, QLabel* db_label = nullptr);

    // Each poll pass with the latest per-channel levels (linear RMS, 1.0 = full scale).
    // Repaints only when a bar, a peak or the readout moved by a pixel or a digit; the readout
    // follows every READOUT_EVERY_PASSES passes, and at once when the channel count changes.
    void update_levels(std::span<const float> levels);
    // On stop: forget the peaks and the bars, readout "-inf".
    void reset();

    const std::vector<double>& peaks() const { return peaks_; }
    QString readout_text() const;
    int meter_height() const;
    QWidget* canvas() const;

private:
    class Canvas;
    Canvas* canvas_ = nullptr;
    QLabel* db_label_ = nullptr;
    std::vector<double> peaks_;
    static constexpr std::size_t NO_READOUT = static_cast<std::size_t>(-1);
    std::array<char, 24> readout_{};             // last readout shown, as formatted
    std::size_t readout_channels_ = NO_READOUT;  // channels of the levels it was formatted from
    int readout_age_ = 0;                        // passes since
};

}  // namespace ritmora
