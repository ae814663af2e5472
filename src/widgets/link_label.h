#pragma once
// A label that runs an action on a left click, with the hand cursor (web addresses, links).
// Thread contract: UI thread only.

#include <functional>

#include <QLabel>

namespace ritmora {

class LinkLabel : public QLabel {
public:
    LinkLabel(const QString& text, QWidget* parent, std::function<void()> on_click);

protected:
    void mousePressEvent(QMouseEvent* e) override;

private:
    std::function<void()> on_click_;
};

}  // namespace ritmora
