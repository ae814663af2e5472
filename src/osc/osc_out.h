#pragma once
// What the session sends over OSC, as an interface: the controller and the Link output talk to
// it; production wraps OscSender, tests record the messages.
// Thread contract: as OscSender (everything on the UI thread except send_confidence, which the
// audio thread calls).

#include <cstdint>

namespace ritmora {

class OscOut {
public:
    virtual ~OscOut() = default;
    virtual void tick() = 0;
    virtual void send_beat() = 0;
    virtual void send_bar_beat(int beat) = 0;
    virtual void send_bpm(double bpm) = 0;
    virtual void send_resync() = 0;
    virtual void send_confidence(double conf) = 0;
    // Beat and bar of metronome beat `seq`, sent at the instant `at` without the UI thread; a
    // later call for the same beat moves it.
    virtual void send_beat_at(double at, int bar, std::int64_t seq) = 0;
    virtual void cancel_beats() = 0;
    // Messages lost to a full send queue so far.
    virtual std::uint64_t dropped() const = 0;
};

}  // namespace ritmora
