#pragma once
// A hover hint: shown 500 ms after the pointer enters a widget, hidden when it leaves or a mouse
// button is pressed. Attaching keeps the widget's own event handling.
// Thread contract: UI thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QLabel;
class QWidget;

namespace ritmora {

class Tooltip : public QObject {
    Q_OBJECT
public:
    static constexpr int DELAY_MS = 500;

    // The tooltip is a child of `widget` and goes with it.
    Tooltip(QWidget* widget, QString text);
    ~Tooltip() override;

    // Finds the tooltip attached to a widget, or null.
    static Tooltip* of(const QWidget* widget);

    const QString& text() const { return text_; }
    bool pending() const { return timer_.isActive(); }
    QWidget* tip_window() const;  // null while hidden

    void schedule();
    void show_tip();
    void hide_tip();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* widget_;
    QString text_;
    QTimer timer_;
    QPointer<QLabel> tip_;
};

}  // namespace ritmora
