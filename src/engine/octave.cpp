/*
 * Turns each peak reading into evidence shares for four lag hypotheses, smooths them into votes
 * and commits a hypothesis once it leads with a large enough share. The selection then checks that
 * the committed lag exists in this reading, and can layer a separately smoothed three-quarter
 * decision on top. Votes and both decisions carry over from one reading to the next until a reset
 * clears them, so the result depends on the order of readings.
 */
#include "engine/octave.h"

#include <cassert>
#include <cmath>

#include "engine/floors.h"

namespace ritmora::engine {

const std::string& OctaveSelector::label(int hyp) {
    static const std::string labels[HYPOTHESIS_COUNT] = {"", "\u00F72", "\u00D72", "4:3"};
    return (hyp > H_BASE && hyp < HYPOTHESIS_COUNT) ? labels[hyp] : labels[H_BASE];
}

double OctaveSelector::factor(int hyp) {
    switch (hyp) {
        case H_DIV2: return 2.0;
        case H_MUL2: return 0.5;
        case H_R43: return 0.75;
        default: return 1.0;
    }
}

// The reciprocal of factor() for each hypothesis, so the two tables must change together.
double OctaveSelector::reference_factor(int hyp) {
    switch (hyp) {
        case H_DIV2: return 0.5;
        case H_MUL2: return 2.0;
        case H_R43: return 4.0 / 3.0;
        default: return 1.0;
    }
}

int OctaveSelector::select(const OctaveReading& r) {
    const std::size_t count = r.scores.size();
    assert(r.peak_index < count);
    // Where the assert is compiled out, a bad index or empty scores leave votes and decisions
    // untouched.
    if (r.peak_index >= count) return active_;

    const long hi = r.lo + static_cast<long>(count) - 1;
    auto in_range = [&](long lag) { return lag >= r.lo && lag <= hi && lag < static_cast<long>(r.n); };
    auto score_at = [&](long lag) { return r.scores[static_cast<std::size_t>(lag - r.lo)]; };

    const long l0 = r.lo + static_cast<long>(r.peak_index);
    const double bpm0 = lag_to_bpm(static_cast<double>(l0), r.fr);
    const long l_half = l0 / 2;
    const long l_double = 2 * l0;
    // Round half to even (the default rounding mode).
    const long l_r43 = std::lrint(4.0 * static_cast<double>(l0) / 3.0);

    std::array<double, HYPOTHESIS_COUNT> ev{};
    ev[H_BASE] = r.scores[r.peak_index];
    // Below the gate the peak's own score moves to the half-lag hypothesis; the score at the half
    // lag is not read, only its presence in range matters.
    if (bpm0 < r.div2_gate && in_range(l_half)) {
        ev[H_DIV2] = ev[H_BASE];
        ev[H_BASE] = 0.0;
    }
    if (bpm0 > r.mul2_gate && in_range(l_double)) {
        ev[H_MUL2] = ev[H_BASE];
        ev[H_BASE] = 0.0;
    }
    // The 4:3 evidence is gathered whatever the gates; a negative score enters as it is.
    if (!options_.three_quarter_on_corrected && in_range(l_r43)) ev[H_R43] = score_at(l_r43);

    const double sum = ev[0] + ev[1] + ev[2] + ev[3];
    // Without positive evidence the votes keep their values instead of decaying, and the division
    // stays defined.
    if (sum > SCORE_FLOOR) {
        const double a = options_.ema_alpha;
        // From zero votes at weight 0.7, a hypothesis given all the evidence reaches 0.3, 0.51,
        // then 0.657, so it passes 0.54 on the third reading.
        for (int h = 0; h < HYPOTHESIS_COUNT; ++h) votes_[h] = a * votes_[h] + (1.0 - a) * (ev[h] / sum);
    }

    int best = H_BASE;
    for (int h = 1; h < HYPOTHESIS_COUNT; ++h)
        if (votes_[h] > votes_[best]) best = h;
    if (best != active_ && votes_[best] >= options_.commit_th) active_ = best;

    // The committed correction applies only when its lag is in range for this reading.
    bool applies = true;
    switch (active_) {
        case H_DIV2: applies = in_range(l_half); break;
        case H_MUL2: applies = in_range(l_double); break;
        case H_R43: applies = in_range(l_r43); break;
        default: break;
    }
    // The fallback drops the commitment but not the votes, so a later reading can commit the same
    // hypothesis again at once.
    if (!applies) active_ = H_BASE;
    applied_ = active_;
    applied_r43_ = false;

    if (options_.three_quarter_on_corrected) {
        // The corrected lag, unrounded: half of an odd peak lag lies between two lags.
        const double lc_exact = static_cast<double>(l0) / factor(active_);
        const long lc = std::lrint(lc_exact);
        // Derived from the unrounded lag: a halved peak of 45 gives 22.5 and so 30, where the
        // rounded 22 would give 29.
        const long l3 = std::lrint(4.0 * lc_exact / 3.0);
        if (in_range(lc) && in_range(l3)) {
            const double sc = std::max(score_at(lc), 0.0), s3 = std::max(score_at(l3), 0.0);
            // Evidence only from a 4/3 lag nearly as strong as the peak itself.
            const bool strong = s3 >= OctaveOptions::R43_MIN_PEAK_SHARE * r.scores[r.peak_index];
            if (sc + s3 > SCORE_FLOOR) {
                const double a = options_.ema_alpha;
                r43_vote_ = a * r43_vote_ + (1.0 - a) * (strong ? s3 / (sc + s3) : 0.0);
            }
            // Between the release and commit thresholds the decision holds, so a vote hovering
            // near one half does not toggle it.
            if (!r43_on_ && r43_vote_ >= options_.commit_th)
                r43_on_ = true;
            else if (r43_on_ && r43_vote_ < OctaveOptions::R43_RELEASE_TH)
                r43_on_ = false;
            applied_r43_ = r43_on_;
        }
    }
    return active_;
}

void OctaveSelector::reset() {
    votes_.fill(0.0);
    active_ = H_BASE;
    applied_ = H_BASE;
    r43_vote_ = 0.0;
    r43_on_ = false;
    applied_r43_ = false;
}

void OctaveSelector::set_state(const std::array<double, HYPOTHESIS_COUNT>& votes, int active) {
    votes_ = votes;
    active_ = (active >= H_BASE && active < HYPOTHESIS_COUNT) ? active : H_BASE;
    applied_ = active_;
}

}  // namespace ritmora::engine
