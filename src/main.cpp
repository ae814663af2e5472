// Entry point: the single-instance guard first, then the application and its main loop.
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <QApplication>
#include <QMessageBox>

#include "app/app_root.h"
#include "app/main_window.h"
#include "app/ritmora_app.h"
#include "config/config.h"
#include "platform/close_signals.h"
#include "platform/gui_environment.h"
#include "platform/single_instance.h"
#include "version.h"

int main(int argc, char** argv) {
    ritmora::prepare_gui_environment();
    QApplication qapp(argc, argv);
    QApplication::setApplicationName("Ritmora");
    QApplication::setApplicationVersion(ritmora::VERSION);
    // Ties the windows to the menu entry (Wayland's app id).
    QGuiApplication::setDesktopFileName("com.oxmere.Ritmora");

    // Held until the process ends.
    ritmora::InstanceLock instance = ritmora::_acquire_single_instance_lock();
    if (instance.check == ritmora::InstanceCheck::AlreadyRunning) {
        QMessageBox::warning(nullptr, "Ritmora", ritmora::already_running_text());
        return 0;
    }

    const ritmora::ConfigLocation config = ritmora::prepare_config_location();
    if (config.problem) std::fprintf(stderr, "ritmora: %s\n", config.problem->c_str());

    const std::string model_id = std::string("Oxmere.Ritmora.") + ritmora::VERSION;
    ritmora::set_app_user_model_id(model_id.c_str());

    // The main loop ends with the window's close sequence, which also stops every service.
    QApplication::setQuitOnLastWindowClosed(false);
    ritmora::AppDeps deps;
    deps.config_file = config.file;
    auto root = std::make_unique<ritmora::AppRoot>(std::move(deps));
    ritmora::RitmoraApp& app = root->app();
    // The system's close requests (logout, Ctrl+C) run the same close sequence as the window's
    // close button; request_close only posts to the UI thread.
    auto close_signals = ritmora::install_close_signals([&app] { app.request_close(); });
    root->window().show();
    qapp.exec();
    close_signals.reset();
    root.reset();
    return 0;
}
