#pragma once
// Small helpers for the display widget tests.

#include <QApplication>
#include <QEvent>
#include <QObject>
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

// Lets queued paints and posted calls run.
inline void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

}  // namespace ritmora::test
