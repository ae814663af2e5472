#pragma once
// Beat indicator: a pie that fills clockwise towards the next metronome tick, or a dot that
// pulses on each beat; a primary click switches between the two. UI thread only.

#include <functional>

#include <QColor>
#include <QPixmap>
#include <QRect>
#include <QWidget>

namespace ritmora {

// What the indicator shows, copied from the controller at each poll pass (times in wall-clock s).
struct BeatState {
    bool running = false;
    int metro_period_ms = 0;      // 0: no metronome
    double next_tick_time = 0.0;  // 0: none
    double beat_flash_until = 0.0;
};

namespace beat_wheel {

inline constexpr int SIZE_PX = 64;
inline constexpr int RADIUS_PX = 28;
inline constexpr int HUB_RADIUS_PX = 5;
inline constexpr int DOT_RUNNING_SHRINK_PX = 6;
inline constexpr int DOT_STOPPED_SHRINK_PX = 8;
inline constexpr double MAX_ANGLE_DEG = 359.9;  // never a full circle
inline constexpr double MIN_DRAWN_DEG = 0.5;    // a thinner slice is not drawn

// Sweep of the pie slice in degrees, clockwise from 12 o'clock; 0 for none.
double pie_angle(const BeatState& s, double now);

// Everything drawn, as plain values; equal looks draw the same pixels.
struct Look {
    bool pie = true;
    QColor disc;  // pie: background disc; dot: the dot
    int disc_radius = RADIUS_PX;
    int span_16th = 0;  // pie slice in 1/16 degree, 0 for none
    QColor slice;
    bool operator==(const Look&) const = default;
};
Look look(const BeatState& s, double now, bool pie_mode);

// What a repaint from `was` to `now` has to cover: the sector between the two slices when only the
// slice grew (its bounding box with a pixel of antialiasing around it), everything otherwise.
QRect changed_area(const Look& was, const Look& now);

}  // namespace beat_wheel

class BeatWheel : public QWidget {
public:
    using Clock = std::function<double()>;  // wall-clock seconds; empty: the system clock

    explicit BeatWheel(QWidget* parent = nullptr, Clock clock = {});

    // Each poll pass and on stop. Repaints only when the drawing changes.
    void update_beat_wheel(const BeatState& s);
    // Pie <-> dot, redrawn at once; also bound to the primary mouse button.
    void toggle_mode();
    bool pie_mode() const { return pie_mode_; }
    const beat_wheel::Look& current_look() const { return look_; }

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void paintEvent(QPaintEvent*) override;

private:
    void refresh();
    // The background with the disc of the current look, drawn once per colour and size.
    const QPixmap& disc_picture();

    Clock clock_;
    BeatState state_;
    bool pie_mode_ = true;
    beat_wheel::Look look_;
    QPixmap disc_;
    QColor disc_colour_;
    int disc_radius_ = -1;
};

}  // namespace ritmora
