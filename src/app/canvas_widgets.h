#pragma once
// Small drawing surfaces of the main window: a clickable canvas (placeholders of the live
// displays) and the click toggle's metronome glyph.
// Thread contract: UI thread only.

#include <functional>

#include <QColor>
#include <QWidget>

namespace ritmora {

// A plain canvas with a background, an optional 1-px border and a primary-click action.
class ClickCanvas : public QWidget {
    Q_OBJECT
public:
    ClickCanvas(QWidget* parent, QColor background, std::function<void()> on_click = {});
    void set_border(QColor colour) {
        border_ = colour;
        update();
    }
    void set_background(QColor colour) {
        bg_ = colour;
        update();
    }
    QColor background() const { return bg_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

    QColor bg_;
    QColor border_;  // invalid: none
    std::function<void()> on_click_;
};

// The click toggle: a small metronome, white on ACCENT while the click is on, FG on ACCENT2 off.
class MetronomeGlyph : public ClickCanvas {
    Q_OBJECT
public:
    MetronomeGlyph(QWidget* parent, std::function<void()> on_click);
    void set_active(bool active);
    bool active() const { return active_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool active_ = false;
};

}  // namespace ritmora
