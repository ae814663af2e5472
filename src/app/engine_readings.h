#pragma once
// The engine's readings that the audio thread writes and the UI and web threads read: levels,
// onset-function histories, confidence with correction label, score curve and BPM history.
// Thread contract: the set_/append_ calls on the audio thread (no allocation once the stores
// have grown to the engine's sizes; each holds its group's lock for a bounded copy only);
// clear on the UI thread; every reader on any thread, copying under the group's lock.

#include <array>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    static constexpr std::size_t CURVE_RESERVE = 4096;

    EngineReadings();

    // Audio thread.
    void set_levels(std::span<const float> levels);
    void append_odf(double flux, double thr, bool is_onset);
    void set_acf(double conf, std::string_view fix);
    void set_curve(std::span<const double> scores, std::span<const double> bpms);
    void append_history(double bpm);

    // UI thread, at stop: every reading back to empty / zero.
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
    template <std::size_t N>
    struct Ring {
        std::array<double, N> v{};
        std::size_t head = 0, count = 0;  // head: next write
        void push(double x) {
            v[head] = x;
            head = (head + 1) % N;
            if (count < N) ++count;
        }
        double at(std::size_t i) const { return v[(head + N - count + i) % N]; }  // i = 0: oldest
        void clear() { head = count = 0; }
    };

    mutable std::mutex levels_mu_;
    std::array<float, MAX_CHANNELS> levels_{};
    std::size_t n_levels_ = 0;

    mutable std::mutex odf_mu_;
    Ring<ODF_LEN> flux_, thr_, ons_;

    mutable std::mutex acf_mu_;
    double conf_ = 0.0;
    std::array<char, 16> fix_{};
    std::size_t fix_len_ = 0;

    mutable std::mutex curve_mu_;
    std::vector<double> curve_bpms_, curve_scores_;
    double peak_bpm_ = 0.0;
    std::vector<std::pair<double, double>> scratch_;  // audio thread only

    mutable std::mutex history_mu_;
    Ring<HISTORY_LEN> history_;
};

}  // namespace ritmora
