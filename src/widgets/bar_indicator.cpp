/*
 * Shows the beat within a bar as a number and a row of segments with the current one lit. A new
 * position enters through set_bar_beat(), which updates the label and hands the position to the
 * canvas. The canvas caches its rectangles on resize and chooses colours only while painting, so a
 * beat change recalculates no geometry.
 */
#include "widgets/bar_indicator.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "widgets/display_theme.h"

namespace ritmora {

namespace bar {

std::vector<QRect> segments(int w, int h) {
    std::vector<QRect> out;
    if (w < MIN_W_PX) return out;
    // For w = 100 this gives (100 - 9) / 4 = 22: segments start at 0, 25, 50 and 75, and the last
    // 3 pixels stay empty.
    const int s = std::max(0, (w - (BEATS - 1) * GAP_PX) / BEATS);
    for (int i = 0; i < BEATS; ++i) out.emplace_back(i * (s + GAP_PX), INSET_Y_PX, s, std::max(0, h - 2 * INSET_Y_PX));
    return out;
}

QColor number_colour(int b) {
    if (b < 0) return display::FG_DIM;
    return b == 0 ? display::ACCENT : display::GREEN;
}

QColor segment_colour(int b, int i) {
    if (b < 0 || b != i) return display::ACCENT2;
    return b == 0 ? display::ACCENT : display::GREEN;
}

}  // namespace bar

// Recreates its four segments on every resize and recolours them per beat.
class BarIndicator::Canvas : public QWidget {
public:
    explicit Canvas(QWidget* parent) : QWidget(parent) {
        setFixedHeight(bar::CANVAS_H_PX);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void set_beat(int b) {
        beat_ = b;
        update();
    }
    // Worked out from the current size, since rects_ is filled only when a resize event arrives.
    std::vector<QRect> rects() const { return bar::segments(width(), height()); }

protected:
    void resizeEvent(QResizeEvent*) override { rects_ = bar::segments(width(), height()); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), display::PANEL_BG);
        for (std::size_t i = 0; i < rects_.size(); ++i)
            p.fillRect(rects_[i], bar::segment_colour(beat_, static_cast<int>(i)));
    }

private:
    std::vector<QRect> rects_;
    int beat_ = -1;
};

BarIndicator::BarIndicator(QWidget* parent, QLabel* number_label) : QWidget(parent), number_(number_label) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    if (!number_) {
        number_ = new QLabel(this);
        number_->setFont(display::font_head());
        number_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // Fixed, so the segments beside the number keep their place when the digit changes.
        number_->setFixedWidth(theme::char_width(number_->font(), 3));
        row->addWidget(number_);
        row->addSpacing(4);
    }
    // Must match the look for -1: beat_ starts there, so a first set_bar_beat(-1) returns early
    // and sets nothing.
    number_->setText(QStringLiteral("1"));
    QPalette pal = number_->palette();
    pal.setColor(QPalette::WindowText, bar::number_colour(-1));
    number_->setPalette(pal);
    canvas_ = new Canvas(this);
    row->addWidget(canvas_, 1);
}

void BarIndicator::set_bar_beat(int b) {
    // Folded before the comparison, so repeated out-of-range values do nothing. No beat shows the
    // digit 1 like the first beat; only the colour differs.
    if (b < 0 || b >= bar::BEATS) b = -1;
    if (b == beat_) return;
    beat_ = b;
    number_->setText(QString::number(b < 0 ? 1 : b + 1));
    QPalette pal = number_->palette();
    pal.setColor(QPalette::WindowText, bar::number_colour(b));
    number_->setPalette(pal);
    canvas_->set_beat(b);
}

QString BarIndicator::number_text() const { return number_->text(); }
QColor BarIndicator::number_colour() const { return number_->palette().color(QPalette::WindowText); }
std::vector<QRect> BarIndicator::segment_rects() const { return canvas_->rects(); }
QWidget* BarIndicator::canvas() const { return canvas_; }

}  // namespace ritmora
