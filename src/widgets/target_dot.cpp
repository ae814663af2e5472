/*
 * Draws a small status circle with a name beside it and changes the circle's colour briefly on a
 * flash. TargetDot decides the state and writes fill and cross straight into its TargetDotCanvas,
 * which paints from those two fields alone, so a write after construction needs an update() to
 * show. The single-shot flash_timer_ ends a flash by putting the idle colour back.
 */
#include "widgets/target_dot.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPen>

#include "theme/theme.h"

namespace ritmora {

// The 12 x 12 drawing: a circle in (1, 1)-(11, 11) and an optional red cross.
class TargetDotCanvas : public QWidget {
public:
    explicit TargetDotCanvas(QWidget* parent) : QWidget(parent) { setFixedSize(12, 12); }
    QColor fill;
    bool cross = false;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), QColor(theme::PANEL_BG));
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawEllipse(QRectF(1, 1, 10, 10));
        if (cross) {
            QPen pen(QColor(theme::ACCENT), 2);
            p.setPen(pen);
            p.drawLine(QPointF(3, 3), QPointF(9, 9));
            p.drawLine(QPointF(9, 3), QPointF(3, 9));
        }
    }
};

// Only the exact text "tcp" picks TCP_COL; "TCP" or any other text gets UDP_COL.
TargetDot::TargetDot(QWidget* parent, const QString& name, bool enabled, const QString& protocol)
    : QFrame(parent),
      enabled_(enabled),
      flash_col_(protocol == QLatin1String("tcp") ? TCP_COL : UDP_COL),
      canvas_(new TargetDotCanvas(this)),
      label_(new QLabel(this)) {
    theme::set_colors(this, theme::PANEL_BG);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addSpacing(4);
    row->addWidget(canvas_, 0, Qt::AlignVCenter);
    row->addSpacing(3);
    row->addWidget(label_, 0, Qt::AlignVCenter);
    row->addSpacing(4);
    setContentsMargins(0, 2, 0, 2);

    canvas_->fill = enabled_ ? IDLE : DIM;
    // Plain text keeps a name with angle brackets from being read as rich text.
    label_->setTextFormat(Qt::PlainText);
    label_->setText(name.isEmpty() ? QStringLiteral("—") : name);
    label_->setFont(theme::fonts().FONT_LABEL);
    theme::set_colors(label_, theme::PANEL_BG, enabled_ ? QString::fromLatin1(theme::FG_DIM) : DISABLED_TEXT.name());

    flash_timer_.setSingleShot(true);
    flash_timer_.setInterval(FLASH_MS);
    // Only flash() starts this timer, and it returns early for a disabled target, so the colour to
    // go back to is IDLE and not DIM.
    connect(&flash_timer_, &QTimer::timeout, this, [this] {
        canvas_->fill = IDLE;
        canvas_->update();
    });
}

void TargetDot::flash() {
    if (!enabled_) return;
    canvas_->fill = flash_col_;
    canvas_->update();
    // Starting a running timer restarts it: flashes at 0 and 60 ms show as one that ends at 170
    // ms.
    flash_timer_.start();
}

void TargetDot::set_error(bool has_error) {
    canvas_->cross = has_error;
    canvas_->fill = has_error ? ERR_FILL : (enabled_ ? IDLE : DIM);
    canvas_->update();
}

QColor TargetDot::fill() const { return canvas_->fill; }
bool TargetDot::has_error_cross() const { return canvas_->cross; }
QString TargetDot::label_text() const { return label_->text(); }
QColor TargetDot::label_colour() const { return label_->palette().color(QPalette::WindowText); }

}  // namespace ritmora
