#include "app/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLayout>
#include <QString>

#include "theme/theme.h"
#include "version.h"

namespace ritmora {

namespace {
constexpr int LAYOUT_DEPTH = 8;  // nesting of the window's layouts, with room to spare
}  // namespace

MainWindow::MainWindow(MainWindowActions actions, std::function<void()> on_close) : on_close_(std::move(on_close)) {
    setWindowTitle(QString::fromUtf8("Ritmora  v") + QString::fromUtf8(VERSION));
    theme::set_colors(this, theme::DARK_BG);
    auto* central = new QWidget(this);
    setCentralWidget(central);
    ui_ = std::make_unique<MainWindowUi>(central, std::move(actions));
}

MainWindow::~MainWindow() = default;

void MainWindow::apply_visibility(const Config& cfg) {
    ui_->apply_visibility(cfg);
    freeze_layout();
}

void MainWindow::freeze_layout() {
    ensurePolished();  // style sheets set the buttons' margins at polish time
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // The pending layout work first, so the size read is the settled one. Each round carries a
    // change one level up the widget tree.
    for (int level = 0; level < LAYOUT_DEPTH; ++level)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    for (QWidget* w : {centralWidget(), static_cast<QWidget*>(this)})
        if (QLayout* l = w->layout()) {
            l->invalidate();
            l->activate();
        }
    setFixedSize(sizeHint());
}

void MainWindow::set_status(const std::string& text) { ui_->set_status_text(QString::fromStdString(text)); }
std::string MainWindow::status_text() const { return ui_->status_text().toStdString(); }

void MainWindow::closeEvent(QCloseEvent* event) {
    if (on_close_) on_close_();
    event->accept();
}

}  // namespace ritmora
