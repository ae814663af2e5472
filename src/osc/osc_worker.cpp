/*
 * Runs one thread that owns the sockets, connection attempts and waiting beats. Other threads
 * reach it through the command queue, atomics and a wake-up signal. Each round of run() empties
 * the queue, advances connects, sends due beats, flushes TCP buffers and then sleeps until the
 * next command or deadline. Beat instants and retry times use the hook clock; connect, stall and
 * drain limits use the steady clock, which does not jump.
 */
#include "osc/osc_worker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#ifdef __linux__
#include <pthread.h>
#endif

#include "osc/osc_message.h"

namespace ritmora::osc_detail {

namespace {

using Steady = std::chrono::steady_clock;

// Linux accepts at most 15 characters for a thread name and refuses a longer one.
const char* const THREAD_NAME = "ritmora-osc";

void name_this_thread() {
#ifdef __linux__
    pthread_setname_np(pthread_self(), THREAD_NAME);
#endif
}

std::optional<OscArgBytes> arg_of(const TargetPlan& p, OscKind kind, std::int32_t i, double value) {
    switch (kind) {
        case OscKind::beat:
        case OscKind::bar:
        case OscKind::resync: return osc_int32(i);
        case OscKind::bpm: {
            const std::optional<float> v = p.bpm_value(value);
            // The target's BPM mapping cannot be computed, so there is no message to build.
            if (!v) return std::nullopt;
            return osc_float32(*v);
        }
        // The narrowing relies on the sender having refused values beyond the float range.
        case OscKind::conf: return osc_float32(static_cast<float>(value));
    }
    return std::nullopt;
}

Steady::time_point after_secs(Steady::time_point from, double secs) {
    // Keeps the conversion to clock ticks from overflowing: an infinite wait becomes one hour, a
    // negative one becomes none.
    secs = std::clamp(secs, 0.0, 3600.0);
    return from + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(secs));
}

}  // namespace

Worker::Worker(std::vector<TargetSpec> specs, Hooks hooks) : hooks_(std::move(hooks)), specs_(std::move(specs)) {
    // Started in the body, after the members are initialised, because run() uses them at once.
    thread_ = std::thread([this] { run(); });
}

Worker::~Worker() {
    // The flag must be set before the wake-up, or the thread could wake, see no stop and sleep
    // again. Commands still queued are not sent.
    stop_.store(true);
    wake_.post();
    if (thread_.joinable()) thread_.join();
}

bool Worker::post(const Command& c) noexcept {
    if (!queue_.try_push(c)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Only the first post after the worker clears the flag signals; later ones know that a wake-up
    // is already on its way.
    if (!signaled_.exchange(true)) wake_.post();
    return true;
}

bool Worker::drain(double timeout_s) {
    const auto give_up = after_secs(Steady::now(), timeout_s);
    // Each caller gets its own rising number, so several threads can drain at once and each waits
    // for its own command.
    const std::int64_t ticket = drain_ticket_.fetch_add(1) + 1;
    Command c;
    c.op = Command::Op::drain;
    c.seq = ticket;
    // A full queue is retried here until the time runs out and is not counted as dropped, since no
    // message is lost.
    while (!queue_.try_push(c)) {
        if (Steady::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!signaled_.exchange(true)) wake_.post();
    while (drained_.load() < ticket) {
        if (Steady::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

double Worker::now() const noexcept {
    if (hooks_.clock) {
        try {
            // A clock that throws falls through to the wall clock, so a time is always returned.
            return hooks_.clock();
        } catch (...) {
        }
    }
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Worker::notify_send(const std::string& label) const noexcept {
    if (!hooks_.on_send) return;
    // An exception from the hook ends here; leaving a noexcept function would end the process.
    try {
        hooks_.on_send(label);
    } catch (...) {
    }
}

void Worker::report(const std::string& label, bool connected) const noexcept {
    if (!hooks_.on_tcp_status) return;
    try {
        hooks_.on_tcp_status(label, connected);
    } catch (...) {
    }
}

void Worker::run() noexcept {
    name_this_thread();
    try {
        setup();
    } catch (...) {
    }
    while (!stop_.load()) {
        // Must come before the queue is emptied. A command posted after the last pop then finds
        // the flag false and signals; clearing it afterwards could erase that news and leave the
        // command lying until some later wake-up.
        signaled_.store(false);
        Command c;
        while (!stop_.load() && queue_.try_pop(c)) {
            try {
                // One command that throws is given up, and the next is still handled.
                handle(c);
            } catch (...) {
            }
        }
        if (stop_.load()) break;
        try {
            progress_connects();
            send_due_beats();
            flush_tcp();
        } catch (...) {
        }
        // The queue hands out commands in order, so those posted before the drain are done by now.
        // While a connect is under way the answer is held back to a later round.
        if (drain_wanted_ > drained_.load(std::memory_order_relaxed) && !connecting()) drained_.store(drain_wanted_);
        const auto deadline = wake_deadline();
        if (deadline == Steady::time_point::max())
            wake_.wait();
        else
            wake_.wait_until(deadline);
    }
}

// UDP targets are resolved and opened, TCP targets start their first attempt, in configured order.
void Worker::setup() {
    for (TargetSpec& s : specs_) {
        try {
            if (s.tcp) {
                tcp_.emplace_back();
                // Moved into the list before the attempt, so a TCP target without host or port
                // still exists, is reported failed and is tried again.
                tcp_.back().spec = std::move(s);
                begin_attempt(tcp_.back());
                continue;
            }
            if (!s.host || !s.port) continue;
            std::vector<net::Endpoint> to = net::resolve(*s.host, *s.port);
            if (to.empty()) continue;
            // Only the first address is used: UDP gives no sign by which a better one could be
            // chosen.
            net::Socket sock = net::open_udp(to.front());
            if (!sock.valid()) continue;
            udp_.push_back(Udp{std::move(s), to.front(), std::move(sock)});
        } catch (...) {
            // A target that cannot be set up is left out; the others go on.
        }
    }
    specs_.clear();
}

void Worker::handle(const Command& c) {
    switch (c.op) {
        case Command::Op::send: dispatch(c.kind, c.i, c.value); break;
        case Command::Op::beat_at: {
            // last_beat_seq_ moves only when a beat leaves the list, after the targets are done
            // with it.
            if (c.seq <= last_beat_seq_) break;  // that beat has gone out already
            auto end = beats_.begin() + static_cast<std::ptrdiff_t>(n_beats_);
            auto same = std::find_if(beats_.begin(), end, [&](const PendingBeat& b) { return b.seq == c.seq; });
            // A moved beat keeps its place in the list. Targets that have already sent it skip it
            // by their own beat_seq.
            if (same != end) {
                same->at = c.value;
                same->bar = c.i;
            } else if (n_beats_ < MAX_PENDING_BEATS) {
                // With the list full, a new beat is ignored; moving a known one still works.
                beats_[n_beats_++] = PendingBeat{c.seq, c.value, c.i};
            }
            // The send and cleanup loops stop at the first beat that does not qualify, which is
            // right only while the list is in order of seq.
            std::sort(beats_.begin(), beats_.begin() + static_cast<std::ptrdiff_t>(n_beats_),
                      [](const PendingBeat& a, const PendingBeat& b) { return a.seq < b.seq; });
            send_due_beats();  // an instant that has passed: now, in order with what follows
            break;
        }
        // The targets' beat_seq stays, so a cancelled number that one of them has already sent is
        // not repeated there.
        case Command::Op::cancel_beats: n_beats_ = 0; break;
        case Command::Op::tick: retry_due(); break;
        case Command::Op::drain: drain_wanted_ = std::max(drain_wanted_, c.seq); break;
    }
}

// Sends one target the beats that are due with its own offset. beat_seq marks how far this target
// has come, so targets with different offsets can share one list.
template <class T>
void Worker::send_due_beats_to(T& target, double now_s) {
    const double offset = target.spec.plan.beat_offset_s;
    for (std::size_t k = 0; k < n_beats_; ++k) {
        const PendingBeat& b = beats_[k];
        if (b.seq <= target.beat_seq) continue;
        // Stops at the first beat not yet due, even if a later number has an earlier instant, so
        // numbers go out in order.
        if (b.at + offset > now_s) break;
        send_to(target, OscKind::beat, 1, 0.0);
        send_to(target, OscKind::bar, b.bar, 0.0);
        // Advances even if send_to sent nothing, for instance to a TCP target that is not
        // connected. Such a target would otherwise hold the beat in the list and get it late after
        // a reconnect.
        target.beat_seq = b.seq;
    }
}

void Worker::send_due_beats() {
    if (n_beats_ == 0) return;
    // Read once, so the targets are judged against the same instant.
    const double t = now();
    for (Udp& u : udp_) send_due_beats_to(u, t);
    for (Tcp& c : tcp_) send_due_beats_to(c, t);
    // A beat leaves the list once every target has had it.
    std::int64_t done = std::numeric_limits<std::int64_t>::max();
    // The slowest target decides. With one at beat 12 and another at 10, beats up to 10 leave the
    // list.
    for (const Udp& u : udp_) done = std::min(done, u.beat_seq);
    for (const Tcp& c : tcp_) done = std::min(done, c.beat_seq);
    std::size_t sent = 0;
    // With no targets there is no progress to compare, so beats leave by their time alone.
    while (sent < n_beats_ && (udp_.empty() && tcp_.empty() ? beats_[sent].at <= t : beats_[sent].seq <= done)) {
        last_beat_seq_ = beats_[sent].seq;
        ++sent;
    }
    if (sent == 0) return;
    // Closes the gap at the front and keeps the order.
    std::move(beats_.begin() + static_cast<std::ptrdiff_t>(sent),
              beats_.begin() + static_cast<std::ptrdiff_t>(n_beats_), beats_.begin());
    n_beats_ -= sent;
}

// The earliest instant, in hook clock seconds, at which some target has a beat to send, or
// infinity when there is none.
double Worker::next_beat_due() const {
    double due = std::numeric_limits<double>::infinity();
    if (n_beats_ == 0) return due;
    auto first_for = [&](std::int64_t seq, double offset) {
        // The first beat this target has not had is the one send_due_beats_to would stop at.
        for (std::size_t k = 0; k < n_beats_; ++k)
            if (beats_[k].seq > seq) return beats_[k].at + offset;
        return std::numeric_limits<double>::infinity();
    };
    if (udp_.empty() && tcp_.empty()) return beats_[0].at;
    for (const Udp& u : udp_) due = std::min(due, first_for(u.beat_seq, u.spec.plan.beat_offset_s));
    for (const Tcp& c : tcp_) due = std::min(due, first_for(c.beat_seq, c.spec.plan.beat_offset_s));
    return due;
}

// UDP targets first, then TCP entries, each in configured order.
void Worker::dispatch(OscKind kind, std::int32_t i, double value) {
    for (Udp& u : udp_) send_to(u, kind, i, value);
    for (Tcp& t : tcp_) send_to(t, kind, i, value);
}

void Worker::send_to(Udp& u, OscKind kind, std::int32_t i, double value) {
    const TargetPlan& p = u.spec.plan;
    if (!p.wants(kind)) return;
    const auto& prefix = p.prefix_of(kind);
    const std::optional<OscArgBytes> arg = arg_of(p, kind, i, value);
    // For UDP a message that cannot be built is simply skipped; the TCP version below treats it as
    // a failure of the target.
    if (prefix.empty() || !arg) return;
    const net::Chunk chunks[] = {{prefix.data(), prefix.size()}, {arg->data(), arg->size()}};
    if (net::send_datagram(u.sock, u.to, chunks, 2) && osc_kind_notifies(kind)) notify_send(p.label);
}

void Worker::send_to(Tcp& t, OscKind kind, std::int32_t i, double value) {
    const TargetPlan& p = t.spec.plan;
    // While a target is connecting or failed, its messages are discarded and not saved up.
    if (t.state != TcpState::connected || !p.wants(kind)) return;
    const auto& prefix = p.prefix_of(kind);
    const std::optional<OscArgBytes> arg = arg_of(p, kind, i, value);
    // The peer is checked before the write because a first write to a closed connection can still
    // seem to succeed.
    bool lost = prefix.empty() || !arg || net::peer_closed(t.client);
    if (!lost) {
        // The size counts the message without these 4 bytes: a prefix of 12 plus the argument of 4
        // gives 00 00 00 10.
        const OscArgBytes size = osc_stream_size(prefix.size() + arg->size());
        const net::Chunk chunks[] = {
            {size.data(), size.size()}, {prefix.data(), prefix.size()}, {arg->data(), arg->size()}};
        // write_tcp has already called fail() when the stream broke, so lost stays false and the
        // failure is reported once.
        if (write_tcp(t, chunks, 3) && osc_kind_notifies(kind)) notify_send(p.label);
    }
    if (lost) fail(t);
}

// The message goes out at once when the stream takes it; what it does not take waits in the
// target's buffer, whole messages only. A full buffer loses the message. True when it was taken.
bool Worker::write_tcp(Tcp& t, const net::Chunk* chunks, int count) {
    std::size_t total = 0;
    for (int k = 0; k < count; ++k) total += chunks[k].size;
    std::size_t done = 0;
    // Direct writing is allowed only with an empty buffer; otherwise this message would overtake
    // older bytes, perhaps in the middle of a message.
    if (t.out.empty()) {
        const long r = net::write_some(t.client, chunks, count);
        if (r < 0) {
            fail(t);
            return false;
        }
        done = static_cast<std::size_t>(r);
        if (done == total) return true;
    } else if (t.out.size() + total > TCP_BUFFER_BYTES) {
        // Nothing of the message has gone out yet, so leaving it out keeps the stream's framing
        // whole.
        return false;
    }
    // Whenever out holds bytes this must be set, since flush_tcp reads it without a check. An
    // older start time is kept.
    if (!t.stalled_since) t.stalled_since = Steady::now();
    for (int k = 0; k < count; ++k) {
        const auto* p = static_cast<const unsigned char*>(chunks[k].data);
        // Passes over what the stream took. With chunks of 4, 12 and 4 bytes and done at 6, the
        // skips are 4, 2 and 0, and 14 bytes are buffered.
        std::size_t skip = std::min(done, chunks[k].size);
        done -= skip;
        t.out.insert(t.out.end(), p + skip, p + chunks[k].size);
    }
    return true;
}

// Hands buffered bytes to the streams; a receiver that takes nothing for TCP_SEND_TIMEOUT_SECS
// counts as failed.
void Worker::flush_tcp() {
    for (Tcp& t : tcp_) {
        if (t.state != TcpState::connected || t.out.empty()) continue;
        const net::Chunk chunk{t.out.data(), t.out.size()};
        const long r = net::write_some(t.client, &chunk, 1);
        if (r < 0) {
            fail(t);
            continue;
        }
        const auto n = Steady::now();
        if (r > 0) {
            t.out.erase(t.out.begin(), t.out.begin() + r);
            // Progress restarts the limit, so a slow receiver that keeps taking bytes is not
            // failed.
            t.stalled_since = t.out.empty() ? std::nullopt : std::optional(n);
        } else if (n - *t.stalled_since >= std::chrono::duration<double>(net::TCP_SEND_TIMEOUT_SECS)) {
            fail(t);
        }
    }
}

bool Worker::waiting_to_write() const {
    return std::any_of(tcp_.begin(), tcp_.end(), [](const Tcp& t) { return !t.out.empty(); });
}

// Starts afresh: old sockets are closed and unsent bytes dropped, since the rest of a half-sent
// message would mean nothing on a new connection.
void Worker::begin_attempt(Tcp& t) {
    t.state = TcpState::connecting;
    t.client.close();
    t.pending.close();
    t.out.clear();
    t.stalled_since.reset();
    t.addrs.clear();
    t.next_addr = 0;
    // Set before the name lookup, so time spent there counts against the attempt.
    t.deadline = after_secs(Steady::now(), net::TCP_CONNECT_TIMEOUT_SECS);
    // Without a host or port the list stays empty, and try_next_addr fails the target at once.
    if (t.spec.host && t.spec.port) t.addrs = net::resolve(*t.spec.host, *t.spec.port);
    try_next_addr(t);
}

// Starts the next address of the attempt; the attempt fails when none is left.
void Worker::try_next_addr(Tcp& t) {
    // The addresses share one deadline; it is not renewed for each.
    while (t.next_addr < t.addrs.size() && Steady::now() < t.deadline) {
        net::ConnectStep step = net::ConnectStep::failed;
        // next_addr moves on before the result is known, so a failed address is not tried twice in
        // an attempt.
        net::Socket s = net::begin_connect(t.addrs[t.next_addr++], step);
        if (step == net::ConnectStep::pending) {
            t.pending = std::move(s);
            return;
        }
        if (step == net::ConnectStep::connected) {
            t.client = std::move(s);
            t.state = TcpState::connected;
            report(t.spec.plan.label, true);
            return;
        }
    }
    fail(t);
}

// Polls each running connect once per round, so one slow target does not hold up the others.
void Worker::progress_connects() {
    for (Tcp& t : tcp_) {
        if (t.state != TcpState::connecting) continue;
        switch (net::connect_step(t.pending)) {
            case net::ConnectStep::connected:
                t.client = std::move(t.pending);
                t.state = TcpState::connected;
                report(t.spec.plan.label, true);
                break;
            case net::ConnectStep::failed:
                t.pending.close();
                // May leave the target pending on another address, connected, or failed.
                try_next_addr(t);
                break;
            case net::ConnectStep::pending:
                // Running out of time ends the whole attempt, even with addresses left.
                if (Steady::now() >= t.deadline) fail(t);
                break;
        }
    }
}

// The single way into the failed state: it leaves no open socket or buffered byte behind, sets the
// retry time and reports the loss.
void Worker::fail(Tcp& t) {
    t.client.close();
    t.pending.close();
    t.out.clear();
    t.stalled_since.reset();
    t.state = TcpState::failed;
    t.next_retry = now() + TCP_RETRY_SECS;
    report(t.spec.plan.label, false);
}

// Runs only on a tick command. The passing of time alone starts no new attempt.
void Worker::retry_due() {
    const double t_now = now();
    for (Tcp& t : tcp_) {
        if (t.state != TcpState::failed || t_now < t.next_retry) continue;
        t.next_retry = t_now + TCP_RETRY_SECS;
        begin_attempt(t);
    }
}

bool Worker::connecting() const {
    return std::any_of(tcp_.begin(), tcp_.end(), [](const Tcp& t) { return t.state == TcpState::connecting; });
}

// Picks the earliest reason to wake. With no beat, connect, buffered byte or drain outstanding it
// returns max(), and run() then waits for a signal alone.
Steady::time_point Worker::wake_deadline() const {
    const auto n = Steady::now();
    auto deadline = Steady::time_point::max();
    // The due time is in hook clock seconds, so only the difference is carried over to the steady
    // clock. The MAX_WAIT cap has it worked out again regularly, which catches a clock that was
    // set forward.
    if (n_beats_ > 0) deadline = std::min(after_secs(n, next_beat_due() - now()), n + MAX_WAIT);
    // Sockets do not signal wake_, so connects and unsent bytes have to be polled.
    if (connecting() || waiting_to_write()) deadline = std::min(deadline, n + CONNECT_POLL);
    if (drain_wanted_ > drained_.load(std::memory_order_relaxed)) deadline = std::min(deadline, n + CONNECT_POLL);
    return deadline;
}

}  // namespace ritmora::osc_detail
