#pragma once
// The screen as the session controller sees it: the looks of ControlView plus what start, stop,
// the poll tick and the close sequence change on screen. The display presenter implements it;
// the controller never reaches a widget.
// Thread contract: UI thread only.

#include <cstddef>
#include <optional>
#include <string>

#include "app/control_view.h"
#include "config/config.h"

namespace ritmora {

enum class DialogKind { Error, Warning };

class SessionView : public ControlView {
public:
    // The start button, the resync button and the tray tooltip of a running session.
    virtual void show_running() = 0;
    // Everything a stop puts back: indicators, looks, readout, level meter.
    virtual void show_stopped() = 0;
    virtual void set_tray_title(const std::string& text) = 0;

    // The poll tick's redraws.
    virtual void update_vu() = 0;
    virtual void update_algo_monitor() = 0;
    virtual void update_beat_wheel() = 0;

    // The target indicators.
    virtual void flash_target(const std::string& label) = 0;
    virtual void show_target_error(const std::string& label, bool has_error) = 0;
    virtual void refresh_targets(const Json& targets) = 0;
    virtual void fill_presets(const Json& presets, const std::string& active) = 0;
    virtual void set_link_peers(std::optional<std::size_t> peers) = 0;
    virtual void set_click_active(bool active) = 0;

    // The panels shown by the configuration, with the window fixed at its natural size.
    virtual void apply_visibility(const Config& cfg) = 0;
    // The settings changed: the windows that follow them (the mini window's stacking).
    virtual void follow_settings(const Config& cfg) = 0;

    // Modal message box; returns when dismissed.
    virtual void show_dialog(DialogKind kind, const std::string& title, const std::string& text) = 0;

    // The close sequence, in the order the controller calls them.
    virtual void close_tray() = 0;
    virtual void delete_icon_file() = 0;
    virtual void close_mini() = 0;
    virtual void hide_main() = 0;
};

}  // namespace ritmora
