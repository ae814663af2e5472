#pragma once
// What the web remote needs from the application: a copy of the state and the commands.
// Thread contract: every member is called from HTTP request threads, never from the UI thread;
// none may wait for the UI thread.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/tempo_preset.h"

namespace ritmora {

// The onset-history entries a snapshot carries (the newest ones).
inline constexpr std::size_t REMOTE_ODF_ENTRIES = 128;

// A copy of the application fields the state snapshot is built from. Instants are wall-clock
// seconds since the epoch.
struct RemoteState {
    bool running = false;
    std::optional<double> bpm;  // shown in the readout, factor applied; none when none shown
    double factor = 1.0;        // 0.25, 0.5, 1, 2 or 4
    bool locked = false;        // manual lock
    bool auto_locked = false;
    double conf = 0.0;              // tempo confidence 0..1
    std::string fix;                // "", "÷2", "×2" or "4:3"
    std::vector<double> vu;         // linear RMS per input channel; empty when stopped
    std::vector<double> odf_flux;   // newest REMOTE_ODF_ENTRIES (or fewer), oldest first
    std::vector<double> odf_thr;    // same length as odf_flux
    std::vector<bool> odf_ons;      // same length as odf_flux
    int bar_beat = -1;              // -1, or 0..3 for beats 1..4
    double beat_flash_until = 0.0;  // instant the beat flash ends
    std::string preset;
    std::vector<std::string> presets;  // names in display order
    double min_bpm = DEFAULT_TEMPO_PRESET.min_bpm;
    double max_bpm = DEFAULT_TEMPO_PRESET.max_bpm;
    int metro_period_ms = 0;                // 0: no metronome period
    double next_tick_time = 0.0;            // planned instant of the next metronome beat; 0: none
    std::optional<std::size_t> link_peers;  // peers in the Link session; none while Link is off
};

// Implemented by the application. Reads copy the fields under their guards (atomics for the
// UI-thread scalars, the readings lock for the lists, a published copy of the configuration)
// and return at once. Commands post the matching call to the UI thread and return at once;
// the call then runs there as if the operator had pressed the button.
class RemoteApp {
public:
    virtual ~RemoteApp() = default;

    // Fills `out` (its vectors are cleared first, their capacity kept). The three onset lists
    // come from one copy under one guard, so they have equal lengths.
    virtual void read_remote_state(RemoteState& out) const = 0;
    // `_running`, read without any lock that the UI thread may hold long.
    virtual bool remote_running() const = 0;

    virtual void remote_start() = 0;                          // posts _start
    virtual void remote_stop() = 0;                           // posts _stop
    virtual void remote_resync() = 0;                         // posts _resync
    virtual void remote_toggle_lock() = 0;                    // posts _toggle_lock
    virtual void remote_div2() = 0;                           // posts _bpm_div2
    virtual void remote_mul2() = 0;                           // posts _bpm_mul2
    virtual void remote_tap(double arrival) = 0;              // posts _tap(arrival), arrival in wall s
    virtual void remote_preset(const std::string& name) = 0;  // posts _apply_preset_live(name)
};

}  // namespace ritmora
