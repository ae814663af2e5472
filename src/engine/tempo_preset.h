#pragma once
// The tempo vocabulary that the engine, the configuration and the controller share: a preset's
// range, prior and octave gates as one value, its defaults, and the conversion between a tempo
// and an autocorrelation lag.
// Thread contract: plain values and pure functions, any thread.

#include <array>

namespace ritmora {

struct TempoPreset {
    double min_bpm = 60.0;     // BPM: the slowest tempo reported
    double max_bpm = 200.0;    // BPM: the fastest tempo reported
    double prior_bpm = 120.0;  // the tempo the search leans towards, BPM
    double mul2_gate = 155.0;  // BPM: above it the double lag (half the tempo) gets the evidence
    double div2_gate = 90.0;   // BPM: below it the half lag (twice the tempo) gets the evidence

    bool operator==(const TempoPreset&) const = default;
};

// The five values by the name the configuration stores them under, in the order of the fields.
struct TempoPresetField {
    const char* key;
    double TempoPreset::*field;
};
inline constexpr std::array<TempoPresetField, 5> TEMPO_PRESET_FIELDS{{
    {"min_bpm", &TempoPreset::min_bpm},
    {"max_bpm", &TempoPreset::max_bpm},
    {"prior_bpm", &TempoPreset::prior_bpm},
    {"mul2_gate", &TempoPreset::mul2_gate},
    {"div2_gate", &TempoPreset::div2_gate},
}};
static_assert(sizeof(TempoPreset) == TEMPO_PRESET_FIELDS.size() * sizeof(double), "a field without a name");

// The preset an engine, a configuration and a controller start with ("Auto").
inline constexpr TempoPreset DEFAULT_TEMPO_PRESET{};

// A lag of `lag` frames at `fr` frames per second as a tempo, and back: 60 fr / x both ways.
constexpr double lag_to_bpm(double lag, double fr) { return 60.0 * fr / lag; }
constexpr double bpm_to_lag(double bpm, double fr) { return 60.0 * fr / bpm; }

}  // namespace ritmora
