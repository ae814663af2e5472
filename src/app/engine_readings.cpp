/*
 * Holds the latest analysis readings (levels, onset curve, confidence, tempo curve and tempo
 * history) and copies them out to readers. Each of the five groups has its own lock: a writer
 * stores its values between write_begin and write_end, and a reader copies them inside a read
 * callback. Values are consistent within a group, but not between groups. The callbacks clear
 * their output first, so running one again gives the same result, and space is reserved beforehand
 * to keep allocation out of them.
 */
#include "app/engine_readings.h"

#include <algorithm>
#include <cmath>

namespace ritmora {

namespace {
// The single loads and stores only have to be atomic; keeping a group's values together is left to
// its lock.
constexpr auto R = std::memory_order_relaxed;
}

// set_curve() never puts more than CURVE_RESERVE pairs into the scratch store, so it never has to
// grow after this.
EngineReadings::EngineReadings() { scratch_.reserve(CURVE_RESERVE); }

void EngineReadings::set_levels(std::span<const float> levels) {
    // Channels beyond MAX_CHANNELS are dropped. With fewer channels than before, the old slots
    // keep their values, but the stored count hides them.
    const std::size_t n = std::min(levels.size(), MAX_CHANNELS);
    levels_lock_.write_begin();
    for (std::size_t i = 0; i < n; ++i) levels_[i].store(levels[i], R);
    n_levels_.store(n, R);
    levels_lock_.write_end();
}

void EngineReadings::append_odf(double flux, double thr, bool is_onset) {
    // All three rings advance in one write section, so the same index means the same frame in
    // each.
    odf_lock_.write_begin();
    flux_.push(flux);
    thr_.push(thr);
    ons_.push(is_onset);
    odf_lock_.write_end();
}

void EngineReadings::set_acf(double conf, std::string_view fix) {
    // A longer text is cut to its first FIX_LEN characters.
    const std::size_t n = std::min(fix.size(), FIX_LEN);
    acf_lock_.write_begin();
    conf_.store(conf, R);
    for (std::size_t i = 0; i < n; ++i) fix_[i].store(fix[i], R);
    fix_len_.store(n, R);
    acf_lock_.write_end();
}

void EngineReadings::set_curve(std::span<const double> scores, std::span<const double> bpms) {
    // The shortest length wins, so unequal inputs are cut to whole pairs. Empty input leaves the
    // previous curve in place, as does input without a single finite pair.
    const std::size_t n = std::min({scores.size(), bpms.size(), CURVE_RESERVE});
    if (n == 0) return;
    // Pairs that are not finite numbers are left out, so the sort always has a strict order.
    scratch_.clear();
    double peak = 0.0;
    bool have_peak = false;
    double best = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(scores[i]) || !std::isfinite(bpms[i])) continue;
        // The first pair always counts, so scores may all be negative; on a tie the earlier one
        // stays. Scores 0.2, 0.9, 0.9 at 140, 120, 90 BPM give a peak of 120, and the curve is
        // stored as 90, 120, 140.
        if (!have_peak || scores[i] > best) {
            best = scores[i];
            peak = bpms[i];
            have_peak = true;
        }
        scratch_.emplace_back(bpms[i], scores[i]);
    }
    if (scratch_.empty()) return;
    // Pairs sort by tempo, then by score. This happens before the write section to keep that
    // short.
    std::sort(scratch_.begin(), scratch_.end());
    curve_lock_.write_begin();
    peak_bpm_.store(peak, R);
    for (std::size_t i = 0; i < scratch_.size(); ++i) {
        curve_bpms_[i].store(scratch_[i].first, R);
        curve_scores_[i].store(scratch_[i].second, R);
    }
    curve_len_.store(scratch_.size(), R);
    curve_lock_.write_end();
}

void EngineReadings::append_history(double bpm) {
    history_lock_.write_begin();
    history_.push(bpm);
    history_lock_.write_end();
}

// The groups are emptied one after the other, so a reader in between can find one cleared and the
// next still filled.
void EngineReadings::clear() {
    levels_lock_.write_begin();
    n_levels_.store(0, R);
    levels_lock_.write_end();
    odf_lock_.write_begin();
    flux_.clear();
    thr_.clear();
    ons_.clear();
    odf_lock_.write_end();
    acf_lock_.write_begin();
    conf_.store(0.0, R);
    fix_len_.store(0, R);
    acf_lock_.write_end();
    curve_lock_.write_begin();
    curve_len_.store(0, R);
    peak_bpm_.store(0.0, R);
    curve_lock_.write_end();
    history_lock_.write_begin();
    history_.clear();
    history_lock_.write_end();
}

template <class Out>
void EngineReadings::levels_copy(Out& out) const {
    out.reserve(MAX_CHANNELS);
    levels_lock_.read([&] {
        out.clear();
        const std::size_t n = n_levels_.load(R);
        for (std::size_t i = 0; i < n; ++i) out.push_back(levels_[i].load(R));
    });
}

std::vector<float> EngineReadings::levels() const {
    std::vector<float> out;
    levels_copy(out);
    return out;
}

void EngineReadings::levels_into(std::vector<double>& out) const { levels_copy(out); }

void EngineReadings::odf_into(std::vector<double>& flux, std::vector<double>& thr, std::vector<bool>& ons,
                              std::size_t newest) const {
    newest = std::min(newest, ODF_LEN);
    flux.reserve(newest);
    thr.reserve(newest);
    ons.reserve(newest);
    odf_lock_.read([&] {
        flux.clear();
        thr.clear();
        ons.clear();
        // One head and count serve all three rings, because they are pushed and cleared together.
        const std::size_t head = flux_.head(), count = flux_.count();
        const std::size_t n = std::min(newest, count);
        // Takes the last n entries: with a count of 10 and 4 wanted, indices 6 to 9.
        for (std::size_t i = count - n; i < count; ++i) {
            flux.push_back(flux_.at(head, count, i));
            thr.push_back(thr_.at(head, count, i));
            ons.push_back(ons_.at(head, count, i));
        }
    });
}

OdfSnapshot EngineReadings::odf(std::size_t newest) const {
    OdfSnapshot s;
    odf_into(s.flux, s.thr, s.ons, newest);
    return s;
}

void EngineReadings::acf_into(double& conf, std::string& fix) const {
    fix.reserve(FIX_LEN);
    acf_lock_.read([&] {
        conf = conf_.load(R);
        fix.clear();
        const std::size_t n = fix_len_.load(R);
        for (std::size_t i = 0; i < n; ++i) fix.push_back(fix_[i].load(R));
    });
}

AcfReading EngineReadings::acf() const {
    AcfReading r;
    acf_into(r.conf, r.fix);
    return r;
}

// Reads the confidence alone, without copying the text.
double EngineReadings::acf_conf() const {
    double c = 0.0;
    acf_lock_.read([&] { c = conf_.load(R); });
    return c;
}

void EngineReadings::curve_into(std::vector<double>& bpms, std::vector<double>& scores, double& peak_bpm) const {
    bpms.reserve(CURVE_RESERVE);
    scores.reserve(CURVE_RESERVE);
    curve_lock_.read([&] {
        bpms.clear();
        scores.clear();
        const std::size_t n = curve_len_.load(R);
        for (std::size_t i = 0; i < n; ++i) {
            bpms.push_back(curve_bpms_[i].load(R));
            scores.push_back(curve_scores_[i].load(R));
        }
        // Read in the same section as the points, so the peak belongs to this curve.
        peak_bpm = peak_bpm_.load(R);
    });
}

AcfCurve EngineReadings::curve() const {
    AcfCurve c;
    curve_into(c.bpms, c.scores, c.peak_bpm);
    return c;
}

void EngineReadings::history_into(std::vector<double>& out) const {
    out.reserve(HISTORY_LEN);
    history_lock_.read([&] {
        out.clear();
        const std::size_t head = history_.head(), count = history_.count();
        for (std::size_t i = 0; i < count; ++i) out.push_back(history_.at(head, count, i));
    });
}

std::vector<double> EngineReadings::history() const {
    std::vector<double> out;
    history_into(out);
    return out;
}

}  // namespace ritmora
