/*
 * Paints a plain text label from a hash of finished pixmaps keyed by the text. paintEvent asks
 * kept_pictures_apply whether the pictures may be used, drops the store if alignment, pixel ratio
 * or window activation changed since it was filled, then looks the text up and calls draw_picture
 * on a miss. changeEvent and resizeEvent empty the store for changes that arrive as events.
 */
#include "widgets/readout_label.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTextDocument>

namespace ritmora {

ReadoutLabel::ReadoutLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

// Pictures are kept for a plain, enabled, frameless label that fills its own background.
bool ReadoutLabel::kept_pictures_apply() const {
    const bool plain = textFormat() == Qt::PlainText || (textFormat() == Qt::AutoText && !Qt::mightBeRichText(text()));
    return plain && isEnabled() && autoFillBackground() && frameWidth() == 0 && margin() == 0 && indent() <= 0 &&
           !wordWrap() && !buddy() && pixmap().isNull() &&
           !(textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard));
}

void ReadoutLabel::paintEvent(QPaintEvent* e) {
    if (!kept_pictures_apply() || text().isEmpty()) {
        QLabel::paintEvent(e);
        return;
    }
    const qreal ratio = devicePixelRatioF();
    // The key is the text alone, so anything else that shapes a picture must clear the store. Once
    // it holds 1024, the next paint empties it, even for a text it has, and starts again with one.
    if (kept_alignment_ != alignment() || kept_ratio_ != ratio || kept_active_ != isActiveWindow() ||
        kept_.size() >= MAX_KEPT) {
        kept_.clear();
        kept_alignment_ = alignment();
        kept_ratio_ = ratio;
        kept_active_ = isActiveWindow();
    }
    auto it = kept_.find(text());
    if (it == kept_.end()) it = kept_.insert(text(), draw_picture(ratio));
    QPainter p(this);
    p.drawPixmap(0, 0, *it);
}

// The background the label fills and its text as QLabel draws a plain one.
QPixmap ReadoutLabel::draw_picture(qreal ratio) const {
    // Sized in device pixels: a 60 x 20 label at ratio 1.5 gets 90 x 30, and the ratio set next
    // lets the drawing keep label coordinates.
    QPixmap picture(size() * ratio);
    picture.setDevicePixelRatio(ratio);
    QPainter p(&picture);
    p.setFont(font());
    p.fillRect(rect(), palette().brush(backgroundRole()));
    QStyleOption opt;
    opt.initFrom(this);
    const bool rtl = text().isRightToLeft();
    const int flags = QStyle::visualAlignment(rtl ? Qt::RightToLeft : Qt::LeftToRight, alignment()) |
                      (rtl ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight);
    style()->drawItemText(&p, contentsRect(), flags, opt.palette, true, text(), foregroundRole());
    return picture;
}

void ReadoutLabel::changeEvent(QEvent* e) {
    switch (e->type()) {
        case QEvent::FontChange:
        case QEvent::PaletteChange:
        case QEvent::StyleChange:
        case QEvent::EnabledChange:
        case QEvent::LayoutDirectionChange: kept_.clear(); break;
        default: break;
    }
    QLabel::changeEvent(e);
}

void ReadoutLabel::resizeEvent(QResizeEvent* e) {
    kept_.clear();
    QLabel::resizeEvent(e);
}

}  // namespace ritmora
