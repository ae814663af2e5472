#pragma once
// What the settings window needs from the controller: the live configuration, the session's
// start and stop, the refresh after a change, the icon, the browser and the device lists.
// Thread contract: UI thread only.

#include <cstddef>
#include <optional>
#include <string>

#include <QString>

#include "config/config.h"

class QWidget;

namespace ritmora {

namespace audio {
class DeviceCatalog;
}

class SettingsHost {
public:
    virtual ~SettingsHost() = default;
    // The live configuration, changed in place by Save and Cancel.
    virtual Config& cfg() = 0;
    virtual bool running() const = 0;
    virtual void stop() = 0;
    virtual void start() = 0;
    // Rebuilds what the main window shows from the configuration.
    virtual void on_settings_changed() = 0;
    // Writes the configuration file; false and *error when it could not be written.
    virtual bool save_config(std::string* error) = 0;
    // Gives a top-level window the application icon.
    virtual void set_icon(QWidget* window) = 0;
    virtual void open_url(const QString& url) = 0;
    // The sound card's host APIs, devices and loopback endpoints, asked when the window opens.
    virtual audio::DeviceCatalog& devices() = 0;
    // Peers in the Link session while listening with Link on; whether this build has Link.
    virtual std::optional<std::size_t> link_peers() const { return std::nullopt; }
    virtual bool link_available() const { return false; }
};

}  // namespace ritmora
