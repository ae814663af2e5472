#pragma once
// The application (AppRoot and its parts) on simulated time with recording engine, sender, click and dialogs, reading
// and writing its configuration in a fresh temporary directory.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <QApplication>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "app/app_root.h"
#include "app/display_presenter.h"
#include "app/main_window.h"
#include "app/ritmora_app.h"
#include "config/config.h"
#include "fake_catalog.h"
#include "fake_time.h"
#include "fakes.h"
#include "test_support.h"

namespace ritmora::test {

struct Dialog {
    DialogKind kind;
    QString title, text;
};

struct AppRig {
    TempDir dir;
    std::filesystem::path config_file = dir.path() / "ritmora.json";  // read and written by the app
    FakeTime time;
    FakeBackends backends;
    FakeClick click{time};
    FakeCatalog devices;  // no sound card: the stored device stays as it is
    std::vector<Dialog> dialogs;
    int quits = 0;
    std::function<std::unique_ptr<TempoLink>(double quantum)> make_link;
    std::unique_ptr<AppRoot> root;
    // The parts of `root`: the controller, the main window and the presenter.
    RitmoraApp* app = nullptr;
    MainWindow* window = nullptr;
    DisplayPresenter* presenter = nullptr;

    // `edit` changes a default configuration that is written to the file before the start.
    explicit AppRig(const std::function<void(Config&)>& edit = {}, bool build = true) {
        if (edit) {
            Config c;
            edit(c);
            EXPECT_TRUE(save_config(c, config_file));
        }
        if (build) make();
    }
    void make() {
        AppDeps d;
        d.config_file = config_file;
        d.clock = &time;
        d.timers = &time;
        backends.timers = &time;
        d.backends = backends.make();
        d.click = &click;
        d.show_dialog = [this](DialogKind k, const QString& title, const QString& text) {
            dialogs.push_back({k, title, text});
        };
        d.quit = [this] { ++quits; };
        d.open_url = [](const QString&) {};
        d.devices = &devices;
        d.make_link = make_link;
        adopt(std::make_unique<AppRoot>(std::move(d)));
    }
    void adopt(std::unique_ptr<AppRoot> r) {
        root = std::move(r);
        app = &root->app();
        window = &root->window();
        presenter = &root->presenter();
    }
    ~AppRig() { root.reset(); }

    // One poll tick later.
    void poll() { time.advance(RitmoraApp::POLL_MS / 1000.0); }
    const EngineCallbacks& cb() const { return backends.engines.last_callbacks; }
};

// Closes every application-modal dialog as it appears and remembers its title and text.
class ModalCloser : public QObject {
public:
    struct Seen {
        QString title, text;
    };
    std::vector<Seen> seen;
    ModalCloser() {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (QWidget* w = QApplication::activeModalWidget()) {
                QString text = w->property("text").toString();
                seen.push_back({w->windowTitle(), text});
                w->close();
            }
        });
        timer_.start();
    }

private:
    QTimer timer_;
};

}  // namespace ritmora::test
