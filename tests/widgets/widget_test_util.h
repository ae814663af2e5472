#pragma once
// Small helpers for the display widget tests.

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QObject>
#include <QPaintEvent>
#include <QRegion>
#include <QWidget>

namespace ritmora::test {

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* w) : QObject(w) { w->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++count;
        return false;
    }
};

// The union of the regions of the paint events a widget receives.
class PaintRegions : public QObject {
public:
    explicit PaintRegions(QWidget* w) : QObject(w) { w->installEventFilter(this); }
    QRegion region;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) region |= static_cast<QPaintEvent*>(e)->region();
        return false;
    }
};

// Pixels that differ between two pictures of the same size (all of them when the sizes differ).
inline QRegion differing_pixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return QRegion(QRect(QPoint(0, 0), a.size().expandedTo(b.size())));
    QRegion out;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) out |= QRect(x, y, 1, 1);
    return out;
}

// Lets queued paints and posted calls run.
inline void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

}  // namespace ritmora::test
