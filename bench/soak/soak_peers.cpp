/*
 * Plays the outside world for the application under soak: it receives its OSC messages, reads its
 * event streams, sends it commands and feeds it sound. The receivers, stream clients and music
 * player start their threads in the constructor and count into atomics that the main program reads
 * while they run. Their destructors set a quit flag and join, so the loops wait with short
 * timeouts and look at the flag again; the player's wait for a clip is cut short by a signal
 * instead. Sockets are confined to the loopback address and closed on exec, so spawned programs do
 * not inherit them.
 */
#include "soak_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace ritmora::soak {

namespace {

using namespace std::chrono_literals;

// Takes the port in host order; port 0 asks the kernel to choose one at bind.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Returns the bound descriptor, or -1 when the port cannot be had. SO_REUSEADDR lets the flapping
// receiver take its port again while connections it closed are still in TIME_WAIT.
int bound_socket(int type, int port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks the socket itself, which is how a port chosen by the kernel becomes known.
int port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace

// An OSC address ends at its first null byte, so "/bpm" followed by padding and arguments counts
// as /bpm. strnlen keeps the search inside the message when there is no null.
void OscCounts::count(const char* address, std::size_t len) {
    const std::string a(address, strnlen(address, len));
    if (a == "/bpm")
        ++bpm;
    else if (a == "/beat")
        ++beat;
    else
        ++other;
}

int free_port(int type) {
    const int fd = bound_socket(type, 0);
    const int p = port_of(fd);
    ::close(fd);
    return p;
}

// A status is returned only if the whole request went out and the first read brought the status
// line; every other outcome is -1.
int http_post(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    // Without a receive timeout of 5 s, a hung application would hang the soak's main loop too.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int status = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req =
            "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL: a peer that has closed gives an error here instead of a SIGPIPE that would
        // end the soak.
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[256];
            const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
            // In "HTTP/1.1 200" the code starts at index 9 and ends at 11. The read leaves one
            // byte of the buffer free for the null.
            if (n > 12) {
                buf[n] = 0;
                status = std::atoi(buf + 9);
            }
        }
    }
    ::close(fd);
    return status;
}

// fd_ is declared before port_ and so initialised first, which port_of(fd_) relies on.
UdpReceiver::UdpReceiver() : fd_(bound_socket(SOCK_DGRAM, 0)), port_(port_of(fd_)) {
    thread_ = std::thread([this] {
        char buf[2048];
        while (!quit_) {
            pollfd p{fd_, POLLIN, 0};
            // The 100 ms limit is what lets the thread see quit_ when no datagram comes.
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) counts.count(buf, static_cast<std::size_t>(n));
        }
    });
}

// Join before close, as the thread uses the descriptor until it ends.
UdpReceiver::~UdpReceiver() {
    quit_ = true;
    thread_.join();
    ::close(fd_);
}

// The port is picked once and bound anew for each up phase, so the target in the application's
// configuration stays right through all the drops.
FlappingTcpReceiver::FlappingTcpReceiver(double period_s) : port_(free_port(SOCK_STREAM)), period_s_(period_s) {
    thread_ = std::thread([this] { run(); });
}

FlappingTcpReceiver::~FlappingTcpReceiver() {
    quit_ = true;
    thread_.join();
}

// Alternates between the two phases on one thread. clients[i] and pending[i] belong together, the
// second holding bytes of a message not yet complete, and both start empty in each up phase.
void FlappingTcpReceiver::run() {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period_s_));
    while (!quit_) {
        // Up: accept and read size-prefixed messages.
        const int lfd = bound_socket(SOCK_STREAM, port_);
        // A failed bind or listen is tried again after 100 ms and does not count as a down phase.
        if (lfd < 0 || ::listen(lfd, 8) != 0) {
            if (lfd >= 0) ::close(lfd);
            std::this_thread::sleep_for(100ms);
            continue;
        }
        std::vector<int> clients;
        std::vector<std::string> pending;
        const auto until = Clock::now() + period;
        while (!quit_ && Clock::now() < until) {
            // Rebuilt on every pass: the listener is entry 0 and clients[i] is entry i + 1.
            std::vector<pollfd> ps{{lfd, POLLIN, 0}};
            for (int c : clients) ps.push_back({c, POLLIN, 0});
            if (::poll(ps.data(), ps.size(), 50) <= 0) continue;
            if (ps[0].revents & POLLIN) {
                const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    // A new client has no entry in `ps` yet, so it is first read on the next pass.
                    clients.push_back(c);
                    pending.emplace_back();
                    ++connections;
                }
            }
            for (std::size_t i = 1; i < ps.size(); ++i) {
                if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                const ssize_t n = ::recv(ps[i].fd, buf, sizeof buf, 0);
                std::string& acc = pending[i - 1];
                if (n <= 0) {
                    ::close(ps[i].fd);
                    // Only marked here, since erasing now would shift the indices that the rest of
                    // `ps` relies on.
                    clients[i - 1] = -1;
                    continue;
                }
                acc.append(buf, static_cast<std::size_t>(n));
                // One read may hold several messages or part of one, so whole ones are taken off
                // the front until too little is left.
                while (acc.size() >= 4) {
                    // The length is big-endian: bytes 0, 0, 0, 16 mean that 16 bytes of message
                    // follow. The uint8_t casts keep bytes above 127 from being sign-extended.
                    const uint32_t len = (uint32_t(uint8_t(acc[0])) << 24) | (uint32_t(uint8_t(acc[1])) << 16) |
                                         (uint32_t(uint8_t(acc[2])) << 8) | uint32_t(uint8_t(acc[3]));
                    if (acc.size() < 4 + len) break;
                    counts.count(acc.data() + 4, len);
                    acc.erase(0, 4 + len);
                }
            }
            // Goes backwards so that an erase does not move entries still to be visited.
            for (std::size_t i = clients.size(); i-- > 0;)
                if (clients[i] < 0) {
                    clients.erase(clients.begin() + static_cast<long>(i));
                    pending.erase(pending.begin() + static_cast<long>(i));
                }
        }
        // Down: every connection dropped, nothing listening.
        for (int c : clients) ::close(c);
        ::close(lfd);
        ++downs;
        const auto back = Clock::now() + period;
        while (!quit_ && Clock::now() < back) std::this_thread::sleep_for(50ms);
    }
}

// Each thread keeps one stream open and counts the "data: " markers in it, without parsing HTTP or
// the events.
StreamClients::StreamClients(int port, int n) {
    for (int i = 0; i < n; ++i)
        threads_.emplace_back([this, port] {
            while (!quit_) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a = loopback(port);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    const std::string req = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
                    std::string tail;
                    char buf[8192];
                    while (!quit_) {
                        pollfd p{fd, POLLIN, 0};
                        if (::poll(&p, 1, 200) <= 0) continue;
                        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
                        // Closed or failed: leave the read loop to reconnect.
                        if (got <= 0) break;
                        tail.append(buf, static_cast<std::size_t>(got));
                        // `tail` joins the reads, so a marker split as "dat" and "a: " is still
                        // found, and erasing through its end keeps it from being counted twice.
                        for (std::size_t at; (at = tail.find("data: ")) != std::string::npos;) {
                            ++events;
                            tail.erase(0, at + 6);
                        }
                        // Enough is kept for a marker cut off at the end, and the buffer does not
                        // grow over a long run.
                        if (tail.size() > 6) tail.erase(0, tail.size() - 6);
                    }
                }
                ::close(fd);
                // Failed connects count as reconnects too; the pause keeps a dead server from
                // being hammered.
                if (!quit_) {
                    ++reconnects;
                    std::this_thread::sleep_for(500ms);
                }
            }
        });
}

StreamClients::~StreamClients() {
    quit_ = true;
    for (auto& t : threads_) t.join();
}

// The thread owns the list of files. An empty list ends it at once instead of spinning.
MusicLoop::MusicLoop(std::vector<std::filesystem::path> files) {
    thread_ = std::thread([this, files = std::move(files)] {
        while (!quit_ && !files.empty()) {
            for (const auto& f : files) {
                if (quit_) break;
                std::string path = f.string();
                char* argv[] = {const_cast<char*>("paplay"), const_cast<char*>("-d"), const_cast<char*>("rig_in"),
                                path.data(), nullptr};
                pid_t pid = -1;
                // The pause keeps a missing paplay from turning this into a busy loop.
                if (posix_spawnp(&pid, "paplay", nullptr, nullptr, argv, environ) != 0) {
                    std::this_thread::sleep_for(1s);
                    continue;
                }
                // Published for the destructor while this thread blocks in waitpid, and reset to
                // -1 once the player has been reaped.
                pid_ = pid;
                int st = 0;
                ::waitpid(pid, &st, 0);
                pid_ = -1;
                // Counts players that ended, whatever their exit status.
                ++played;
            }
        }
    });
}

MusicLoop::~MusicLoop() {
    quit_ = true;
    // Ending the current clip makes waitpid return, so the join does not last until the music is
    // over.
    if (const int pid = pid_; pid > 0) ::kill(pid, SIGTERM);
    thread_.join();
}

}  // namespace ritmora::soak
