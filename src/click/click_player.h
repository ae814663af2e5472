#pragma once
// What the controller and the metronome need of the audible click, and the reasons it can fail.
// Thread contract: UI thread only.

#include <optional>
#include <string>

namespace ritmora {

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
