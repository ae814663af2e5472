#pragma once
// What the BPM policy and the metronome change on screen, as looks rather than widgets, so they
// run without a window in tests. The main window implements it.
// Thread contract: UI thread only.

#include <string>

#include "click/click_player.h"

namespace ritmora {

enum class LockLook {
    Unlocked,   // "🔓 LOCK" on ACCENT2, FG
    Locked,     // "🔒 LOCK" on ACCENT, white
    LockedDim,  // "🔒 LOCK" on ACCENT2, FG (the off phase of the warning blink)
    Auto,       // "🔒 AUTO" on ACCENT2, ACCENT
};

class ControlView {
public:
    virtual ~ControlView() = default;
    // The readout, in the main window and the mini window.
    virtual void set_bpm_label(const std::string& text) = 0;
    // Both factor buttons: active (ACCENT, white) or normal (ACCENT2, FG).
    virtual void show_factor_look(bool active) = 0;
    virtual void show_lock_look(LockLook look) = 0;
    virtual LockLook lock_look() const = 0;
    // The preset buttons, with `name` highlighted.
    virtual void show_active_preset(const std::string& name) = 0;
    virtual std::string status_text() const = 0;
    virtual void set_status(const std::string& text) = 0;
    virtual void set_status_transient(const std::string& text, int ms) = 0;
    // Redraw the bar indicator from `_bar_beat`.
    virtual void update_bar() = 0;
};

}  // namespace ritmora
