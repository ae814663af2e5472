#pragma once
// The controller as the settings window sees it, recording what the window asks of it.

#include <string>
#include <vector>

#include <QString>

#include "config/config.h"
#include "fake_catalog.h"
#include "settings/settings_host.h"

namespace ritmora::test {

class FakeHost final : public SettingsHost {
public:
    Config config;
    bool listening = false;
    bool save_fails = false;
    std::vector<std::string> calls;  // "stop", "start", "changed", "save" in order
    std::vector<Config> saved;       // the configuration at each save
    std::vector<QString> opened;     // addresses given to the browser
    FakeCatalog catalog;

    Config& cfg() override { return config; }
    bool running() const override { return listening; }
    void stop() override {
        calls.push_back("stop");
        listening = false;
    }
    void start() override {
        calls.push_back("start");
        listening = true;
    }
    void on_settings_changed() override { calls.push_back("changed"); }
    bool save_config(std::string* error) override {
        calls.push_back("save");
        if (save_fails) {
            if (error) *error = "disk full";
            return false;
        }
        saved.push_back(config);
        return true;
    }
    void set_icon(QWidget*) override {}
    void open_url(const QString& url) override { opened.push_back(url); }
    audio::DeviceCatalog& devices() override { return catalog; }
};

}  // namespace ritmora::test
