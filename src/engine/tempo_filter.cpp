/*
 * Keeps a probability for each tempo on a grid of 1 % steps and moves that belief with each score
 * curve. set_range builds the grid and has to come first, since observe does nothing while the
 * grid is empty. observe spreads the last posterior into work_, weighs it by the scores and the
 * prior, and leaves the normalised product in post_, which tempo, rival_share and share_near read.
 * offer_short holds the short window's reading against tempo() and, once it has led long enough,
 * replaces the posterior through seed.
 */
#include "engine/tempo_filter.h"

#include <algorithm>
#include <cmath>

#include "engine/tempo_preset.h"

namespace ritmora::engine {

using namespace tempo_filter_consts;

TempoStateFilter::TempoStateFilter() {
    double z = 0.0;
    for (int i = -MOVE_TAPS; i <= MOVE_TAPS; ++i)
        z += kernel_[static_cast<std::size_t>(i + MOVE_TAPS)] = std::exp(-0.5 * i * i / (MOVE_SIGMA * MOVE_SIGMA));
    for (double& v : kernel_) v /= z;
}

void TempoStateFilter::set_range(double min_bpm, double max_bpm) {
    // The same span again keeps the belief built so far.
    if (min_bpm == min_bpm_ && max_bpm == max_bpm_ && n_ > 0) return;
    min_bpm_ = min_bpm;
    max_bpm_ = max_bpm;
    const double lo = std::max(min_bpm, STATE_LO_BPM);
    n_ = 0;
    // The factor 1 + 1e-9 keeps a top state that rounding puts a hair above max_bpm. From 60 to
    // 200 BPM this gives 121 states, the last at about 198 BPM.
    for (double b = lo; b <= max_bpm * (1.0 + 1e-9) && n_ < MAX_STATES; b *= 1.0 + STATE_STEP) bpm_[n_++] = b;
    reset();
}

void TempoStateFilter::reset() {
    seeded_ = false;
    change_run_ = 0;
    std::fill(post_.begin(), post_.begin() + static_cast<std::ptrdiff_t>(n_), n_ ? 1.0 / static_cast<double>(n_) : 0.0);
}

void TempoStateFilter::observe(std::span<const double> scores, long lo, double fr, double prior_bpm) {
    if (n_ == 0 || scores.empty() || !(fr > 0.0)) return;
    // Normalised between the curve's median and its peak.
    const std::size_t m = scores.size();
    double peak = -HUGE_VAL;
    for (double s : scores) peak = std::max(peak, s);
    // The median of the scores, taken over a strided sample when the curve is longer than the store.
    double med;
    if (m <= MAX_STATES) {
        std::copy(scores.begin(), scores.end(), work_.begin());
        // Only the middle element has to be in its place, so no full sort is needed. work_ is free
        // for this here, as the prediction overwrites it below.
        std::nth_element(work_.begin(), work_.begin() + static_cast<std::ptrdiff_t>(m / 2),
                         work_.begin() + static_cast<std::ptrdiff_t>(m));
        med = work_[m / 2];
    } else {
        const std::size_t k = MAX_STATES;
        for (std::size_t i = 0; i < k; ++i) work_[i] = scores[i * m / k];
        std::nth_element(work_.begin(), work_.begin() + static_cast<std::ptrdiff_t>(k / 2),
                         work_.begin() + static_cast<std::ptrdiff_t>(k));
        med = work_[k / 2];
    }
    const double span = peak - med;
    // A flat curve tells nothing about the tempo and would make the division by span blow up, so
    // the belief stays as it was.
    if (!(span > 1e-12)) return;

    // Predict: drift by a few states, or jump anywhere.
    if (seeded_) {
        const long n = static_cast<long>(n_);
        for (long i = 0; i < n; ++i) {
            double s = 0.0, w = 0.0;
            for (int k = -MOVE_TAPS; k <= MOVE_TAPS; ++k) {
                const long j = i + k;
                if (j < 0 || j >= n) continue;
                s += kernel_[static_cast<std::size_t>(k + MOVE_TAPS)] * post_[static_cast<std::size_t>(j)];
                w += kernel_[static_cast<std::size_t>(k + MOVE_TAPS)];
            }
            // Near the ends of the grid part of the kernel falls outside; dividing by w makes up
            // for it, so edge states are not pulled down. The jump term keeps every state above
            // zero, so one that has faded can still win later.
            work_[static_cast<std::size_t>(i)] = (1.0 - JUMP_P) * s / w + JUMP_P / static_cast<double>(n_);
        }
    } else {
        std::fill(work_.begin(), work_.begin() + static_cast<std::ptrdiff_t>(n_), 1.0 / static_cast<double>(n_));
    }

    // Update: the score at each state's lag, the tempo prior.
    const double hi = static_cast<double>(lo) + static_cast<double>(m - 1);
    double total = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
        const double lag = bpm_to_lag(bpm_[i], fr);
        // A state whose lag lies outside the curve keeps the median, which makes its score term
        // zero: only the prediction and the prior then decide.
        double s = med;
        if (lag >= static_cast<double>(lo) && lag <= hi) {
            const double x = lag - static_cast<double>(lo);
            const std::size_t a = std::min(static_cast<std::size_t>(x), m - 1);
            const std::size_t b = std::min(a + 1, m - 1);
            const double f = x - static_cast<double>(a);
            // Linear interpolation between whole lags: with lo 20 and a lag of 22.25, x is 2.25
            // and s is 0.75 scores[2] + 0.25 scores[3].
            s = scores[a] * (1.0 - f) + scores[b] * f;
        }
        const double z = std::log2(bpm_[i] / prior_bpm) / PRIOR_OCTAVES;
        // The score factor runs from 1 at the median to e^4, about 55, at the peak. With a prior
        // of 120 BPM, a state at 240 has z = 1.25 and is scaled by about 0.46.
        const double p = work_[i] * std::exp(OBS_GAIN * (s - med) / span - 0.5 * z * z);
        post_[i] = p;
        total += p;
    }
    // A sum of zero, infinity or NaN cannot be normalised, so the belief starts again from uniform
    // and tempo() is empty until the next good update.
    if (!(total > 0.0) || !std::isfinite(total)) {
        reset();
        return;
    }
    for (std::size_t i = 0; i < n_; ++i) post_[i] /= total;
    seeded_ = true;
}

std::optional<double> TempoStateFilter::tempo() const {
    if (!seeded_ || n_ == 0) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t i = 1; i < n_; ++i)
        if (post_[i] > post_[best]) best = i;
    // An end state lacks one neighbour, so there is no parabola to fit.
    if (best == 0 || best + 1 >= n_) return bpm_[best];
    const double a = std::log(std::max(post_[best - 1], 1e-300)), b = std::log(post_[best]),
                 c = std::log(std::max(post_[best + 1], 1e-300));
    const double den = a - 2.0 * b + c;
    // Vertex of the parabola through the three log probabilities, in states: logs of -1, 0 and
    // -0.5 give d = 0.17, a shift towards the likelier neighbour.
    const double d = den < 0.0 ? std::clamp(0.5 * (a - c) / den, -0.5, 0.5) : 0.0;
    return bpm_[best] * std::pow(1.0 + STATE_STEP, d);
}

double TempoStateFilter::rival_share() const {
    if (!seeded_ || n_ < 3) return 0.0;
    std::size_t best = 0;
    for (std::size_t i = 1; i < n_; ++i)
        if (post_[i] > post_[best]) best = i;
    double rival = 0.0;
    for (std::size_t i = 1; i + 1 < n_; ++i) {
        const std::size_t gap = i > best ? i - best : best - i;
        // The mixed > and >= let a flat top count once, at its left edge.
        if (gap > RIVAL_GAP && post_[i] > post_[i - 1] && post_[i] >= post_[i + 1]) rival = std::max(rival, post_[i]);
    }
    return post_[best] > 0.0 ? rival / post_[best] : 0.0;
}

double TempoStateFilter::share_near(double bpm, double tol) const {
    if (!seeded_ || n_ == 0 || !(bpm > 0.0)) return 0.0;
    double best = 0.0, near = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
        best = std::max(best, post_[i]);
        if (std::abs(bpm_[i] / bpm - 1.0) <= tol) near = std::max(near, post_[i]);
    }
    return best > 0.0 ? near / best : 0.0;
}

bool TempoStateFilter::related(double bpm, double of) {
    if (!(bpm > 0.0) || !(of > 0.0)) return false;
    for (double r : RELATIVES)
        if (std::abs(bpm / (of * r) - 1.0) <= RELATED_TOL) return true;
    return false;
}

bool TempoStateFilter::offer_short(double short_bpm, double short_score, double state_short_score) {
    const std::optional<double> now = tempo();
    if (!now || !(short_bpm > 0.0) || related(short_bpm, *now) || !(short_score > CHANGE_LEAD * state_short_score)) {
        change_run_ = 0;
        return false;
    }
    // Readings are compared with the first of the run, not the previous one, so a slow drift
    // cannot pass as agreement: after 150 BPM, 155 continues the run and 157 starts a new one.
    if (change_run_ > 0 && std::abs(short_bpm / change_bpm_ - 1.0) > CHANGE_AGREE) change_run_ = 0;
    change_bpm_ = change_run_ == 0 ? short_bpm : change_bpm_;
    if (++change_run_ < CHANGE_UPDATES) return false;
    seed(short_bpm);
    change_run_ = 0;
    return true;
}

void TempoStateFilter::seed(double bpm) {
    double total = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
        // z is the distance from bpm in states, over the width. bpm has to be positive for the
        // logarithm.
        const double z = std::log(bpm_[i] / bpm) / std::log1p(STATE_STEP) / RESEED_SIGMA;
        post_[i] = std::exp(-0.5 * z * z) + JUMP_P / static_cast<double>(n_);
        total += post_[i];
    }
    for (std::size_t i = 0; i < n_; ++i) post_[i] /= total;
    seeded_ = true;
}

}  // namespace ritmora::engine
