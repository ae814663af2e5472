#pragma once
// Bar indicator: the beat number within the bar and four segments, the current one lit.
// UI thread only.

#include <vector>

#include <QColor>
#include <QRect>
#include <QWidget>

class QLabel;

namespace ritmora {

namespace bar {

inline constexpr int BEATS = 4;
inline constexpr int GAP_PX = 3;
inline constexpr int MIN_W_PX = 8;
inline constexpr int CANVAS_H_PX = 20;
inline constexpr int INSET_Y_PX = 2;

// The four segments for a canvas of w x h, left to right; none when w < 8. The remainder of a
// width not divisible by four stays empty on the right.
std::vector<QRect> segments(int w, int h);
// Colours for the bar position b (-1 none, 0..3): the beat number and segment i.
QColor number_colour(int b);
QColor segment_colour(int b, int i);

}  // namespace bar

class BarIndicator : public QWidget {
public:
    // With number_label the beat number goes to that label of the caller's row and this widget
    // is the segments alone; without, the widget holds number and segments side by side.
    explicit BarIndicator(QWidget* parent = nullptr, QLabel* number_label = nullptr);

    // After a metronome tick, resync, stop or no-beat: -1 for none, 0..3 for beats 1 to 4.
    // Repaints only when the position changed.
    void set_bar_beat(int b);

    int bar_beat() const { return beat_; }
    QString number_text() const;
    QColor number_colour() const;
    std::vector<QRect> segment_rects() const;
    QWidget* canvas() const;

private:
    class Canvas;
    QLabel* number_ = nullptr;
    Canvas* canvas_ = nullptr;
    int beat_ = -1;
};

}  // namespace ritmora
