#pragma once
// The controller's state fields shared by the BPM policy, the metronome and the displays, and
// the published copy of the configuration fields other threads read.
// Thread contract: written on the UI thread only, each field by the one part named beside it;
// the atomics are the fields the web, tray and audio threads read.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/timing.h"
#include "config/config.h"

namespace ritmora {

struct AppState {
    // Each field has one writer, named at its group; all writers run on the UI thread. The
    // atomics are the fields the web, tray and audio threads read.

    // RitmoraApp (start, stop, the click toggle).
    std::atomic<bool> _running{false};
    bool _click_enabled = false;
    double _click_output_latency = 0.0;

    // PresetGates (the confidence events) and RitmoraApp's stop, which clears it.
    std::atomic<bool> _auto_locked{false};

    // BpmPolicy.
    // The BPM the readout shows, after the factor (the web remote reads it too); NaN: none shown.
    std::atomic<double> _web_bpm{std::numeric_limits<double>::quiet_NaN()};
    std::atomic<double> _bpm_factor{1.0};
    std::atomic<bool> _bpm_locked{false};  // the manual lock only (the tap hold and auto-lock have fields of their own)
    double _multiplier_lock_until = 0.0;
    std::vector<double> _tap_times;
    double _tap_lock_until = 0.0;
    double _lock_until = 0.0;
    double _last_sent_bpm = -1.0;
    double _last_bpm_send_time = 0.0;
    bool _blink_phase = false;

    // Metronome (the policy hands it each period through set_period_ms).
    std::atomic<int> _bar_beat{-1};  // 0 to 3 for beats 1 to 4 of the bar; -1: none
    std::atomic<double> _beat_flash_until{0.0};
    std::atomic<int> _metro_period_ms{0};
    std::atomic<double> _next_tick_time{0.0};
    TimerId _metro_id = 0;
    std::int64_t _osc_beat_seq = -1;  // the beat handed to the sender ahead of its instant
    // The click's side of the metronome.
    std::int64_t _click_beat_seq = 0;
    std::int64_t _click_fired_seq = -1;
    TimerId _click_trigger_id = 0;
    std::int64_t _click_trigger_seq = 0;  // the beat the pending trigger plays
    int _click_trigger_bar = 0;

    std::optional<double> web_bpm() const {
        double v = _web_bpm.load();
        return std::isnan(v) ? std::nullopt : std::optional<double>(v);
    }
    void set_web_bpm(std::optional<double> v) { _web_bpm.store(v ? *v : std::numeric_limits<double>::quiet_NaN()); }
};

// The configuration fields read off the UI thread, published by the UI thread after each change.
class PublishedConfig {
public:
    struct View {
        std::string preset;
        std::vector<std::string> presets;  // names in display order
        double min_bpm = DEFAULT_TEMPO_PRESET.min_bpm;
        double max_bpm = DEFAULT_TEMPO_PRESET.max_bpm;
    };

    // UI thread.
    void publish(const Config& cfg);

    // Any thread: the web view, copied under the lock.
    View view() const;
    void view_into(View& out) const;

    // Audio thread: lock-free scalars.
    double auto_lock_confidence() const { return auto_lock_conf_.load(std::memory_order_relaxed); }
    bool preset_is_auto() const { return preset_is_auto_.load(std::memory_order_relaxed); }
    double auto_div2_gate() const { return auto_div2_.load(std::memory_order_relaxed); }
    double auto_mul2_gate() const { return auto_mul2_.load(std::memory_order_relaxed); }

private:
    mutable std::mutex mu_;
    View view_;
    std::atomic<double> auto_lock_conf_{0.0};
    std::atomic<bool> preset_is_auto_{true};
    std::atomic<double> auto_div2_{DEFAULT_TEMPO_PRESET.div2_gate};
    std::atomic<double> auto_mul2_{DEFAULT_TEMPO_PRESET.mul2_gate};
};

}  // namespace ritmora
