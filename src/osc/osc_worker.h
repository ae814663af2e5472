#pragma once
// The sender's worker thread: it owns every socket of one OscSender and makes every socket call
// (name lookups, connects, writes, polls, closes), fed by a bounded lock-free command queue.
// Thread contract: post and the constructor/destructor on any one owner thread (post on any
// thread, never blocking, never allocating); everything else runs on the worker itself.
// Hooks are called on the worker.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "osc/command_queue.h"
#include "osc/net.h"
#include "osc/osc_target.h"
#include "osc/wakeup.h"

namespace ritmora::osc_detail {

struct Command {
    enum class Op : std::uint8_t { send, beat_at, cancel_beats, tick, drain };
    Op op = Op::send;
    OscKind kind = OscKind::beat;
    std::int32_t i = 0;    // int argument; beat_at: the bar position
    double value = 0.0;    // float argument; beat_at: the instant
    std::int64_t seq = 0;  // beat_at: the beat's number; drain: the ticket
};

struct TargetSpec {
    TargetPlan plan;
    bool tcp = false;
    std::optional<std::string> host;
    std::optional<int> port;
};

struct Hooks {
    std::function<void(const std::string&)> on_send;
    std::function<void(const std::string&, bool)> on_tcp_status;
    std::function<double()> clock;  // seconds; empty: wall clock
};

class Worker {
public:
    static constexpr std::size_t QUEUE_LEN = 1024;
    static constexpr std::size_t MAX_PENDING_BEATS = 8;
    static constexpr std::size_t TCP_BUFFER_BYTES = 64 * 1024;  // per target, behind a slow receiver
    // A pending connect is looked at this often; a wait for a future beat is re-aimed this often
    // (the clock may be set).
    static constexpr auto CONNECT_POLL = std::chrono::milliseconds(5);
    static constexpr auto MAX_WAIT = std::chrono::milliseconds(100);

    Worker(std::vector<TargetSpec> specs, Hooks hooks);
    ~Worker();  // stops and joins the thread; every socket closes with it
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Any thread. False (and counted) when the queue is full.
    bool post(const Command& c) noexcept;
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Waits until every command posted before has been handled and no connect is under way.
    bool drain(double timeout_s);

private:
    struct Udp {
        TargetSpec spec;
        net::Endpoint to;
        net::Socket sock;
        std::int64_t beat_seq = -1;  // last beat this target has had
    };
    enum class TcpState { connecting, connected, failed };
    struct Tcp {
        TargetSpec spec;
        TcpState state = TcpState::failed;
        net::Socket client;
        double next_retry = 0.0;
        std::vector<net::Endpoint> addrs;
        std::size_t next_addr = 0;
        net::Socket pending;
        std::chrono::steady_clock::time_point deadline{};
        std::vector<unsigned char> out;  // whole messages the stream did not take yet
        std::optional<std::chrono::steady_clock::time_point> stalled_since;  // out waiting since
        std::int64_t beat_seq = -1;                                          // last beat this target has had
    };
    struct PendingBeat {
        std::int64_t seq;
        double at;
        std::int32_t bar;
    };

    void run() noexcept;
    void setup();
    void handle(const Command& c);
    void dispatch(OscKind kind, std::int32_t i, double value);
    void send_to(Udp& u, OscKind kind, std::int32_t i, double value);
    void send_to(Tcp& t, OscKind kind, std::int32_t i, double value);
    void send_due_beats();
    // Each target's due beats, at the beat's instant plus the target's offset.
    template <class T>
    void send_due_beats_to(T& target, double now_s);
    // The earliest instant a pending beat is due at a target; infinity when none is.
    double next_beat_due() const;
    bool write_tcp(Tcp& t, const net::Chunk* chunks, int count);
    void flush_tcp();
    bool waiting_to_write() const;
    void begin_attempt(Tcp& t);
    void try_next_addr(Tcp& t);
    void progress_connects();
    void fail(Tcp& t);
    void retry_due();
    bool connecting() const;
    std::chrono::steady_clock::time_point wake_deadline() const;

    double now() const noexcept;
    void notify_send(const std::string& label) const noexcept;
    void report(const std::string& label, bool connected) const noexcept;

    Hooks hooks_;
    std::vector<TargetSpec> specs_;  // handed to the thread at start
    CommandQueue<Command, QUEUE_LEN> queue_;
    Wakeup wake_;
    std::atomic<bool> signaled_{false};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::int64_t> drain_ticket_{0};  // last ticket handed out
    std::atomic<std::int64_t> drained_{0};       // last ticket the worker is through with

    // Worker only.
    std::vector<Udp> udp_;
    std::vector<Tcp> tcp_;
    std::array<PendingBeat, MAX_PENDING_BEATS> beats_{};
    std::size_t n_beats_ = 0;
    std::int64_t last_beat_seq_ = -1;  // every target has had the beats up to this one
    std::int64_t drain_wanted_ = 0;

    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace ritmora::osc_detail
