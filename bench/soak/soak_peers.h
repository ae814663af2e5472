#pragma once
// The soak run's counterparts of the application: OSC receivers on UDP and on a TCP port that
// goes down and up, event-stream clients, and a music player into the virtual sound card.
// Thread contract: each object runs its own threads; counters are atomics, read from any thread.

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ritmora::soak {

// Counts OSC messages by kind: /bpm, /beat and everything else.
struct OscCounts {
    std::atomic<long> bpm{0}, beat{0}, other{0};
    void count(const char* address, std::size_t len);
};

class UdpReceiver {
public:
    UdpReceiver();
    ~UdpReceiver();
    int port() const { return port_; }
    OscCounts counts;

private:
    int fd_ = -1, port_ = 0;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// A TCP OSC receiver (size-prefixed messages) that stops listening and drops its connections
// every `period_s`, and comes back after the same time.
class FlappingTcpReceiver {
public:
    explicit FlappingTcpReceiver(double period_s);
    ~FlappingTcpReceiver();
    int port() const { return port_; }
    OscCounts counts;
    std::atomic<long> connections{0}, downs{0};

private:
    void run();
    int port_ = 0;
    double period_s_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// `n` clients of /api/stream on 127.0.0.1:port, each reconnecting when dropped.
class StreamClients {
public:
    StreamClients(int port, int n);
    ~StreamClients();
    std::atomic<long> events{0}, reconnects{0};

private:
    std::atomic<bool> quit_{false};
    std::vector<std::thread> threads_;
};

// Plays the given files into the sink rig_in one after another, over and over (paplay).
class MusicLoop {
public:
    explicit MusicLoop(std::vector<std::filesystem::path> files);
    ~MusicLoop();
    std::atomic<long> played{0};

private:
    std::atomic<bool> quit_{false};
    std::atomic<int> pid_{-1};
    std::thread thread_;
};

// A port that was free a moment ago.
int free_port(int type);
// One HTTP request on 127.0.0.1:port with Connection: close; the status, or -1.
int http_post(int port, const std::string& path);

}  // namespace ritmora::soak
