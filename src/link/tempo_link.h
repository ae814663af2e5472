#pragma once
// Sharing the detected tempo and beat grid with an Ableton Link session: Ritmora is the tempo
// source, so each report it sends sets the session tempo again, even after another peer changed it.
// Thread contract: the commands run on the UI thread only; peers() is safe from any thread. Link's
// own threads stay inside the implementation and never call back into the application.

#include <cstddef>
#include <memory>

namespace ritmora {

class TempoLink {
public:
    virtual ~TempoLink() = default;
    // Joins (true) or leaves the session.
    virtual void set_enabled(bool on) = 0;
    virtual bool enabled() const = 0;
    // The session tempo from the wall-clock instant `at_s` (seconds since the epoch) on.
    virtual void set_tempo(double bpm, double at_s) = 0;
    // Aligns the session's beat grid so that the beat at `beat_s` is bar position `bar_beat`
    // (1 = the bar's first beat, phase 0). Small corrections move the grid gently for the peers.
    virtual void align_beat(double beat_s, int bar_beat) = 0;
    // Resync: the session's bar starts at `at_s`, at once, whatever the phase was.
    virtual void force_bar_start(double at_s) = 0;
    // The session's tempo now (another peer may have changed it since the last report).
    virtual double session_tempo() const = 0;
    virtual std::size_t peers() const = 0;
    virtual double quantum() const = 0;
};

// The Link session (or, in a build without the Link library, one that never has peers).
// `quantum` is the number of beats in a bar (4 when not positive).
std::unique_ptr<TempoLink> make_tempo_link(double quantum);

// Whether this build can join a Link session.
bool link_available();

}  // namespace ritmora
