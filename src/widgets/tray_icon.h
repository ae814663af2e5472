#pragma once
// Minimise to tray: while installed, minimising the main window hides it and shows a tray icon
// with "Open Ritmora", Start/Stop, Resync and Quit. Without a tray host minimising stays an
// ordinary minimise. UI thread only (the menu actions are posted to the UI event loop).

#include <functional>
#include <memory>

#include <QIcon>
#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace ritmora {

struct TrayCallbacks {
    std::function<bool()> is_running;   // read when the menu opens and on title updates
    std::function<void()> on_toggle;    // "Start" / "Stop"
    std::function<void()> on_resync;    // "Resync", only offered while running
    std::function<void()> on_quit;      // "Quit": the whole application closes
    std::function<void()> on_restored;  // optional: the main window is back on screen
};

class TrayIcon : public QObject {
public:
    // icon: the 64-px application image; version: shown as "Ritmora v<version>".
    TrayIcon(QWidget* main_window, const QIcon& icon, QString version, TrayCallbacks cb);
    ~TrayIcon() override;

    // A tray host is there now (checked again at every minimise).
    static bool host_available();

    // Off while the mini window hides the main window, on again when it closes.
    void set_minimise_handler(bool installed);
    bool minimise_handler() const { return handler_; }
    // "Ritmora  —  <text>" as the hover title; ignored while no tray icon exists.
    void update_title(const QString& text);
    // Removes a live tray icon (application close).
    void stop();

    bool in_tray() const { return tray_ != nullptr; }
    QSystemTrayIcon* tray() const { return tray_; }
    QMenu* menu() const { return menu_.get(); }
    void go_to_tray();
    void restore();  // "Open Ritmora" or activating the icon

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void refresh_menu();
    void post(const std::function<void()>& action);
    void show_from_tray();

    QWidget* main_;
    QIcon icon_;
    QString version_;
    TrayCallbacks cb_;
    bool handler_ = true;
    bool going_ = false;  // a move to the tray is posted
    std::unique_ptr<QMenu> menu_;
    QAction* open_ = nullptr;
    QAction* toggle_ = nullptr;
    QAction* resync_ = nullptr;
    QAction* quit_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
};

}  // namespace ritmora
