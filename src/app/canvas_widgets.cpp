/*
 * Paints two small widgets by hand: a coloured area with an optional border that runs a callback
 * on a left press, and a metronome symbol built on it. The symbol inherits the mouse handling but
 * paints itself entirely, without the base class's border.
 */
#include "app/canvas_widgets.h"

#include <cmath>
#include <numbers>

#include <QMouseEvent>
#include <QPainter>
#include <QPolygonF>

#include "theme/theme.h"

namespace ritmora {

ClickCanvas::ClickCanvas(QWidget* parent, QColor background, std::function<void()> on_click)
    : QWidget(parent), bg_(background), on_click_(std::move(on_click)) {
    // Without a callback the cursor gives no hint of a button.
    if (on_click_) setCursor(Qt::PointingHandCursor);
}

void ClickCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), bg_);
    if (border_.isValid()) {
        p.setPen(border_);
        // A one-pixel outline reaches one pixel past its rectangle at the right and bottom;
        // without the shrink those two edges would be clipped.
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

void ClickCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && on_click_) on_click_();
    // QWidget's own handler ignores the press, so it travels on to the parent widget.
    QWidget::mousePressEvent(event);
}

MetronomeGlyph::MetronomeGlyph(QWidget* parent, std::function<void()> on_click)
    : ClickCanvas(parent, QColor(theme::ACCENT2), std::move(on_click)) {}

void MetronomeGlyph::set_active(bool active) {
    active_ = active;
    bg_ = QColor(active ? theme::ACCENT : theme::ACCENT2);
    // Queues a repaint; paintEvent then picks both colours from active_.
    update();
}

void MetronomeGlyph::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor bg(active_ ? theme::ACCENT : theme::ACCENT2);
    const QColor fg(active_ ? theme::WHITE : theme::FG);
    p.fillRect(rect(), bg);
    const double w = width(), h = height();
    const double cx = std::floor(w / 2.0), base = h - 6.0, top = 6.0;
    // Body.
    QPolygonF body;
    // A trapezoid, 18 units wide at the base and 8 at the top.
    body << QPointF(cx - 9, base) << QPointF(cx + 9, base) << QPointF(cx + 4, top) << QPointF(cx - 4, top);
    p.setPen(QPen(fg, 1));
    p.setBrush(bg);
    p.drawPolygon(body);
    // Pendulum arm with its weight.
    const double L = h - 13.0, a = 22.0 * std::numbers::pi / 180.0;
    // The arm leans 22 degrees to the right; y grows downwards, so the height is subtracted. At a
    // height of 36, base is 30 and L is 23, which puts the tip about 8.6 right of centre at y 8.7.
    const double ax = cx + L * std::sin(a), ay = base - L * std::cos(a);
    p.setPen(QPen(fg, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(cx, base), QPointF(ax, ay));
    p.setPen(Qt::NoPen);
    p.setBrush(fg);
    p.drawEllipse(QRectF(ax - 2, ay - 3, 4, 4));
    // Foot.
    p.setPen(QPen(fg, 2));
    p.drawLine(QPointF(cx - 10, base), QPointF(cx + 10, base));
}

}  // namespace ritmora
