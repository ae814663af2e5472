// Entry point: the single-instance guard first, then the application and its main loop.
#include <csignal>
#include <cstdio>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include "app/ritmora_app.h"
#include "config/config.h"
#include "platform/single_instance.h"
#include "version.h"

namespace {

// SIGTERM and SIGINT (logout, Ctrl+C) run the same close sequence as the window's close button:
// the handler only writes a byte that the UI thread reads.
int g_signal_fds[2] = {-1, -1};

void on_signal(int) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signal_fds[0], &b, 1);
}

void install_signal_handlers(QObject* parent, ritmora::RitmoraApp& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_fds) != 0) return;
    auto* notifier = new QSocketNotifier(g_signal_fds[1], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [&app, notifier] {
        char b;
        [[maybe_unused]] ssize_t n = ::read(g_signal_fds[1], &b, 1);
        notifier->setEnabled(false);
        app.request_close();
    });
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    QApplication::setApplicationName("Ritmora");
    QApplication::setApplicationVersion(ritmora::VERSION);

    // Held until the process ends.
    ritmora::InstanceLock instance = ritmora::_acquire_single_instance_lock();
    if (instance.check == ritmora::InstanceCheck::AlreadyRunning) {
        QMessageBox::warning(nullptr, "Ritmora", ritmora::already_running_text());
        return 0;
    }

    if (auto problem = ritmora::prepare_config_location())
        std::fprintf(stderr, "ritmora: %s\n", problem->c_str());

    const std::string model_id = std::string("Oxmere.Ritmora.") + ritmora::VERSION;
    ritmora::set_app_user_model_id(model_id.c_str());

    // The main loop ends with the window's close sequence, which also stops every service.
    QApplication::setQuitOnLastWindowClosed(false);
    auto* app = new ritmora::RitmoraApp();
    install_signal_handlers(&qapp, *app);
    app->show();
    qapp.exec();
    delete app;
    return 0;
}
