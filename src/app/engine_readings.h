#pragma once
// The engine's readings that the audio thread writes and the UI and web threads read: levels,
// onset-function histories, confidence with correction label, score curve and BPM history.
// Thread contract: the set_/append_ calls on the audio thread (one writer), wait-free: no lock,
// no allocation, a bounded copy into preallocated atomics under a sequence lock per group; clear
// on the UI thread once the writer has stopped (it takes the writer's place); every reader on
// any thread, copying again when a write overlapped its copy, so the writer never waits for it.

#include <array>
#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/seqlock.h"

namespace ritmora {

struct OdfSnapshot {
    std::vector<double> flux, thr;
    std::vector<bool> ons;  // all three of equal length, oldest first
};

struct AcfReading {
    double conf = 0.0;
    std::string fix;
};

struct AcfCurve {
    std::vector<double> bpms, scores;  // sorted by BPM, then score
    double peak_bpm = 0.0;
};

class EngineReadings {
public:
    static constexpr std::size_t ODF_LEN = 512;
    static constexpr std::size_t HISTORY_LEN = 120;
    static constexpr std::size_t MAX_CHANNELS = 64;
    static constexpr std::size_t CURVE_RESERVE = 4096;  // longest curve kept; the rest is cut off
    static constexpr std::size_t FIX_LEN = 16;

    EngineReadings();

    // Audio thread.
    void set_levels(std::span<const float> levels);
    void append_odf(double flux, double thr, bool is_onset);
    void set_acf(double conf, std::string_view fix);
    void set_curve(std::span<const double> scores, std::span<const double> bpms);
    void append_history(double bpm);

    // UI thread, at stop, once no writer runs: every reading back to empty / zero.
    void clear();

    // Any thread.
    std::vector<float> levels() const;
    void levels_into(std::vector<double>& out) const;
    OdfSnapshot odf(std::size_t newest = ODF_LEN) const;
    void odf_into(std::vector<double>& flux, std::vector<double>& thr, std::vector<bool>& ons,
                  std::size_t newest) const;
    AcfReading acf() const;
    double acf_conf() const;
    AcfCurve curve() const;
    std::vector<double> history() const;
    // The same into the caller's stores, which keep their capacity from pass to pass.
    void acf_into(double& conf, std::string& fix) const;
    void curve_into(std::vector<double>& bpms, std::vector<double>& scores, double& peak_bpm) const;
    void history_into(std::vector<double>& out) const;

private:
    template <class Out>
    void levels_copy(Out& out) const;

    SeqLock levels_lock_;
    std::array<std::atomic<float>, MAX_CHANNELS> levels_{};
    std::atomic<std::size_t> n_levels_{0};

    SeqLock odf_lock_;
    AtomicRing<double, ODF_LEN> flux_, thr_;
    AtomicRing<bool, ODF_LEN> ons_;

    SeqLock acf_lock_;
    std::atomic<double> conf_{0.0};
    std::array<std::atomic<char>, FIX_LEN> fix_{};
    std::atomic<std::size_t> fix_len_{0};

    SeqLock curve_lock_;
    std::array<std::atomic<double>, CURVE_RESERVE> curve_bpms_{}, curve_scores_{};
    std::atomic<std::size_t> curve_len_{0};
    std::atomic<double> peak_bpm_{0.0};
    std::vector<std::pair<double, double>> scratch_;  // writer only

    SeqLock history_lock_;
    AtomicRing<double, HISTORY_LEN> history_;
};

}  // namespace ritmora
