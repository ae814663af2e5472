// The Link session beside the OSC output while listening with Link on.
#include <cmath>

#include "app/ritmora_app.h"
#include "link/link_out.h"

namespace ritmora {

namespace {
constexpr double DEFAULT_QUANTUM = 4.0;
}

void RitmoraApp::_join_link() {
    if (!_cfg.link_enabled || !links_.sender) return;
    double quantum = _cfg.link_quantum;
    // A value of the wrong type, NaN, an infinity, zero or a negative number falls back to 4. The
    // finite test is needed because NaN <= 0 is false.
    if (_cfg.type_error("link_quantum") || !std::isfinite(quantum) || quantum <= 0) quantum = DEFAULT_QUANTUM;
    // Leaving only disables the session, so it is reused here unless the quantum changed, say from
    // 4 to 3.
    if (!_link || _link->quantum() != quantum)
        _link = parts_.make_link ? parts_.make_link(quantum) : make_tempo_link(quantum);
    _link->set_enabled(true);
    const Clock* clock = &clock_;
    links_.sender = std::make_unique<LinkedOut>(std::move(links_.sender), *_link, [clock] { return clock->now(); });
    _update_link_status();
}

void RitmoraApp::_leave_link() {
    if (_link) _link->set_enabled(false);
    _update_link_status();
}

void RitmoraApp::_update_link_status() {
    // -1 means no enabled session, kept apart from 0, a session without peers, which the view
    // still shows.
    const long peers = _link && _link->enabled() ? static_cast<long>(_link->peers()) : -1;
    if (peers == link_peers_.load(std::memory_order_relaxed)) return;
    link_peers_.store(peers, std::memory_order_relaxed);
    view_->set_link_peers(peers < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(peers)));
}

}  // namespace ritmora
