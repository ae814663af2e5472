#pragma once
// Sends BPM, beat, bar position, resync and confidence as OSC 1.0 messages (one int32 or float32
// argument, never bundles) to every enabled target, over UDP (one datagram per message) or TCP
// (each message preceded by its 4-byte big-endian size), and retries failed TCP targets.
//
// Thread contract: construct, destroy, tick and every send but send_confidence on the UI thread;
// send_confidence on the audio thread, where it never blocks and never allocates. No send may run
// while the sender is being destroyed.
//
// Addresses: literal IPv4/IPv6 addresses, or host names resolved by the system resolver (UDP
// once at construction, TCP at each connection attempt; a lookup may take the resolver's own
// time). A TCP connection attempt is abandoned after 3 s (TCP_CONNECT_TIMEOUT_SECS in osc/net.h); a
// UI-thread TCP write waits at most 0.5 s for room before the target counts as failed.
// Hooks run on the thread that did the work (UI, audio or a reconnect worker); they must only
// hand the news on, never wait for the UI thread. After the sender is destroyed no hook and no
// clock call is made, not even by a reconnect worker still finishing its attempt.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"

namespace ritmora {

namespace osc_detail {
struct UdpTarget;
struct TcpEntry;
struct Shared;
}  // namespace osc_detail

// The target's trimmed name, else its "ip", else "—" when it has no "ip" key.
std::string target_label(const Json& target);

// Wait before a failed TCP target is tried again, in seconds.
inline constexpr double TCP_RETRY_SECS = 15.0;

class OscSender {
public:
    using OnSend = std::function<void(const std::string& label)>;
    using OnTcpStatus = std::function<void(const std::string& label, bool connected)>;
    using Clock = std::function<double()>;  // seconds; empty: wall clock

    // Builds the targets and connects each TCP target once, on this thread (up to 3 s each).
    // Malformed targets never throw: UDP ones are left out, TCP ones are reported failed.
    OscSender(const Json& targets, OnSend on_send, OnTcpStatus on_tcp_status, Clock clock = {});
    ~OscSender();  // closes every connection; reconnect workers still running finish on their own
    OscSender(const OscSender&) = delete;
    OscSender& operator=(const OscSender&) = delete;

    void tick();  // starts a reconnect worker for each failed TCP target whose retry time has come
    void send_beat();
    void send_bar_beat(int beat);
    void send_bpm(double bpm);
    void send_resync();
    void send_confidence(double conf);  // audio thread: never blocks

private:
    template <class ArgFor>
    void dispatch(int kind, ArgFor&& arg_for, bool may_wait);

    std::vector<std::unique_ptr<osc_detail::UdpTarget>> udp_;
    std::vector<std::shared_ptr<osc_detail::TcpEntry>> tcp_;
    std::shared_ptr<osc_detail::Shared> shared_;
    OnSend on_send_;
};

}  // namespace ritmora
