/*
 * Gives the OSC tests loopback receivers and a decoder for checking what a sender puts on the
 * wire. UdpPeer reads datagrams on the caller's thread, while TcpPeer runs a poll loop on its own
 * thread that accepts clients, cuts their streams into size-prefixed frames and passes each to
 * decode_osc. Tests read the results under mu_ and wait on cv_ for the loop to report progress. To
 * stop the loop or drop clients, a caller changes state under mu_ and then writes to the wake
 * pipe, so client sockets are handled by the loop's thread alone. HookLog collects sender
 * callbacks under its own lock.
 */
#include "osc_peers.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ritmora::test {

namespace {

// Also sizes the UDP receive buffer, where it exceeds the largest IPv4 datagram payload, so
// nothing is cut short.
constexpr std::size_t MAX_FRAME = 65536;

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Reads back the port the kernel picked when the socket was bound to port 0.
int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) throw std::runtime_error("getsockname");
    return ntohs(a.sin_port);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const OscMsg& m) {
    os << m.path << ' ' << m.types << ' ';
    if (m.types == "i") return os << m.i;
    char buf[32];
    // Nine significant digits tell any two floats apart, so a failed comparison never prints two
    // equal-looking values.
    std::snprintf(buf, sizeof(buf), "%.9g", static_cast<double>(m.f));
    return os << buf;
}

std::optional<OscMsg> decode_osc(const void* data, std::size_t size) {
    // liblo takes a non-const pointer, so it works on a copy and the caller's bytes stay
    // untouched.
    std::vector<char> copy(static_cast<const char*>(data), static_cast<const char*>(data) + size);
    int result = 0;
    lo_message m = lo_message_deserialise(copy.data(), copy.size(), &result);
    if (!m) return std::nullopt;
    std::optional<OscMsg> out;
    const char* path = lo_get_path(copy.data(), static_cast<ssize_t>(copy.size()));
    const char* types = lo_message_get_types(m);
    // Accepts exactly one argument, of type i or f; anything else leaves the result empty, just as
    // malformed bytes do.
    if (path && types && lo_message_get_argc(m) == 1) {
        lo_arg** argv = lo_message_get_argv(m);
        if (types[0] == 'i') out = OscMsg::of_int(path, argv[0]->i);
        if (types[0] == 'f') out = OscMsg::of_float(path, argv[0]->f);
    }
    lo_message_free(m);
    return out;
}

// The socket is closed before returning, so nothing holds the port and the caller can leave it
// unanswered or give it to another process to bind.
int unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("bind");
    int port = bound_port(fd);
    close(fd);
    return port;
}

UdpPeer::UdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) throw std::runtime_error("udp bind");
    port_ = bound_port(fd_);
}

UdpPeer::~UdpPeer() { close(fd_); }

// The quiet time starts afresh after each datagram, so this returns once nothing has arrived for
// quiet_ms, not after a fixed total.
std::vector<OscMsg> UdpPeer::receive_all(int quiet_ms) {
    std::vector<OscMsg> out;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, quiet_ms) <= 0) return out;
        char buf[MAX_FRAME];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) return out;
        auto m = decode_osc(buf, static_cast<std::size_t>(n));
        // A placeholder keeps the count equal to the number of datagrams and makes a bad one
        // visible in comparisons.
        out.push_back(m ? *m : OscMsg{"<undecodable>", "", 0, 0.0f});
    }
}

TcpPeer::TcpPeer(int port, bool reading) : reading_(reading) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a test bind the same port again while connections of an earlier listener linger in
    // TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = loopback(port);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(listen_fd_, 16) != 0)
        throw std::runtime_error("tcp listen on " + std::to_string(port));
    port_ = bound_port(listen_fd_);
    if (pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Started last, because run() uses the listening socket and the pipe straight away.
    thread_ = std::thread([this] { run(); });
}

// The thread must be joined before the descriptors close, since the loop may still be polling
// them.
TcpPeer::~TcpPeer() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    wake();
    thread_.join();
    close(listen_fd_);
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
}

void TcpPeer::wake() {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(wake_pipe_[1], &c, 1);
}

void TcpPeer::run() {
    struct Client {
        int fd;
        std::vector<unsigned char> buf;
    };
    std::vector<Client> clients;
    auto close_all = [&] {
        for (auto& c : clients) close(c.fd);
        clients.clear();
    };
    for (;;) {
        // The order fixes the indices used below: 0 is the wake pipe, 1 the listener, and client k
        // is at k + 2. When reading_ is false a client asks for no events, so its data stays
        // unread and the sender's buffers can fill, yet a hang-up or error is still reported.
        std::vector<pollfd> fds{{wake_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (auto& c : clients) fds.push_back({c.fd, static_cast<short>(reading_ ? POLLIN : 0), 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            char sink[64];
            [[maybe_unused]] ssize_t n = read(wake_pipe_[0], sink, sizeof(sink));
            std::lock_guard<std::mutex> g(mu_);
            if (stop_) break;
            if (drop_requests_ > drops_done_) {
                close_all();
                open_ = 0;
                // Takes over the latest request number, so one pass answers every request made so
                // far.
                drops_done_ = drop_requests_;
                cv_.notify_all();
            }
            continue;  // the client list may have changed
        }
        // Counted before accepting: with two clients fds has four entries, and a third accepted
        // now would wrongly be looked up at fds[4].
        const std::size_t polled = clients.size();
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                clients.push_back({fd, {}});
                std::lock_guard<std::mutex> g(mu_);
                ++accepted_;
                ++open_;
                cv_.notify_all();
            }
        }
        for (std::size_t k = 0; k < polled; ++k) {
            if (!(fds[k + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Client& c = clients[k];
            unsigned char buf[4096];
            ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
            std::lock_guard<std::mutex> g(mu_);
            if (n <= 0) {
                close(c.fd);
                // Only marked here and erased after the loop, so the remaining clients keep the
                // indices that match fds.
                c.fd = -1;
                --open_;
                cv_.notify_all();
                continue;
            }
            c.buf.insert(c.buf.end(), buf, buf + n);
            // A read may hold part of a frame or several. Size bytes 0 0 0 16 mean a 16-byte
            // message, so 20 bytes must be buffered before it is decoded and removed.
            while (c.buf.size() >= 4) {
                std::size_t size = (std::size_t{c.buf[0]} << 24) | (std::size_t{c.buf[1]} << 16) |
                                   (std::size_t{c.buf[2]} << 8) | c.buf[3];
                if (size == 0 || size > MAX_FRAME) {
                    framing_ok_ = false;
                    // After an impossible size the next frame boundary is unknown, so the buffered
                    // bytes are discarded; framing_ok_ stays false from then on.
                    c.buf.clear();
                    break;
                }
                if (c.buf.size() < 4 + size) break;
                auto m = decode_osc(c.buf.data() + 4, size);
                if (m)
                    msgs_.push_back(*m);
                else
                    framing_ok_ = false;
                c.buf.erase(c.buf.begin(), c.buf.begin() + static_cast<long>(4 + size));
            }
            cv_.notify_all();
        }
        std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    }
    close_all();
}

// On a timeout this returns what has arrived, so the caller must check the count; it may also
// return more than n.
std::vector<OscMsg> TcpPeer::wait_for(std::size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return msgs_.size() >= n; });
    return msgs_;
}

std::vector<OscMsg> TcpPeer::messages() {
    std::lock_guard<std::mutex> g(mu_);
    return msgs_;
}

int TcpPeer::accepted() {
    std::lock_guard<std::mutex> g(mu_);
    return accepted_;
}

int TcpPeer::open_connections() {
    std::lock_guard<std::mutex> g(mu_);
    return open_;
}

// Also true at once when no client has ever connected.
bool TcpPeer::wait_all_closed(int timeout_ms) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return open_ == 0; });
}

bool TcpPeer::framing_ok() {
    std::lock_guard<std::mutex> g(mu_);
    return framing_ok_;
}

void TcpPeer::drop_connections() {
    std::unique_lock<std::mutex> g(mu_);
    const int want = ++drop_requests_;
    // The loop takes mu_ after waking, so the lock is released first. The wait below has no
    // timeout and returns once the clients are closed.
    g.unlock();
    wake();
    g.lock();
    // If two callers want 1 and 2 and one pass sets drops_done_ to 2, both are satisfied.
    cv_.wait(g, [&] { return drops_done_ >= want; });
}

void HookLog::on_send(const std::string& label) {
    std::lock_guard<std::mutex> g(mu_);
    sends_.push_back(label);
}

void HookLog::on_status(const std::string& label, bool connected) {
    std::lock_guard<std::mutex> g(mu_);
    statuses_.emplace_back(label, connected);
    // Wakes wait_statuses(); on_send() has no such call because nothing waits on the sends.
    cv_.notify_all();
}

std::vector<std::string> HookLog::sends() {
    std::lock_guard<std::mutex> g(mu_);
    return sends_;
}

std::vector<std::pair<std::string, bool>> HookLog::statuses() {
    std::lock_guard<std::mutex> g(mu_);
    return statuses_;
}

bool HookLog::wait_statuses(std::size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return statuses_.size() >= n; });
}

}  // namespace ritmora::test
