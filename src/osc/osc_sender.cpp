/*
 * Reads the configured targets once, then turns each call into a small Command and posts it to the
 * worker, which does the sending. Values are checked here, before they take a place in the queue.
 * The two flags are set in the constructor and only read afterwards, so sending threads can use
 * them without a lock; they spare the worker commands that would have no effect.
 */
#include "osc/osc_sender.h"

#include <cfloat>
#include <cmath>
#include <vector>

#include "osc/osc_worker.h"

namespace ritmora {

using osc_detail::Command;

namespace {

// The range check comes before the worker narrows the value to float: 1e39 is finite as a double
// but does not fit.
bool fits_float(double v) { return std::isfinite(v) && std::fabs(v) <= FLT_MAX; }

Command send_of(OscKind kind, std::int32_t i, double value) {
    Command c;
    c.op = Command::Op::send;
    c.kind = kind;
    c.i = i;
    c.value = value;
    return c;
}

}  // namespace

OscSender::OscSender(const Json& targets, OnSend on_send, OnTcpStatus on_tcp_status, Clock clock) {
    std::vector<osc_detail::TargetSpec> specs;
    if (targets.is_array()) {
        for (const Json& t : targets) {
            try {
                // Disabled targets are skipped before they can set the flags, so they never cause
                // a wake-up.
                if (!t.is_object() || !target_enabled(t)) continue;
                osc_detail::TargetSpec s;
                s.plan = TargetPlan::from(t);
                s.tcp = target_is_tcp(t);
                s.host = target_host(t);
                // Host and port may be empty here. The worker skips such a UDP target but keeps a
                // TCP one and reports it failed.
                s.port = target_port(t);
                wants_conf_ = wants_conf_ || s.plan.wants(OscKind::conf);
                has_tcp_ = has_tcp_ || s.tcp;
                specs.push_back(std::move(s));
            } catch (...) {
                // A target that cannot be read is left out; the others go on.
            }
        }
    }
    osc_detail::Hooks hooks{std::move(on_send), std::move(on_tcp_status), std::move(clock)};
    // The worker's thread starts here, so the targets and hooks must be complete by now.
    worker_ = std::make_unique<osc_detail::Worker>(std::move(specs), std::move(hooks));
}

OscSender::~OscSender() = default;

void OscSender::tick() {
    if (!has_tcp_) return;  // the worker is not woken for nothing
    Command c;
    c.op = Command::Op::tick;
    worker_->post(c);
}

void OscSender::send_beat() { worker_->post(send_of(OscKind::beat, 1, 0.0)); }
void OscSender::send_bar_beat(int beat) { worker_->post(send_of(OscKind::bar, beat, 0.0)); }
void OscSender::send_resync() { worker_->post(send_of(OscKind::resync, 1, 0.0)); }

void OscSender::send_bpm(double bpm) {
    if (!std::isfinite(bpm)) return;  // no tempo is not a tempo: nothing to send
    worker_->post(send_of(OscKind::bpm, 0, bpm));
}

void OscSender::send_confidence(double conf) {
    // With no target wanting it, confidence never reaches the queue and cannot crowd out beats.
    if (!wants_conf_ || !fits_float(conf)) return;
    worker_->post(send_of(OscKind::conf, 0, conf));
}

void OscSender::send_beat_at(double at_s, int bar, std::int64_t seq) {
    // A NaN instant would compare false with each time and so could not be ordered or waited for.
    if (!std::isfinite(at_s)) return;
    Command c;
    c.op = Command::Op::beat_at;
    c.value = at_s;
    c.i = bar;
    c.seq = seq;
    worker_->post(c);
}

void OscSender::cancel_beats() {
    Command c;
    c.op = Command::Op::cancel_beats;
    worker_->post(c);
}

bool OscSender::drain(double timeout_s) { return worker_->drain(timeout_s); }
std::uint64_t OscSender::dropped() const { return worker_->dropped(); }

}  // namespace ritmora
