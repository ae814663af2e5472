#include "widgets/beat_wheel.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QMouseEvent>
#include <QPainter>

#include "widgets/display_theme.h"

namespace ritmora {

namespace beat_wheel {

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

}  // namespace beat_wheel

namespace {
double system_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

BeatWheel::BeatWheel(QWidget* parent, Clock clock) : QWidget(parent), clock_(std::move(clock)) {
    if (!clock_) clock_ = system_now;
    setFixedSize(beat_wheel::SIZE_PX, beat_wheel::SIZE_PX);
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
    look_ = next;
    update();
}

void BeatWheel::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) toggle_mode();
    QWidget::mousePressEvent(e);
}

void BeatWheel::paintEvent(QPaintEvent*) {
    using namespace beat_wheel;
    QPainter p(this);
    p.fillRect(rect(), display::PANEL_BG);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QPointF centre(SIZE_PX / 2.0, SIZE_PX / 2.0);
    const auto box = [&](int r) { return QRectF(centre.x() - r, centre.y() - r, 2.0 * r, 2.0 * r); };
    p.setBrush(look_.disc);
    p.drawEllipse(box(look_.disc_radius));
    if (look_.pie) {
        if (look_.span_16th > 0) {
            p.setBrush(look_.slice);
            p.drawPie(box(RADIUS_PX), 90 * 16, -look_.span_16th);
        }
        p.setBrush(display::DARK_BG);
        p.drawEllipse(box(HUB_RADIUS_PX));
    }
}

}  // namespace ritmora
