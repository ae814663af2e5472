#pragma once
// A label for a readout whose text changes many times a second from a small set of texts (the
// level meter's dB value). A plain QLabel lays its text out and shapes it again on every paint;
// this one draws each text once into a picture, as QLabel draws it, and copies that in. Any other
// use (rich text, a frame, a disabled label) paints as QLabel does.
// UI thread only.

#include <QHash>
#include <QLabel>
#include <QPixmap>

namespace ritmora {

class ReadoutLabel : public QLabel {
public:
    static constexpr int MAX_KEPT = 1024;  // texts kept; more clears the store

    explicit ReadoutLabel(const QString& text = {}, QWidget* parent = nullptr);
    // Texts whose picture is kept now.
    int kept() const { return static_cast<int>(kept_.size()); }

protected:
    void paintEvent(QPaintEvent* e) override;
    void changeEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    bool kept_pictures_apply() const;
    QPixmap draw_picture(qreal ratio) const;

    QHash<QString, QPixmap> kept_;
    Qt::Alignment kept_alignment_;
    qreal kept_ratio_ = 0.0;
    bool kept_active_ = false;
};

}  // namespace ritmora
