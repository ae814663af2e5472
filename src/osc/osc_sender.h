#pragma once
// Sends BPM, beat, bar position, resync and confidence as OSC 1.0 messages (one int32 or float32
// argument, never bundles) to every enabled target, over UDP (one datagram per message) or TCP
// (each message preceded by its 4-byte big-endian size), and retries failed TCP targets.
//
// Thread contract: construct, destroy and tick on the UI thread; every send on any thread
// (the UI thread and the audio thread). A send only hands a small command to the sender's own
// worker thread through a bounded lock-free queue: it never blocks, never allocates and never
// touches a socket. A full queue drops the message and counts it (dropped()).
// The worker makes every socket call: name lookups (literal addresses need none; a host name
// takes the resolver's own time, on the worker), connects (abandoned after
// TCP_CONNECT_TIMEOUT_SECS, 3 s, without holding up other targets' messages), writes (a TCP
// receiver that stops reading loses messages and counts as failed after
// TCP_SEND_TIMEOUT_SECS) and closes.
// Hooks run on the worker; they must only hand the news on, never wait for the UI thread. After
// the destructor returns no hook and no clock call is made.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "osc/osc_target.h"

namespace ritmora {

namespace osc_detail {
class Worker;
}  // namespace osc_detail

class OscSender {
public:
    using OnSend = std::function<void(const std::string& label)>;
    using OnTcpStatus = std::function<void(const std::string& label, bool connected)>;
    using Clock = std::function<double()>;  // seconds; empty: wall clock

    // Reads the targets and starts the worker, which opens the UDP sockets and makes the first
    // connection attempt of each TCP target. Returns at once. Malformed targets never throw:
    // UDP ones are left out, TCP ones are reported failed.
    OscSender(const Json& targets, OnSend on_send, OnTcpStatus on_tcp_status, Clock clock = {});
    ~OscSender();  // stops the worker (never long) and closes every connection
    OscSender(const OscSender&) = delete;
    OscSender& operator=(const OscSender&) = delete;

    void tick();  // a new attempt for each failed TCP target whose retry time has come
    void send_beat();
    void send_bar_beat(int beat);
    void send_bpm(double bpm);
    void send_resync();
    void send_confidence(double conf);
    // The beat and bar messages of metronome beat number `seq`, sent by the worker at the
    // instant `at_s` (the clock's seconds; at once when it has passed). A later call for the same
    // number moves it; a number that has gone out already is ignored.
    void send_beat_at(double at_s, int bar, std::int64_t seq);
    void cancel_beats();  // forgets every beat still waiting for its instant

    // Waits until the worker has handled everything sent before and no connect is under way
    // (the attempt's 3 s limit at most); false when `timeout_s` ran out first.
    bool drain(double timeout_s = 10.0);
    std::uint64_t dropped() const;  // messages lost to a full queue since construction

private:
    std::unique_ptr<osc_detail::Worker> worker_;
    bool wants_conf_ = false;  // some target wants confidence
    bool has_tcp_ = false;     // some target is TCP: only then has tick anything to do
};

}  // namespace ritmora
