#include "osc/osc_sender.h"

#include <cfloat>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "osc/net.h"
#include "osc/osc_message.h"
#include "osc/osc_target.h"

namespace ritmora {

namespace osc_detail {

struct UdpTarget {
    TargetPlan plan;
    net::Endpoint to;
    net::Socket sock;
};

struct TcpEntry {
    TargetPlan plan;
    std::optional<std::string> host;  // immutable after construction: read without the lock
    std::optional<int> port;

    std::mutex lock;  // guards everything below
    net::Socket client;
    bool failed = false;
    double next_retry = 0.0;
    bool reconnecting = false;
};

// What reconnect workers share with the sender; it outlives a dropped sender while they run.
struct Shared {
    OscSender::OnTcpStatus on_tcp_status;
    OscSender::Clock clock;
    std::mutex life;  // held by a worker while it stores its result and reports
    bool dropped = false;

    double now() const noexcept {
        if (clock) {
            try {
                return clock();
            } catch (...) {
            }
        }
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }

    void report(const std::string& label, bool connected) const noexcept {
        if (!on_tcp_status) return;
        try {
            on_tcp_status(label, connected);
        } catch (...) {
        }
    }
};

}  // namespace osc_detail

namespace {

using osc_detail::Shared;
using osc_detail::TcpEntry;

net::Socket connect_entry(const TcpEntry& e) noexcept {
    if (!e.host || !e.port) return {};
    try {
        return net::connect_tcp(*e.host, *e.port);
    } catch (...) {
        return {};
    }
}

// Stores the outcome of a connection attempt; true when connected.
bool store_attempt(const Shared& sh, TcpEntry& e, net::Socket s) {
    std::lock_guard<std::mutex> g(e.lock);
    const bool ok = s.valid();
    e.client = std::move(s);
    e.failed = !ok;
    if (!ok) e.next_retry = sh.now() + TCP_RETRY_SECS;
    e.reconnecting = false;
    return ok;
}

// Runs on its own detached thread: connects without holding any lock, then stores the result
// unless the sender has been dropped meanwhile (the new socket then closes here).
void reconnect_worker(std::shared_ptr<Shared> sh, std::shared_ptr<TcpEntry> e) noexcept {
    net::Socket s = connect_entry(*e);
    try {
        std::lock_guard<std::mutex> life(sh->life);
        if (sh->dropped) return;
        const bool ok = store_attempt(*sh, *e, std::move(s));
        sh->report(e->plan.label, ok);
    } catch (...) {
    }
}

bool fits_float(double v) { return std::isfinite(v) && std::fabs(v) <= FLT_MAX; }

}  // namespace

OscSender::OscSender(const Json& targets, OnSend on_send, OnTcpStatus on_tcp_status, Clock clock)
    : shared_(std::make_shared<Shared>()), on_send_(std::move(on_send)) {
    shared_->on_tcp_status = std::move(on_tcp_status);
    shared_->clock = std::move(clock);
    if (!targets.is_array()) return;
    for (const Json& t : targets) {
        try {
            if (!t.is_object() || !target_enabled(t)) continue;
            if (target_is_tcp(t)) {
                auto e = std::make_shared<TcpEntry>();
                e->plan = TargetPlan::from(t);
                e->host = target_host(t);
                e->port = target_port(t);
                tcp_.push_back(e);
                const bool ok = store_attempt(*shared_, *e, connect_entry(*e));
                shared_->report(e->plan.label, ok);
            } else {
                auto host = target_host(t);
                auto port = target_port(t);
                if (!host || !port) continue;
                std::vector<net::Endpoint> to = net::resolve(*host, *port);
                if (to.empty()) continue;
                auto u = std::make_unique<osc_detail::UdpTarget>();
                u->sock = net::open_udp(to.front());
                if (!u->sock.valid()) continue;
                u->plan = TargetPlan::from(t);
                u->to = to.front();
                udp_.push_back(std::move(u));
            }
        } catch (...) {
            // A target that cannot be set up is left out; the others go on.
        }
    }
}

OscSender::~OscSender() {
    {
        std::lock_guard<std::mutex> g(shared_->life);
        shared_->dropped = true;
    }
    for (auto& e : tcp_) {
        std::lock_guard<std::mutex> g(e->lock);
        e->client.close();
    }
}

void OscSender::tick() {
    const double now = shared_->now();
    for (auto& e : tcp_) {
        {
            std::lock_guard<std::mutex> g(e->lock);
            if (!e->failed || e->reconnecting || now < e->next_retry) continue;
            e->reconnecting = true;
            e->next_retry = now + TCP_RETRY_SECS;
        }
        try {
            std::thread(reconnect_worker, shared_, e).detach();
        } catch (...) {
            std::lock_guard<std::mutex> g(e->lock);
            e->reconnecting = false;  // tried again once next_retry has come
        }
    }
}

// UDP targets first, then TCP entries, each in configured order. `arg_for(plan)` gives the
// argument bytes for a target, or nothing when the message cannot be built for it.
template <class ArgFor>
void OscSender::dispatch(int kind, ArgFor&& arg_for, bool may_wait) {
    const auto k = static_cast<OscKind>(kind);
    const bool notifies = osc_kind_notifies(k);
    auto notify = [&](const std::string& label) noexcept {
        if (!on_send_) return;
        try {
            on_send_(label);
        } catch (...) {
        }
    };

    for (auto& u : udp_) {
        const TargetPlan& p = u->plan;
        if (!p.wants(k)) continue;
        const auto& prefix = p.prefix_of(k);
        const std::optional<OscArgBytes> arg = arg_for(p);
        if (prefix.empty() || !arg) continue;
        const net::Chunk chunks[] = {{prefix.data(), prefix.size()}, {arg->data(), arg->size()}};
        if (net::send_datagram(u->sock, u->to, chunks, 2) && notifies) notify(p.label);
    }

    for (auto& e : tcp_) {
        const TargetPlan& p = e->plan;
        bool sent = false, lost = false;
        {
            std::unique_lock<std::mutex> g(e->lock, std::defer_lock);
            if (may_wait) {
                g.lock();
            } else if (!g.try_lock()) {
                continue;  // busy with another thread's message: this one is skipped
            }
            if (e->failed || !e->client.valid() || !p.wants(k)) continue;
            const auto& prefix = p.prefix_of(k);
            const std::optional<OscArgBytes> arg = arg_for(p);
            if (prefix.empty() || !arg || net::peer_closed(e->client)) {
                lost = true;
            } else {
                const OscArgBytes size = osc_stream_size(prefix.size() + arg->size());
                const net::Chunk chunks[] = {
                    {size.data(), size.size()}, {prefix.data(), prefix.size()}, {arg->data(), arg->size()}};
                const net::WriteResult r = net::write_stream(e->client, chunks, 3, may_wait);
                sent = r == net::WriteResult::ok;
                lost = r == net::WriteResult::failed;
            }
            if (lost) {
                e->client.close();
                e->failed = true;
                e->next_retry = shared_->now() + TCP_RETRY_SECS;
            }
        }
        if (sent && notifies) notify(p.label);
        if (lost) shared_->report(p.label, false);
    }
}

void OscSender::send_beat() {
    const OscArgBytes one = osc_int32(1);
    dispatch(static_cast<int>(OscKind::beat), [&](const TargetPlan&) { return std::optional(one); }, true);
}

void OscSender::send_bar_beat(int beat) {
    const OscArgBytes arg = osc_int32(beat);
    dispatch(static_cast<int>(OscKind::bar), [&](const TargetPlan&) { return std::optional(arg); }, true);
}

void OscSender::send_bpm(double bpm) {
    if (!std::isfinite(bpm)) return;  // no tempo is not a tempo: nothing to send
    dispatch(
        static_cast<int>(OscKind::bpm),
        [&](const TargetPlan& p) -> std::optional<OscArgBytes> {
            const std::optional<float> v = p.bpm_value(bpm);
            if (!v) return std::nullopt;
            return osc_float32(*v);
        },
        true);
}

void OscSender::send_resync() {
    const OscArgBytes one = osc_int32(1);
    dispatch(static_cast<int>(OscKind::resync), [&](const TargetPlan&) { return std::optional(one); }, true);
}

void OscSender::send_confidence(double conf) {
    if (!fits_float(conf)) return;
    const OscArgBytes arg = osc_float32(static_cast<float>(conf));
    dispatch(static_cast<int>(OscKind::conf), [&](const TargetPlan&) { return std::optional(arg); }, false);
}

}  // namespace ritmora
