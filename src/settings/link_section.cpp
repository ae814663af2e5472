/*
 * Edits the Link switch and the beats per bar, and polls a callback to show how many peers are
 * connected. The checkbox and entry are exchanged with a Config by restore and sync_to, while the
 * peer label lives apart from it, driven by a timer. sync_to checks the entry before it writes, so
 * a refused value leaves the Config untouched.
 */
#include "settings/link_section.h"

#include <cmath>

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include "settings/number_text.h"
#include "settings/settings_style.h"
#include "theme/theme.h"

namespace ritmora {

namespace {
constexpr int QUANTUM_CHARS = 4;
constexpr int LABEL_LEFT = 24, LABEL_RIGHT = 4, ENTRY_RIGHT = 12;

QString q(const char* s) { return QString::fromUtf8(s); }
}  // namespace

LinkSection::LinkSection(std::function<std::optional<std::size_t>()> peers, bool available, QWidget* parent)
    : QFrame(parent), peers_of_(std::move(peers)) {
    using namespace settings_style;
    QGridLayout* g = make_section(this, q(" Link "));
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    _enabled = checkbox(this, q("Share tempo and beats with Ableton Link"));
    row->addWidget(_enabled);
    row->addSpacing(LABEL_LEFT);
    row->addWidget(label(this, q("Beats per bar:")));
    row->addSpacing(LABEL_RIGHT);
    _quantum = entry(this, QUANTUM_CHARS);
    _quantum->setText(q("4"));
    row->addWidget(_quantum);
    row->addSpacing(ENTRY_RIGHT);
    _peers = label(this, QString(), theme::GREEN);
    row->addWidget(_peers);
    row->addStretch(1);
    g->addLayout(row, 0, 0);
    g->addWidget(label(this,
                       available ? q("Ritmora leads the session: a tempo another peer sets is replaced by its next "
                                     "report.")
                                 : q("This build has no Link support."),
                       theme::FG_DIM),
                 1, 0);
    // Disabling stops the user's input, not restore or sync_to: a stored link_enabled passes
    // through unchanged even when Link is not available.
    _enabled->setEnabled(available);
    _quantum->setEnabled(available);
    // textEdited comes from typing and not from setText, which is why restore removes the problem
    // mark itself.
    connect(_quantum, &QLineEdit::textEdited, this, [this] { set_problem(_quantum, QString()); });
    refresh_ = new QTimer(this);
    refresh_->setInterval(PEERS_REFRESH_MS);
    connect(refresh_, &QTimer::timeout, this, [this] { _update_peers(); });
    refresh_->start();
    // Fills the label at once; the timer's first tick is 500 ms away.
    _update_peers();
}

void LinkSection::_update_peers() {
    // Calling an empty std::function throws, so a missing callback is treated like a session that
    // is off.
    const std::optional<std::size_t> n = peers_of_ ? peers_of_() : std::nullopt;
    if (!n)
        _peers->setText(QString());
    else
        _peers->setText(*n == 1 ? q("Link · 1 peer") : q("Link · %1 peers").arg(*n));
}

void LinkSection::restore(const Config& cfg) {
    _enabled->setChecked(cfg.link_enabled);
    const double v = cfg.link_quantum;
    // A value without a fraction is shown as a whole number, because parse_whole takes no decimal
    // point: 4.0 must appear as "4" for sync_to to accept it again.
    _quantum->setText(cfg.link_quantum.integer || v == std::trunc(v) ? QString::number(static_cast<long long>(v))
                                                                     : QString::fromStdString(format_double(v)));
    settings_style::set_problem(_quantum, QString());
}

bool LinkSection::sync_to(Config& cfg, QString* problem) {
    const QString text = _quantum->text().trimmed();
    // An empty entry means 4 beats, whereas text that is no whole number gives no value and is
    // refused below.
    const auto n =
        text.isEmpty() ? std::optional<std::int64_t>(DEFAULT_QUANTUM) : number_text::parse_whole(text.toStdString());
    // The value is tested first, as *n may not be read without one. 1 and 16 pass; 0, 17 and "4.5"
    // do not.
    if (!n || *n < MIN_QUANTUM || *n > MAX_QUANTUM) {
        settings_style::set_problem(_quantum, q(QUANTUM_PROBLEM));
        if (problem) *problem = q(QUANTUM_PROBLEM);
        return false;
    }
    cfg.link_enabled = _enabled->isChecked();
    cfg.link_quantum = Number::of_int(*n);
    return true;
}

}  // namespace ritmora
