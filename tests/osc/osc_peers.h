#pragma once
// Real OSC receivers on 127.0.0.1 for the sender's tests: a UDP socket and a TCP server that
// decode every message with liblo.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ritmora::test {

struct OscMsg {
    std::string path;
    std::string types;  // "i" or "f" for the sender's messages
    std::int32_t i = 0;
    float f = 0.0f;

    static OscMsg of_int(std::string path, std::int32_t v) { return {std::move(path), "i", v, 0.0f}; }
    static OscMsg of_float(std::string path, float v) { return {std::move(path), "f", 0, v}; }
    bool operator==(const OscMsg& o) const { return path == o.path && types == o.types && i == o.i && f == o.f; }
};
std::ostream& operator<<(std::ostream& os, const OscMsg& m);

// Decodes one OSC message with liblo; nothing if liblo rejects it or it has not one i/f argument.
std::optional<OscMsg> decode_osc(const void* data, std::size_t size);

// A port on 127.0.0.1 with nothing listening on it (bound once, then released).
int unused_port();

class UdpPeer {
public:
    UdpPeer();
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    int port() const { return port_; }
    // Every message that arrives until nothing came for `quiet_ms`. Undecodable datagrams are
    // returned with the path "<undecodable>".
    std::vector<OscMsg> receive_all(int quiet_ms = 150);

private:
    int fd_ = -1;
    int port_ = 0;
};

class TcpPeer {
public:
    explicit TcpPeer(int port = 0, bool reading = true);
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;
    int port() const { return port_; }

    // Waits until at least n messages arrived (or the time is up) and returns all so far.
    std::vector<OscMsg> wait_for(std::size_t n, int timeout_ms = 3000);
    std::vector<OscMsg> messages();
    int accepted();
    int open_connections();
    // Waits until every accepted connection has been closed by the other side.
    bool wait_all_closed(int timeout_ms);
    bool framing_ok();        // every frame decoded
    void drop_connections();  // closes every accepted connection from this side

private:
    void run();
    void wake();

    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    int port_ = 0;
    bool reading_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<OscMsg> msgs_;
    int accepted_ = 0;
    int open_ = 0;
    bool framing_ok_ = true;
    bool stop_ = false;
    int drop_requests_ = 0, drops_done_ = 0;
};

// Records the sender's hooks; safe from any thread.
class HookLog {
public:
    void on_send(const std::string& label);
    void on_status(const std::string& label, bool connected);
    std::vector<std::string> sends();
    std::vector<std::pair<std::string, bool>> statuses();
    // Waits until at least n status reports are in.
    bool wait_statuses(std::size_t n, int timeout_ms = 5000);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> sends_;
    std::vector<std::pair<std::string, bool>> statuses_;
};

// Simulated time for the retry logic, readable from reconnect workers.
class FakeClock {
public:
    explicit FakeClock(double t = 1000.0) : t_(t) {}
    double operator()() const { return t_.load(); }
    void set(double t) { t_.store(t); }
    void advance(double dt) { t_.store(t_.load() + dt); }

private:
    std::atomic<double> t_;
};

}  // namespace ritmora::test
