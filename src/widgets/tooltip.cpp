/*
 * Shows a small text label below a widget once the pointer has been inside it for the delay. An
 * event filter on the widget starts a single-shot timer on Enter, and its timeout calls show_tip.
 * Leave, a mouse press or Hide calls hide_tip, which cancels a pending timer as well as removing a
 * visible label. The label is held through a QPointer, so after deletion it reads as null and the
 * next hover can build a new one.
 */
#include "widgets/tooltip.h"

#include <QEvent>
#include <QLabel>
#include <QWidget>

#include "theme/theme.h"

namespace ritmora {

Tooltip::Tooltip(QWidget* widget, QString text) : QObject(widget), widget_(widget), text_(std::move(text)) {
    setObjectName(QStringLiteral("ritmora_tooltip"));
    timer_.setSingleShot(true);
    timer_.setInterval(DELAY_MS);
    connect(&timer_, &QTimer::timeout, this, &Tooltip::show_tip);
    widget_->installEventFilter(this);
}

// The label has no parent widget, so Qt's child clean-up does not reach it and it must be deleted
// here.
Tooltip::~Tooltip() { delete tip_.data(); }

Tooltip* Tooltip::of(const QWidget* widget) {
    return widget ? widget->findChild<Tooltip*>(QStringLiteral("ritmora_tooltip"), Qt::FindDirectChildrenOnly)
                  : nullptr;
}

QWidget* Tooltip::tip_window() const { return tip_.data(); }

void Tooltip::schedule() { timer_.start(); }

void Tooltip::show_tip() {
    timer_.stop();
    if (tip_ || text_.isEmpty()) return;
    auto* tip = new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    tip->setAttribute(Qt::WA_ShowWithoutActivating);
    tip->setTextFormat(Qt::PlainText);
    tip->setText(text_);
    tip->setFont(theme::fonts().FONT_TINY);
    tip->setStyleSheet(
        QStringLiteral("QLabel { background-color: %1; color: %2; border: 1px solid %3; "
                       "padding: 3px 6px; }")
            .arg(QLatin1String(theme::FIELD_BG), QLatin1String(theme::FG), QLatin1String(theme::FG_DIM)));
    QPoint at = widget_->mapToGlobal(QPoint(0, 0));
    // Example: a widget 30 px high at screen position (100, 200) gets its tip at (104, 236).
    tip->move(at.x() + 4, at.y() + widget_->height() + 6);
    tip->show();
    tip_ = tip;
}

void Tooltip::hide_tip() {
    timer_.stop();
    delete tip_.data();
}

bool Tooltip::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget_) {
        switch (event->type()) {
            case QEvent::Enter: schedule(); break;
            case QEvent::Leave:
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::Hide: hide_tip(); break;
            default: break;
        }
    }
    return false;
}

}  // namespace ritmora
