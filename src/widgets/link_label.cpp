/*
 * Runs the given callback when the left button goes down, not on release; an empty callback is
 * skipped.
 */
#include "widgets/link_label.h"

#include <QMouseEvent>

namespace ritmora {

LinkLabel::LinkLabel(const QString& text, QWidget* parent, std::function<void()> on_click)
    : QLabel(text, parent), on_click_(std::move(on_click)) {
    setCursor(Qt::PointingHandCursor);
}

void LinkLabel::mousePressEvent(QMouseEvent* e) {
    // The base class handler still runs afterwards, so the callback must not delete this label
    // directly.
    if (e->button() == Qt::LeftButton && on_click_) on_click_();
    QLabel::mousePressEvent(e);
}

}  // namespace ritmora
