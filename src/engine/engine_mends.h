#pragma once
// The engine's mends: each one a named rule of the tempo stages changed since their first design.
// One table gives each mend its name, its field and its default; everything that lists the
// mends (all, none, the analyzer's --mends and its help) is made from it.
// Thread contract: plain values and constants, any thread.

#include <array>
#include <cstddef>
#include <string_view>

namespace ritmora {

struct EngineMends {                     // each field set by the constructor from its row of ENGINE_MENDS
    bool confidence_floor{};             // the long window's peak and noise measured from its smallest score
    bool octave_rescale{};               // an octave commit rescales the estimate and the history
    bool inertia_refill{};               // a fast commit or a recovery fills the newest history values
    bool dft_maximum_only{};             // the spectral refinement stops at a minimum's curvature
    bool beat_phase_delay{};             // beat times allow for the analysis window's delay
    bool three_quarter_on_corrected{};   // x0.75 decided at the corrected lag, on top of an octave
    bool beat_phase_harmonics{};         // the beat placed by the harmonics f to 4f, not f alone
    bool fast_commit_needs_agreement{};  // a fast commit follows a recent agreement (a change)
    bool early_estimate{};               // the filled part of the long ring is scored from 4 s on
    bool tempo_filter{};                 // a forward filter over tempo states chooses the tempo; a change
                                         // on the short window re-seeds it (no octave vote, no fast commit)
    bool pulse_check{};                  // with that filter, a pulse train at the tempo and at its 3-related
                                         // relatives chooses among them
    bool pulse_chance_level{};           // with the pulse check, each train's contrast less what chance
                                         // gives a train of its period at its best phase
    bool pulse_check_held{};             // with the pulse check, an update held for low confidence
                                         // still offers it the trains
    bool jump_rival_hold{};              // with that filter, a jump of the estimate waits while the
                                         // estimate keeps a good share of the filter's belief
    bool first_tempo_rival{};            // with that filter, the first tempo waits while another tempo
                                         // keeps a good share of the filter's belief (until 3 s of sound)
    bool early_jump_hold{};              // with that filter, while the long ring fills, a jump of the
                                         // estimate waits until successive updates bring it
    bool octave_jump_hold{};             // with that filter, a jump of the estimate by an octave waits
                                         // until it has persisted for seconds
    bool change_window{};                // with that filter, after a detected change the long window
                                         // grows again from the new music (no pull back to the old tempo)
    bool quick_change{};                 // with that filter, the newest 2.5 and 3 s also detect a change,
                                         // and the new tempo goes out with the update that found it
    bool first_tempo_choice{};           // with that filter, the first tempo is the metrical relative whose
                                         // family fits the whole sound heard so far best
    bool change_family{};                // with the quick change, the windows and the updates agree on a
                                         // tempo or its metrical relatives; the run's reading nearest the
                                         // preset's tempo prior is the new tempo
    bool change_support{};               // with that filter, the short window speaks for a change only
                                         // where the filter's tempo has lost its support in it
    bool change_early_run{};             // with the quick change, after a sudden change of loudness a run
                                         // may start while the filter's tempo keeps some support in the
                                         // windows; it fires once that support is gone
    bool pulse_two_thirds{};             // with the pulse check and the change window, x2/3 is also tried
                                         // while the window regrows from the new music of a change
    bool change_metre{};                 // with the pulse check, a change detected at a cut goes out at the
                                         // relative of its tempo whose pulse train fits the newest seconds
                                         // clearly best; the pulse check no longer moves by an octave
    bool first_tempo_by_deadline{};      // with that choice, the first tempo goes out at the last update
                                         // before 3 s of sound, from a reading below acceptance too
    bool change_long_held{};             // with that filter, a change is detected only while the long window
                                         // still holds the filter's tempo (the old music against the new)
    bool first_tempo_belief{};           // with that choice, the filter's belief near each reading votes too,
                                         // and a family outside the filter's octaves needs a smaller lead
    bool change_short_unheard{};         // with that filter, the short window's change tempo must not be one
                                         // the long window already holds
    bool first_tempo_high_bands{};       // with that choice, the high bands' part of the onset strength votes
                                         // with its half-period train (the off-beats of hats and cymbals)
    bool first_tempo_kept{};             // with that choice and the pulse check, a first tempo chosen against the
                                         // filter stays while the filter moves to its x4/3 or x3/4 and its pulse
                                         // train fits clearly better, until the pulse check's window
    bool change_cut_run{};               // with the early run, at a cut where the filter's tempo has no
                                         // support left in the windows and the short window reads the
                                         // same new tempo, two updates confirm the change
    bool pulse_hold_kept{};              // with the pulse check, an update whose jump of the estimate waits
                                         // for its rival leaves the check as it was
    bool change_clear_pulse{};           // with that filter, a change needs a clear pulse train at its new
                                         // tempo over the newest 3 s
    bool change_cut_fresh{};             // with the quick change, at a cut where the filter's tempo has lost its
                                         // support, a reading at its x4/3 or x3/4 is new music too; its tempo is
                                         // then chosen afresh among its relatives by the newest onsets
    bool change_short_apart{};           // with that filter, the short window's change tempo lies further from
                                         // the filter's tempo than the quick windows' tolerance
    bool change_cut_after{};             // with that, such a reading is confirmed in two updates once 2 s of
                                         // new music follow the cut (the step of loudness), and its tempo and
                                         // factor are read on the sound after the cut
    bool beat_phase_sharp{};             // with the harmonics, the beat placed on the sharper pulse train
                                         // of the harmonics up to 16, near where the first four place it
    bool first_tempo_refined{};          // with that choice, the first tempo's reading is refined on all the
                                         // sound heard (its harmonic score at fractional lags)
    bool tempo_odf{};                    // once a window's onset strength flutters (beating partials of
                                         // sustained chords), the tempo stages read it low-passed, less its
                                         // mean over the last 0.2 s
    bool first_tempo_wide_peaks{};       // with that choice, over a range of more than an octave and a half,
                                         // the relatives of the 16 strongest score peaks compete (not 4), and a
                                         // family outside the filter's octaves needs a lead of 0.6
    bool first_tempo_octave{};           // with that choice and its belief, when the winning family's octaves
                                         // tie, the one nearest the prior goes out if the belief holds it most

    constexpr EngineMends();              // each mend at its default (all on)
    static constexpr EngineMends none();  // every mend off: the stages exactly as first designed
    static constexpr EngineMends all() { return {}; }
    bool operator==(const EngineMends&) const = default;
};

struct EngineMend {
    std::string_view name;
    bool EngineMends::*field;
    bool on_by_default;
};

inline constexpr auto ENGINE_MENDS = std::to_array<EngineMend>({
    {"confidence_floor", &EngineMends::confidence_floor, true},
    {"octave_rescale", &EngineMends::octave_rescale, true},
    {"inertia_refill", &EngineMends::inertia_refill, true},
    {"dft_maximum_only", &EngineMends::dft_maximum_only, true},
    {"beat_phase_delay", &EngineMends::beat_phase_delay, true},
    {"three_quarter_on_corrected", &EngineMends::three_quarter_on_corrected, true},
    {"beat_phase_harmonics", &EngineMends::beat_phase_harmonics, true},
    {"fast_commit_needs_agreement", &EngineMends::fast_commit_needs_agreement, true},
    {"early_estimate", &EngineMends::early_estimate, true},
    {"tempo_filter", &EngineMends::tempo_filter, true},
    {"pulse_check", &EngineMends::pulse_check, true},
    {"pulse_chance_level", &EngineMends::pulse_chance_level, true},
    {"pulse_check_held", &EngineMends::pulse_check_held, true},
    {"jump_rival_hold", &EngineMends::jump_rival_hold, true},
    {"first_tempo_rival", &EngineMends::first_tempo_rival, true},
    {"early_jump_hold", &EngineMends::early_jump_hold, true},
    {"octave_jump_hold", &EngineMends::octave_jump_hold, true},
    {"change_window", &EngineMends::change_window, true},
    {"quick_change", &EngineMends::quick_change, true},
    {"beat_phase_sharp", &EngineMends::beat_phase_sharp, true},
    {"first_tempo_choice", &EngineMends::first_tempo_choice, true},
    {"change_family", &EngineMends::change_family, true},
    {"change_support", &EngineMends::change_support, true},
    {"change_early_run", &EngineMends::change_early_run, true},
    {"first_tempo_by_deadline", &EngineMends::first_tempo_by_deadline, true},
    {"pulse_two_thirds", &EngineMends::pulse_two_thirds, true},
    {"change_long_held", &EngineMends::change_long_held, true},
    {"change_metre", &EngineMends::change_metre, true},
    {"first_tempo_belief", &EngineMends::first_tempo_belief, true},
    {"change_short_unheard", &EngineMends::change_short_unheard, true},
    {"first_tempo_high_bands", &EngineMends::first_tempo_high_bands, true},
    {"first_tempo_kept", &EngineMends::first_tempo_kept, true},
    {"change_cut_run", &EngineMends::change_cut_run, true},
    {"tempo_odf", &EngineMends::tempo_odf, true},
    {"pulse_hold_kept", &EngineMends::pulse_hold_kept, true},
    {"change_clear_pulse", &EngineMends::change_clear_pulse, true},
    {"change_cut_fresh", &EngineMends::change_cut_fresh, true},
    {"first_tempo_wide_peaks", &EngineMends::first_tempo_wide_peaks, true},
    {"change_short_apart", &EngineMends::change_short_apart, true},
    {"first_tempo_refined", &EngineMends::first_tempo_refined, true},
    {"change_cut_after", &EngineMends::change_cut_after, true},
    {"first_tempo_octave", &EngineMends::first_tempo_octave, true},
});
// Every field of EngineMends has its row, and no two rows share a field or a name.
static_assert(sizeof(EngineMends) == ENGINE_MENDS.size() * sizeof(bool), "a mend without a row in ENGINE_MENDS");
static_assert([] {
    for (std::size_t i = 0; i < ENGINE_MENDS.size(); ++i)
        for (std::size_t j = i + 1; j < ENGINE_MENDS.size(); ++j)
            if (ENGINE_MENDS[i].field == ENGINE_MENDS[j].field || ENGINE_MENDS[i].name == ENGINE_MENDS[j].name)
                return false;
    return true;
}());

constexpr EngineMends::EngineMends() {
    for (const EngineMend& m : ENGINE_MENDS) this->*m.field = m.on_by_default;
}

constexpr EngineMends EngineMends::none() {
    EngineMends m;
    for (const EngineMend& row : ENGINE_MENDS) m.*row.field = false;
    return m;
}

// The row of the mend called `name`, or nullptr.
constexpr const EngineMend* find_mend(std::string_view name) {
    for (const EngineMend& m : ENGINE_MENDS)
        if (m.name == name) return &m;
    return nullptr;
}

}  // namespace ritmora
