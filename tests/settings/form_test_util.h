#pragma once
// Helpers for the settings form tests: driving a modal dialog that an action opens, finding
// widgets by name, and finding text that does not fit where it is shown.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

namespace ritmora::test {

template <class T>
T* child(QWidget* root, const char* name) {
    T* w = root->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// Replaces an entry's text as typing does: select all, type.
inline void type_into(QLineEdit* e, const QString& text) {
    e->setFocus();
    e->selectAll();
    bool ascii = true;
    for (QChar c : text) ascii = ascii && c.unicode() < 0x80;
    if (text.isEmpty())
        QTest::keyClick(e, Qt::Key_Delete);
    else if (ascii)
        QTest::keyClicks(e, text);
    else
        e->insert(text);  // the test keyboard types ASCII only
}

inline void click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center()); }

// Runs `act`, which opens a modal dialog and waits for it; `drive` gets the dialog once it is up
// and must close it. Fails (and closes the dialog) when no dialog appears within 10 s.
template <class Dialog>
void with_modal(const std::function<void()>& act, const std::function<void(Dialog*)>& drive) {
    bool driven = false;
    QElapsedTimer since;
    since.start();
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
        auto* d = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        if (d && d->isVisible() && !driven) {
            driven = true;
            poll->stop();
            drive(d);
        } else if (since.elapsed() > 10000) {
            poll->stop();
            if (auto* w = QApplication::activeModalWidget()) w->close();
        }
    });
    poll->start();
    act();
    delete poll;
    EXPECT_TRUE(driven) << "no dialog opened";
}

// Widgets under `root` whose text does not fit: labels, buttons and checkboxes narrower or lower
// than they ask for, entries whose text is wider than their text area, comboboxes whose current
// text does not fit beside the arrow.
inline std::vector<std::string> clipped(QWidget* root) {
    std::vector<std::string> out;
    auto name = [](QWidget* w) {
        QString n = w->objectName();
        if (n.isEmpty()) n = QString::fromLatin1(w->metaObject()->className());
        if (auto* l = qobject_cast<QLabel*>(w)) n += QStringLiteral(" '") + l->text() + QLatin1Char('\'');
        if (auto* b = qobject_cast<QAbstractButton*>(w)) n += QStringLiteral(" '") + b->text() + QLatin1Char('\'');
        return n.toStdString();
    };
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root)) continue;
        const QSize hint = w->minimumSizeHint().expandedTo(w->sizeHint());
        if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w)) {
            if (auto* l = qobject_cast<QLabel*>(w); l && l->text().isEmpty()) continue;
            const bool fixed = w->minimumWidth() == w->maximumWidth();
            if ((!fixed && w->width() < hint.width()) || w->height() < hint.height()) out.push_back(name(w));
            if (auto* l = qobject_cast<QLabel*>(w);
                l && fixed && QFontMetrics(l->font()).horizontalAdvance(l->text()) > l->contentsRect().width())
                out.push_back(name(w));
        } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
            // QLineEdit keeps 2 px on each side of its text.
            const int room = e->contentsRect().width() - e->textMargins().left() - e->textMargins().right() - 4;
            if (QFontMetrics(e->font()).horizontalAdvance(e->text()) > room)
                out.push_back(name(w) + " " + e->text().toStdString());
            if (e->height() < e->sizeHint().height()) out.push_back(name(w) + " (height)");
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
            if (c->width() < c->sizeHint().width() && !c->currentText().isEmpty()) out.push_back(name(w));
        }
        // Every widget lies inside its parent.
        if (QWidget* p = w->parentWidget(); p && !w->isWindow() && !p->rect().contains(w->geometry()))
            out.push_back(name(w) + " (outside its parent)");
    }
    return out;
}

// Writes an image to RITMORA_SCREENSHOT_DIR when it is set.
inline void keep(const QImage& img, const char* file) {
    ASSERT_FALSE(img.isNull()) << file;
    const char* dir = std::getenv("RITMORA_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    QDir().mkpath(QString::fromUtf8(dir));
    EXPECT_TRUE(img.save(QDir(QString::fromUtf8(dir)).filePath(QString::fromLatin1(file))));
}

// Lets posted calls, paints and deferred deletions run.
inline void settle() {
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace ritmora::test
