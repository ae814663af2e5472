/*
 * Turns the metronome state and the clock into a small picture, either a filling pie or a pulsing
 * dot. Polls and mode switches both end in refresh(), which derives a Look, compares it with the
 * one shown and queues a repaint of just the area that differs. Painting uses only the stored
 * look_ and never reads the clock, so what is drawn is what was compared. The disc comes from a
 * cached pixmap, with the slice and hub drawn over it.
 */
#include "widgets/beat_wheel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include <QMouseEvent>
#include <QPainter>

#include "widgets/display_theme.h"

namespace ritmora {

namespace beat_wheel {

// With a 500 ms period and the tick 0.125 s away, phase is 0.75 and the angle 270. An overdue tick
// holds the pie at MAX_ANGLE_DEG; one more than a period away gives no slice.
double pie_angle(const BeatState& s, double now) {
    const double period_s = s.metro_period_ms / 1000.0;
    if (!(period_s > 0.0) || !(s.next_tick_time > 0.0) || !s.running) return 0.0;
    const double remaining = s.next_tick_time - now;
    const double phase = std::clamp(1.0 - remaining / period_s, 0.0, 1.0);
    if (std::isnan(phase)) return 0.0;
    const double angle = std::clamp(phase * 360.0, 0.0, MAX_ANGLE_DEG);
    return angle > MIN_DRAWN_DEG ? angle : 0.0;
}

Look look(const BeatState& s, double now, bool pie_mode) {
    Look l;
    l.pie = pie_mode;
    const bool flash = now < s.beat_flash_until;
    if (pie_mode) {
        l.disc = display::ACCENT2;
        l.disc_radius = RADIUS_PX;
        const double angle = pie_angle(s, now);
        if (angle > 0.0) {
            // Rounding to the 1/16 degree that drawPie() takes (270 becomes 4320) also makes
            // smaller movements compare equal, so they cause no repaint.
            l.span_16th = static_cast<int>(std::lround(angle * 16.0));
            l.slice = flash ? display::WHITE : display::GREEN;
        }
    } else if (s.running && flash) {
        l.disc = display::WHITE;
        l.disc_radius = RADIUS_PX;
    } else if (s.running) {
        l.disc = display::GREEN;
        l.disc_radius = RADIUS_PX - DOT_RUNNING_SHRINK_PX;
    } else {
        l.disc = display::ACCENT2;
        l.disc_radius = RADIUS_PX - DOT_STOPPED_SHRINK_PX;
    }
    return l;
}

// A slice that shrinks, as when a new beat starts, needs the whole square because old pixels must
// be erased.
QRect changed_area(const Look& was, const Look& now) {
    const QRect all(0, 0, SIZE_PX, SIZE_PX);
    if (!was.pie || !now.pie || was.disc != now.disc || was.disc_radius != now.disc_radius || was.span_16th == 0 ||
        now.span_16th <= was.span_16th || was.slice != now.slice)
        return all;
    // The sector from the old slice's end to the new one's (clockwise from 12 o'clock), with the
    // centre: its corners and the circle's extreme points it passes.
    const double c = SIZE_PX / 2.0, r = RADIUS_PX;
    const double a0 = was.span_16th / 16.0, a1 = now.span_16th / 16.0;
    auto at = [&](double deg) {
        const double rad = deg * std::numbers::pi / 180.0;
        return QPointF(c + r * std::sin(rad), c - r * std::cos(rad));
    };
    double x0 = c, x1 = c, y0 = c, y1 = c;
    auto add = [&](QPointF p) {
        x0 = std::min(x0, p.x());
        x1 = std::max(x1, p.x());
        y0 = std::min(y0, p.y());
        y1 = std::max(y1, p.y());
    };
    add(at(a0));
    add(at(a1));
    // From 45 to 135 degrees both corners lie at x = 51.8, but the arc between them reaches 60 at
    // 90 degrees.
    for (double q : {90.0, 180.0, 270.0})
        if (q > a0 && q < a1) add(at(q));
    return QRectF(QPointF(x0, y0), QPointF(x1, y1)).toAlignedRect().adjusted(-2, -2, 2, 2) & all;
}

}  // namespace beat_wheel

namespace {
double system_now() {
    using namespace std::chrono;
    // Must share its epoch with the times in BeatState, which are compared with it directly.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

BeatWheel::BeatWheel(QWidget* parent, Clock clock) : QWidget(parent), clock_(std::move(clock)) {
    if (!clock_) clock_ = system_now;
    setFixedSize(beat_wheel::SIZE_PX, beat_wheel::SIZE_PX);
    setAttribute(Qt::WA_OpaquePaintEvent);  // fills its whole square: what lies under it is not drawn
    setCursor(Qt::PointingHandCursor);
    look_ = beat_wheel::look(state_, clock_(), pie_mode_);
}

void BeatWheel::update_beat_wheel(const BeatState& s) {
    state_ = s;
    refresh();
}

void BeatWheel::toggle_mode() {
    pie_mode_ = !pie_mode_;
    refresh();
}

void BeatWheel::refresh() {
    const beat_wheel::Look next = beat_wheel::look(state_, clock_(), pie_mode_);
    if (next == look_) return;
    const QRect area = beat_wheel::changed_area(look_, next);
    // Stored after changed_area() has used the old look. Qt merges areas queued before the next
    // paint, so several small steps are all covered.
    look_ = next;
    update(area);
}

void BeatWheel::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) toggle_mode();
    // The base handler ignores the event, so the parent receives the click too.
    QWidget::mousePressEvent(e);
}

namespace {
QRectF disc_box(int r) {
    const double c = beat_wheel::SIZE_PX / 2.0;
    return QRectF(c - r, c - r, 2.0 * r, 2.0 * r);
}
}  // namespace

// The ratio is part of the key because moving to another screen can change it; at 2 the pixmap is
// 128 device pixels wide.
const QPixmap& BeatWheel::disc_picture() {
    const qreal ratio = devicePixelRatioF();
    if (!disc_.isNull() && disc_colour_ == look_.disc && disc_radius_ == look_.disc_radius &&
        disc_.devicePixelRatio() == ratio)
        return disc_;
    disc_ = QPixmap(size() * ratio);
    disc_.setDevicePixelRatio(ratio);
    disc_colour_ = look_.disc;
    disc_radius_ = look_.disc_radius;
    QPainter p(&disc_);
    // Covers the corners outside the disc, which WA_OpaquePaintEvent obliges this widget to paint.
    p.fillRect(rect(), display::PANEL_BG);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(look_.disc);
    p.drawEllipse(disc_box(look_.disc_radius));
    return disc_;
}

void BeatWheel::paintEvent(QPaintEvent*) {
    using namespace beat_wheel;
    QPainter p(this);
    p.drawPixmap(0, 0, disc_picture());
    if (look_.pie) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        if (look_.span_16th > 0) {
            p.setBrush(look_.slice);
            // Qt counts angles anticlockwise from 3 o'clock, so 90 starts at the top and the
            // negative span runs clockwise.
            p.drawPie(disc_box(RADIUS_PX), 90 * 16, -look_.span_16th);
        }
        p.setBrush(display::DARK_BG);
        p.drawEllipse(disc_box(HUB_RADIUS_PX));
    }
}

}  // namespace ritmora
