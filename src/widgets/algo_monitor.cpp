/*
 * Builds the panel that shows the detector's inner signals, and refreshes it from AlgoReadings.
 * The onset plot shares the top row with a grid of five readouts; the tempo history and the
 * autocorrelation scores follow below. On each update the plots and the confidence bar get their
 * data directly, while the text readouts pass two filters: inputs_ holds the last raw values and
 * avoids formatting, and shown_ holds the last text and colours and avoids touching the labels.
 * The constructor must therefore leave shown_ in step with the labels.
 */
#include "widgets/algo_monitor.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/algo_monitor_plots.h"
#include "widgets/display_theme.h"
#include "widgets/tooltip.h"

namespace ritmora {

namespace {

constexpr int READOUT_COL_MIN_PX = 72;
constexpr int ROW_GAP_PX = 3;
constexpr int PLOT_MARGIN_PX = 4;

// Sets the text and background roles for both labels and buttons, and keeps the rest of the
// widget's palette. Without auto-fill a plain label would not paint its own background.
void set_colours(QWidget* w, const QColor& fg, const QColor& bg) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, fg);
    pal.setColor(QPalette::ButtonText, fg);
    pal.setColor(QPalette::Window, bg);
    pal.setColor(QPalette::Button, bg);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

QLabel* caption(QWidget* parent, const QString& text, const QString& tip, const QFont& font, int chars) {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    new Tooltip(l, tip);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The width depends on the font and the character count, not on the text, so captions made
    // with the same font and count line up. The grid passes 10, the length of "CONFIDENCE", and
    // the plot rows pass 3.
    l->setFixedWidth(QFontMetrics(font).horizontalAdvance(QLatin1Char('0')) * chars);
    set_colours(l, display::FG_DIM, display::PANEL_BG);
    return l;
}

QLabel* readout_label(QWidget* parent, const QString& text, Qt::Alignment align) {
    auto* l = new QLabel(text, parent);
    l->setFont(display::font_mono());
    l->setAlignment(align | Qt::AlignVCenter);
    set_colours(l, display::FG_DIM, display::PANEL_BG);
    return l;
}

// One plot row: caption, then the canvas with a margin on each side.
QHBoxLayout* plot_row(QWidget* parent, const QString& name, const QString& tip, QWidget* canvas) {
    // The row is created without a parent; it gets its owner when the caller adds it to another
    // layout. The stretch of 1 on the canvas gives it the width left over by the fixed caption and
    // margins.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(caption(parent, name, tip, display::font_label(), 3), 0, Qt::AlignTop);
    row->addSpacing(PLOT_MARGIN_PX);
    row->addWidget(canvas, 1);
    row->addSpacing(PLOT_MARGIN_PX);
    return row;
}

}  // namespace

AlgoMonitor::AlgoMonitor(QWidget* parent, std::function<void()> on_reset_prior)
    : QWidget(parent), on_reset_prior_(std::move(on_reset_prior)) {
    set_colours(this, display::FG, display::PANEL_BG);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(ROW_GAP_PX);

    onset_ = new OnsetPlot(this);
    // Kept in a variable because the readout grid is appended to this same row further down, which
    // puts it to the right of the plot.
    auto* row1 = plot_row(this, QStringLiteral("ODF"),
                          QStringLiteral("Onset Detection Function \u2014 the raw beat-detection signal"), onset_);

    auto* panel = new QGridLayout;
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setHorizontalSpacing(6);
    panel->setVerticalSpacing(2);
    panel->setColumnMinimumWidth(1, READOUT_COL_MIN_PX);
    // The array order is the grid's row order. The value widgets below are placed by literal row
    // numbers 0 to 4, so moving or adding a caption means changing those numbers and the loop
    // bound too.
    const struct {
        const char* name;
        const char* tip;
    } captions[] = {
        {"CONFIDENCE", "Engine detection confidence"},
        {"OCTAVE", "Last octave correction applied (\u00d72, \u00f72, 4:3)"},
        {"STABILITY", "BPM stability \u2014 smaller is steadier"},
        {"PRECISION", "Beat-grid sync state: SYNC (aligning) / NORM / HIGH (locked)"},
        {"PRIOR BPM", "Tempo prior guiding the detector (preset / adaptive / tap override)"},
    };
    for (int r = 0; r < 5; ++r)
        panel->addWidget(caption(this, QString::fromUtf8(captions[r].name), QString::fromUtf8(captions[r].tip),
                                 display::font_tiny(), 10),
                         r, 0);

    conf_ = new ConfidenceBar(this);
    // The alignment keeps the bar at its own size instead of stretching it over the cell.
    panel->addWidget(conf_, 0, 1, Qt::AlignLeft | Qt::AlignVCenter);
    fix_label_ = readout_label(this, QStringLiteral("\u2014"), Qt::AlignHCenter);
    stab_label_ = readout_label(this, QStringLiteral("\u00b1--"), Qt::AlignHCenter);
    prec_label_ = readout_label(this, QStringLiteral("---"), Qt::AlignHCenter);
    panel->addWidget(fix_label_, 1, 1);
    panel->addWidget(stab_label_, 2, 1);
    panel->addWidget(prec_label_, 3, 1);

    auto* prior_row = new QHBoxLayout;
    prior_row->setContentsMargins(0, 0, 0, 0);
    prior_row->setSpacing(3);
    prior_label_ = readout_label(this, QStringLiteral("\u2014"), Qt::AlignLeft);
    prior_row->addWidget(prior_label_, 1);
    prior_reset_btn_ = new QPushButton(QStringLiteral("\u2715"), this);
    theme::style_flat_button(prior_reset_btn_, QString::fromLatin1(theme::ACCENT2), QString::fromLatin1(theme::FG),
                             display::font_tiny(), 3, 0);
    new Tooltip(prior_reset_btn_, QStringLiteral("Clear the tap-tempo prior override"));
    // The button starts disabled and is switched by update_view, according to the reset_enabled
    // flag of the prior readout.
    prior_reset_btn_->setEnabled(false);
    connect(prior_reset_btn_, &QPushButton::clicked, this, [this] {
        // An empty callback is allowed; the click then does nothing.
        if (on_reset_prior_) on_reset_prior_();
    });
    prior_row->addWidget(prior_reset_btn_, 0);
    panel->addLayout(prior_row, 4, 1);

    row1->addLayout(panel, 0);
    root->addLayout(row1);

    history_ = new HistoryPlot(this);
    root->addLayout(plot_row(this, QStringLiteral("BPM"), QStringLiteral("Recent BPM history"), history_));
    score_ = new ScorePlot(this);
    root->addLayout(
        plot_row(this, QStringLiteral("ACF"), QStringLiteral("Autocorrelation score per candidate tempo"), score_));

    // These values must describe what the labels show at this moment. show_readout skips a readout
    // equal to the stored one, so a wrong start value could leave a placeholder standing.
    // shown_.prec, for example, repeats the "---" text and the dim colours that readout_label has
    // just set.
    shown_.fix = algo::octave_readout("");
    shown_.stab = algo::stability_readout(-1.0);
    shown_.prec = {QStringLiteral("---"), display::FG_DIM, display::PANEL_BG};
    shown_.prior = algo::prior_readout(0.0, false, false);
}

// Stability is derived from the same history that the BPM plot draws; update_view takes it as an
// argument, so a caller that already has the figure need not compute it again.
void AlgoMonitor::update_algo_monitor(const AlgoReadings& r) { update_view(r, algo::stability(r.bpm_history)); }

void AlgoMonitor::update_view(const AlgoReadings& r, double stability) {
    onset_->set_data(r.flux, r.thr, r.ons);
    conf_->set_confidence(r.conf);
    // The texts are formatted again only when what they show changed (rarely, against 50 passes a second).
    const ReadoutInputs in{r.fix,       stability,          r.beat_grid_beats, r.beat_grid_active,
                           r.prior_bpm, r.tap_prior_active, r.prior_adapted};
    // inputs_ is empty before the first pass, so that pass formats all four text readouts.
    if (!inputs_ || in.fix != inputs_->fix) show_readout(fix_label_, shown_.fix, algo::octave_readout(r.fix));
    // NaN is not equal to itself, so a NaN here is formatted again on each pass.
    if (!inputs_ || !(in.stability == inputs_->stability))
        show_readout(stab_label_, shown_.stab, algo::stability_readout(stability));
    if (!inputs_ || in.grid_beats != inputs_->grid_beats || in.grid_active != inputs_->grid_active)
        show_readout(prec_label_, shown_.prec, algo::precision_readout(r.beat_grid_beats, r.beat_grid_active));
    // Three inputs feed this one readout, and a change in one of them is enough to rebuild it. The
    // reset button is handled in the same branch because its state comes from the same result.
    if (!inputs_ || !(in.prior_bpm == inputs_->prior_bpm) || in.tap_prior != inputs_->tap_prior ||
        in.adapted != inputs_->adapted) {
        const algo::Readout prior = algo::prior_readout(r.prior_bpm, r.tap_prior_active, r.prior_adapted);
        if (prior.reset_enabled != prior_reset_btn_->isEnabled()) prior_reset_btn_->setEnabled(prior.reset_enabled);
        show_readout(prior_label_, shown_.prior, prior);
    }
    // Stored only after all the comparisons above; done earlier, they would compare the new values
    // with themselves and no label would change.
    if (inputs_)
        *inputs_ = in;  // keeps the string's capacity
    else
        inputs_ = in;
    history_->set_data(r.bpm_history);
    score_->set_data(r.acf_scores, r.acf_bpms, r.bpm_min, r.bpm_max, r.acf_peak_bpm);
}

void AlgoMonitor::show_readout(QLabel* label, algo::Readout& shown, const algo::Readout& next) {
    if (next == shown) return;
    // Text and colours are compared separately, so a readout that changes only its colour does not
    // set the text again. shown is overwritten last because both tests need the old value.
    if (next.text != shown.text) label->setText(next.text);
    if (next.fg != shown.fg || next.bg != shown.bg) set_colours(label, next.fg, next.bg);
    shown = next;
}

}  // namespace ritmora
