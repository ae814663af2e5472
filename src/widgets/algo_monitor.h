#pragma once
// Engine monitor: onset plot, confidence, octave / stability / precision / prior readouts,
// tempo history and score plots. Draws only what it is given. UI thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "widgets/algo_monitor_math.h"

class QLabel;
class QPushButton;

namespace ritmora {

class OnsetPlot;
class HistoryPlot;
class ScorePlot;
class ConfidenceBar;

// The readings of one poll pass, copied by the controller (keep one instance and refill it:
// the vectors then keep their capacity). Engine status fields stay at their defaults when no
// engine exists.
struct AlgoReadings {
    std::vector<double> flux, thr;             // onset function and threshold per hop, <= 512, equal lengths
    std::vector<std::uint8_t> ons;             // onset flag per hop, same length
    double conf = 0.0;                         // 0..1
    std::string fix;                           // "", "÷2", "×2" or "4:3"
    std::vector<double> bpm_history;           // reported tempos, oldest first, <= 120, before the factor
    double bpm_min = 60.0, bpm_max = 200.0;    // configured range
    std::vector<double> acf_scores, acf_bpms;  // equal lengths, sorted by tempo
    double acf_peak_bpm = 0.0;                 // 0: none
    int beat_grid_beats = 0;
    bool beat_grid_active = false;
    double prior_bpm = 0.0;
    bool tap_prior_active = false;
    bool prior_adapted = false;
};

class AlgoMonitor : public QWidget {
public:
    // on_reset_prior: the "✕" button's action (may be empty).
    explicit AlgoMonitor(QWidget* parent = nullptr, std::function<void()> on_reset_prior = {});

    // The feed, every poll pass (visible or not): works out the stability and redraws.
    void update_algo_monitor(const AlgoReadings& r);
    // Redraws everything from the readings and a given stability (-1: not enough data).
    void update_view(const AlgoReadings& r, double stability);

    OnsetPlot* onset_plot() const { return onset_; }
    HistoryPlot* history_plot() const { return history_; }
    ScorePlot* score_plot() const { return score_; }
    ConfidenceBar* confidence_bar() const { return conf_; }
    QLabel* fix_label() const { return fix_label_; }
    QLabel* stability_label() const { return stab_label_; }
    QLabel* precision_label() const { return prec_label_; }
    QLabel* prior_label() const { return prior_label_; }
    QPushButton* prior_reset_button() const { return prior_reset_btn_; }

private:
    struct Shown {
        algo::Readout fix, stab, prec, prior;
    };
    // What the readouts were last formatted from.
    struct ReadoutInputs {
        std::string fix;
        double stability = -1.0;
        int grid_beats = 0;
        bool grid_active = false;
        double prior_bpm = 0.0;
        bool tap_prior = false, adapted = false;
    };
    void show_readout(QLabel* label, algo::Readout& shown, const algo::Readout& next);

    std::function<void()> on_reset_prior_;
    OnsetPlot* onset_ = nullptr;
    HistoryPlot* history_ = nullptr;
    ScorePlot* score_ = nullptr;
    ConfidenceBar* conf_ = nullptr;
    QLabel* fix_label_ = nullptr;
    QLabel* stab_label_ = nullptr;
    QLabel* prec_label_ = nullptr;
    QLabel* prior_label_ = nullptr;
    QPushButton* prior_reset_btn_ = nullptr;
    Shown shown_;
    std::optional<ReadoutInputs> inputs_;  // none before the first pass
};

}  // namespace ritmora
