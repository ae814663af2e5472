#pragma once
// The main window: the QMainWindow with its rows (MainWindowUi), the size frozen at its natural
// size, the status line, and the close request handed on to the close sequence.
// Thread contract: UI thread only.

#include <functional>
#include <memory>
#include <string>

#include <QMainWindow>

#include "app/main_window_ui.h"
#include "config/config.h"

namespace ritmora {

class MainWindow final : public QMainWindow {
public:
    // `actions` are the buttons' commands; `on_close` runs on the window manager's close request.
    MainWindow(MainWindowActions actions, std::function<void()> on_close);
    ~MainWindow() override;

    MainWindowUi& ui() { return *ui_; }
    const MainWindowUi& ui() const { return *ui_; }

    // The panels the configuration shows, then the window fixed at its natural size.
    void apply_visibility(const Config& cfg);
    // Fixes the window at its natural size again (after the settled first layout, or a display
    // that changed its height).
    void freeze_layout();

    void set_status(const std::string& text);
    std::string status_text() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<MainWindowUi> ui_;
    std::function<void()> on_close_;
};

}  // namespace ritmora
