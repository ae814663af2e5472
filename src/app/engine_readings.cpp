#include "app/engine_readings.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ritmora {

EngineReadings::EngineReadings() {
    curve_bpms_.reserve(CURVE_RESERVE);
    curve_scores_.reserve(CURVE_RESERVE);
    scratch_.reserve(CURVE_RESERVE);
}

void EngineReadings::set_levels(std::span<const float> levels) {
    std::size_t n = std::min(levels.size(), MAX_CHANNELS);
    std::lock_guard lock(levels_mu_);
    std::copy_n(levels.begin(), n, levels_.begin());
    n_levels_ = n;
}

void EngineReadings::append_odf(double flux, double thr, bool is_onset) {
    std::lock_guard lock(odf_mu_);
    flux_.push(flux);
    thr_.push(thr);
    ons_.push(is_onset ? 1.0 : 0.0);
}

void EngineReadings::set_acf(double conf, std::string_view fix) {
    std::size_t n = std::min(fix.size(), fix_.size());
    std::lock_guard lock(acf_mu_);
    conf_ = conf;
    std::memcpy(fix_.data(), fix.data(), n);
    fix_len_ = n;
}

void EngineReadings::set_curve(std::span<const double> scores, std::span<const double> bpms) {
    std::size_t n = std::min(scores.size(), bpms.size());
    if (n == 0) return;
    // Pairs that are not finite numbers are left out, so the sort always has a strict order.
    scratch_.clear();
    double peak = 0.0;
    bool have_peak = false;
    double best = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(scores[i]) || !std::isfinite(bpms[i])) continue;
        if (!have_peak || scores[i] > best) {
            best = scores[i];
            peak = bpms[i];
            have_peak = true;
        }
        scratch_.emplace_back(bpms[i], scores[i]);
    }
    if (scratch_.empty()) return;
    std::sort(scratch_.begin(), scratch_.end());
    std::lock_guard lock(curve_mu_);
    peak_bpm_ = peak;
    curve_bpms_.resize(scratch_.size());
    curve_scores_.resize(scratch_.size());
    for (std::size_t i = 0; i < scratch_.size(); ++i) {
        curve_bpms_[i] = scratch_[i].first;
        curve_scores_[i] = scratch_[i].second;
    }
}

void EngineReadings::append_history(double bpm) {
    std::lock_guard lock(history_mu_);
    history_.push(bpm);
}

void EngineReadings::clear() {
    {
        std::lock_guard lock(levels_mu_);
        n_levels_ = 0;
    }
    {
        std::lock_guard lock(odf_mu_);
        flux_.clear();
        thr_.clear();
        ons_.clear();
    }
    {
        std::lock_guard lock(acf_mu_);
        conf_ = 0.0;
        fix_len_ = 0;
    }
    {
        std::lock_guard lock(curve_mu_);
        curve_bpms_.clear();
        curve_scores_.clear();
        peak_bpm_ = 0.0;
    }
    std::lock_guard lock(history_mu_);
    history_.clear();
}

std::vector<float> EngineReadings::levels() const {
    std::vector<float> out;
    out.reserve(MAX_CHANNELS);
    std::lock_guard lock(levels_mu_);
    out.assign(levels_.begin(), levels_.begin() + static_cast<std::ptrdiff_t>(n_levels_));
    return out;
}

void EngineReadings::levels_into(std::vector<double>& out) const {
    out.clear();
    out.reserve(MAX_CHANNELS);
    std::lock_guard lock(levels_mu_);
    out.assign(levels_.begin(), levels_.begin() + static_cast<std::ptrdiff_t>(n_levels_));
}

void EngineReadings::odf_into(std::vector<double>& flux, std::vector<double>& thr, std::vector<bool>& ons,
                              std::size_t newest) const {
    flux.clear();
    thr.clear();
    ons.clear();
    newest = std::min(newest, ODF_LEN);
    flux.reserve(newest);
    thr.reserve(newest);
    ons.reserve(newest);
    std::lock_guard lock(odf_mu_);
    std::size_t n = std::min(newest, flux_.count);
    for (std::size_t i = flux_.count - n; i < flux_.count; ++i) {
        flux.push_back(flux_.at(i));
        thr.push_back(thr_.at(i));
        ons.push_back(ons_.at(i) != 0.0);
    }
}

OdfSnapshot EngineReadings::odf(std::size_t newest) const {
    OdfSnapshot s;
    odf_into(s.flux, s.thr, s.ons, newest);
    return s;
}

AcfReading EngineReadings::acf() const {
    AcfReading r;
    r.fix.reserve(fix_.size());
    std::lock_guard lock(acf_mu_);
    r.conf = conf_;
    r.fix.assign(fix_.data(), fix_len_);
    return r;
}

double EngineReadings::acf_conf() const {
    std::lock_guard lock(acf_mu_);
    return conf_;
}

AcfCurve EngineReadings::curve() const {
    AcfCurve c;
    c.bpms.reserve(CURVE_RESERVE);
    c.scores.reserve(CURVE_RESERVE);
    std::lock_guard lock(curve_mu_);
    c.bpms = curve_bpms_;
    c.scores = curve_scores_;
    c.peak_bpm = peak_bpm_;
    return c;
}

std::vector<double> EngineReadings::history() const {
    std::vector<double> out;
    out.reserve(HISTORY_LEN);
    std::lock_guard lock(history_mu_);
    for (std::size_t i = 0; i < history_.count; ++i) out.push_back(history_.at(i));
    return out;
}

void EngineReadings::acf_into(double& conf, std::string& fix) const {
    std::lock_guard lock(acf_mu_);
    conf = conf_;
    fix.assign(fix_.data(), fix_len_);
}

void EngineReadings::curve_into(std::vector<double>& bpms, std::vector<double>& scores, double& peak_bpm) const {
    bpms.reserve(CURVE_RESERVE);
    scores.reserve(CURVE_RESERVE);
    std::lock_guard lock(curve_mu_);
    bpms.assign(curve_bpms_.begin(), curve_bpms_.end());
    scores.assign(curve_scores_.begin(), curve_scores_.end());
    peak_bpm = peak_bpm_;
}

void EngineReadings::history_into(std::vector<double>& out) const {
    out.clear();
    out.reserve(HISTORY_LEN);
    std::lock_guard lock(history_mu_);
    for (std::size_t i = 0; i < history_.count; ++i) out.push_back(history_.at(i));
}

}  // namespace ritmora
