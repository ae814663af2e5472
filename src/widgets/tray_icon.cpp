/*
 * Moves the main window between the screen and a tray icon. A minimise caught by the event filter
 * posts go_to_tray, which hides the window and creates the icon; restore removes the icon and
 * posts show_from_tray. The menu is built once and lent to each new icon, so it is detached before
 * an icon goes. A non-null tray_ means the window is in the tray, and handler_ is off for that
 * time.
 */
#include "widgets/tray_icon.h"

#include <QAction>
#include <QEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

namespace ritmora {

TrayIcon::TrayIcon(QWidget* main_window, const QIcon& icon, QString version, TrayCallbacks cb)
    : QObject(main_window), main_(main_window), icon_(icon), version_(std::move(version)), cb_(std::move(cb)) {
    menu_ = std::make_unique<QMenu>();
    open_ = menu_->addAction(QStringLiteral("Open Ritmora"));
    menu_->setDefaultAction(open_);
    menu_->addSeparator();
    toggle_ = menu_->addAction(QStringLiteral("Start"));
    resync_ = menu_->addAction(QStringLiteral("Resync"));
    menu_->addSeparator();
    quit_ = menu_->addAction(QStringLiteral("Quit"));
    connect(open_, &QAction::triggered, this, [this] { restore(); });
    connect(toggle_, &QAction::triggered, this, [this] { post(cb_.on_toggle); });
    connect(resync_, &QAction::triggered, this, [this] {
        // Asked again at the click, because the enabled state dates from the last refresh_menu and
        // the run may have ended since.
        if (cb_.is_running && cb_.is_running()) post(cb_.on_resync);
    });
    connect(quit_, &QAction::triggered, this, [this] { post(cb_.on_quit); });
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { refresh_menu(); });
    refresh_menu();
    if (main_) main_->installEventFilter(this);
}

TrayIcon::~TrayIcon() {
    if (main_) main_->removeEventFilter(this);
    stop();
}

bool TrayIcon::host_available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayIcon::set_minimise_handler(bool installed) { handler_ = installed; }

void TrayIcon::update_title(const QString& text) {
    if (!tray_) return;
    tray_->setToolTip(QStringLiteral("Ritmora  \u2014  ") + text);
    refresh_menu();
}

void TrayIcon::stop() {
    if (!tray_) return;
    tray_->hide();
    tray_->setContextMenu(nullptr);
    delete tray_;
    tray_ = nullptr;
}

bool TrayIcon::eventFilter(QObject* watched, QEvent* e) {
    if (watched == main_ && e->type() == QEvent::WindowStateChange && handler_ && !tray_ && !going_ &&
        main_->isMinimized() && host_available()) {
        // Hide once the state change is through, not from inside it.
        going_ = true;
        QTimer::singleShot(0, this, [this] {
            going_ = false;
            // Checked again because the window may have been restored, or the handler switched
            // off, between the posting and this call.
            if (handler_ && !tray_ && main_->isMinimized()) go_to_tray();
        });
    }
    return QObject::eventFilter(watched, e);
}

void TrayIcon::go_to_tray() {
    if (tray_ || !main_) return;
    handler_ = false;
    main_->hide();
    refresh_menu();
    tray_ = new QSystemTrayIcon(icon_, this);
    tray_->setToolTip(QStringLiteral("Ritmora v") + version_);
    tray_->setContextMenu(menu_.get());
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) restore();
    });
    tray_->show();
}

void TrayIcon::restore() {
    if (!tray_) return;
    tray_->hide();
    tray_->setContextMenu(nullptr);
    tray_->deleteLater();  // may be inside its own signal
    // Cleared at once, though the icon itself lives until the event loop deletes it, so a second
    // activation finds null and returns.
    tray_ = nullptr;
    QTimer::singleShot(0, this, [this] { show_from_tray(); });
}

void TrayIcon::show_from_tray() {
    if (!main_) return;
    main_->showNormal();
    main_->raise();
    main_->activateWindow();
    handler_ = true;
    if (cb_.on_restored) {
        // Called through a copy, so the function object outlives the call even if the callback
        // destroys this TrayIcon.
        auto f = cb_.on_restored;
        f();
    }
}

void TrayIcon::refresh_menu() {
    // Without an is_running callback the state counts as stopped: the entry reads "Start" and
    // Resync is disabled.
    const bool running = cb_.is_running && cb_.is_running();
    toggle_->setText(running ? QStringLiteral("Stop") : QStringLiteral("Start"));
    resync_->setEnabled(running);
}

// An empty callback is ignored. The main window is the timer's context, so Qt drops the posted
// call if the window is destroyed first.
void TrayIcon::post(const std::function<void()>& action) {
    if (!action) return;
    // A copy runs after the menu has closed, even if the action destroys this object.
    QTimer::singleShot(0, main_ ? static_cast<QObject*>(main_) : this, [f = action] { f(); });
}

}  // namespace ritmora
