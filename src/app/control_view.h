#pragma once
// What the BPM policy and the metronome change on screen, as looks rather than widgets, so they
// run without a window in tests. The main window implements it.
// Thread contract: UI thread only.

#include <optional>
#include <string>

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

// A reason the click could not start or stopped: a modal warning or error.
struct ClickProblem {
    bool error = false;  // an error box; a warning box otherwise
    std::string title, text;
};

// The audible click: its output stream and what the metronome plays on it.
class ClickPlayer {
public:
    virtual ~ClickPlayer() = default;
    virtual bool stream_open() const = 0;
    // Starts the accented (downbeat) or the normal click from its first sample.
    virtual void play(bool accent) = 0;
    // Opens the stream on the configured device and settles its latency; the problem to show
    // when it cannot (the click then stays off).
    virtual std::optional<ClickProblem> start() = 0;
    // Silences the click and closes the stream; errors are ignored.
    virtual void stop() = 0;
    // Seconds by which a click is started ahead of its beat.
    virtual double output_latency() const = 0;
    // True when the click device is the endpoint captured through loopback as `loopback_device_name`.
    virtual bool conflicts_with_loopback(const std::string& click_device_name,
                                         const std::string& loopback_device_name) = 0;
};

}  // namespace ritmora
