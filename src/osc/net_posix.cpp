#ifndef _WIN32

#include "osc/net.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace ritmora::net {

namespace {

constexpr int MAX_CHUNKS = 8;
constexpr int MAX_DRAIN_READS = 16;  // reads per peer_closed call, so a chatty peer cannot hold us

using SteadyClock = std::chrono::steady_clock;

static_assert(sizeof(sockaddr_storage) <= sizeof(Endpoint::addr));
static_assert(alignof(sockaddr_storage) <= 8);

const sockaddr* as_sockaddr(const Endpoint& e) { return reinterpret_cast<const sockaddr*>(e.addr); }
int family_of(const Endpoint& e) { return as_sockaddr(e)->sa_family; }

int ms_left(SteadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

SteadyClock::time_point deadline_after(double secs) {
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                    std::chrono::duration<double>(secs));
}

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// A host name the resolver may be asked about: dot-separated labels of letters, digits, '-' and
// '_', and a last label that is not all digits (that would be a mistyped IPv4 address).
bool is_host_name(const std::string& host) {
    std::string h = host;
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (h.empty() || h.size() > 253) return false;
    std::size_t start = 0;
    bool last_all_digits = false;
    while (start <= h.size()) {
        std::size_t end = h.find('.', start);
        if (end == std::string::npos) end = h.size();
        std::size_t len = end - start;
        if (len == 0 || len > 63) return false;
        if (h[start] == '-' || h[end - 1] == '-') return false;
        last_all_digits = true;
        for (std::size_t i = start; i < end; ++i) {
            if (!is_label_char(h[i])) return false;
            if (h[i] < '0' || h[i] > '9') last_all_digits = false;
        }
        start = end + 1;
    }
    return !last_all_digits;
}

std::vector<Endpoint> lookup(const std::string& host, int port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address; the stream side reuses them
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return {};
    std::vector<Endpoint> v4, v6;
    for (addrinfo* a = res; a; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(Endpoint::addr))
            continue;
        Endpoint e;
        std::memcpy(e.addr, a->ai_addr, a->ai_addrlen);
        e.len = static_cast<unsigned>(a->ai_addrlen);
        (a->ai_family == AF_INET ? v4 : v6).push_back(e);
    }
    freeaddrinfo(res);
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

// Fills an iovec array from chunks, skipping the first `skip` bytes. Returns the count used.
int fill_iov(iovec* iov, const Chunk* chunks, int count, std::size_t skip) {
    int n = 0;
    for (int i = 0; i < count && n < MAX_CHUNKS; ++i) {
        if (skip >= chunks[i].size) {
            skip -= chunks[i].size;
            continue;
        }
        iov[n].iov_base = const_cast<char*>(static_cast<const char*>(chunks[i].data) + skip);
        iov[n].iov_len = chunks[i].size - skip;
        skip = 0;
        ++n;
    }
    return n;
}

std::size_t total_size(const Chunk* chunks, int count) {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += chunks[i].size;
    return total;
}

void set_nodelay(const Socket& s) {
    int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

std::vector<Endpoint> resolve(const std::string& host, int port) {
    if (port < 1 || port > 65535 || host.empty() || host.find('\0') != std::string::npos) return {};
    in_addr a4{};
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        sin.sin_addr = a4;
        Endpoint e;
        std::memcpy(e.addr, &sin, sizeof(sin));
        e.len = sizeof(sin);
        return {e};
    }
    if (host.find(':') != std::string::npos) return lookup(host, port, AI_NUMERICHOST);  // IPv6
    if (!is_host_name(host)) return {};
    return lookup(host, port, 0);
}

Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void Socket::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Socket open_udp(const Endpoint& to) {
    Socket s(::socket(family_of(to), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.valid() && family_of(to) == AF_INET) {
        int one = 1;
        ::setsockopt(s.fd(), SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    }
    return s;
}

bool send_datagram(const Socket& s, const Endpoint& to, const Chunk* chunks, int count) noexcept {
    if (!s.valid()) return false;
    iovec iov[MAX_CHUNKS];
    msghdr msg{};
    msg.msg_name = const_cast<unsigned char*>(to.addr);
    msg.msg_namelen = static_cast<socklen_t>(to.len);
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(fill_iov(iov, chunks, count, 0));
    std::size_t total = total_size(chunks, count);
    for (;;) {
        ssize_t r = ::sendmsg(s.fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        return r >= 0 && static_cast<std::size_t>(r) == total;
    }
}

Socket begin_connect(const Endpoint& to, ConnectStep& step) noexcept {
    step = ConnectStep::failed;
    Socket s(::socket(family_of(to), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.valid()) return {};
    if (::connect(s.fd(), as_sockaddr(to), static_cast<socklen_t>(to.len)) == 0) {
        set_nodelay(s);
        step = ConnectStep::connected;
        return s;
    }
    if (errno != EINPROGRESS) return {};
    step = ConnectStep::pending;
    return s;
}

ConnectStep connect_step(const Socket& s) noexcept {
    if (!s.valid()) return ConnectStep::failed;
    pollfd p{s.fd(), POLLOUT, 0};
    int r = ::poll(&p, 1, 0);
    if (r < 0) return errno == EINTR ? ConnectStep::pending : ConnectStep::failed;
    if (r == 0) return ConnectStep::pending;
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return ConnectStep::failed;
    set_nodelay(s);
    return ConnectStep::connected;
}

namespace {
// One connect to `to`, waiting until `deadline`.
Socket connect_one(const Endpoint& to, SteadyClock::time_point deadline) {
    ConnectStep step = ConnectStep::failed;
    Socket s = begin_connect(to, step);
    while (step == ConnectStep::pending) {
        pollfd p{s.fd(), POLLOUT, 0};
        int r = ::poll(&p, 1, ms_left(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return {};  // time limit reached, or poll failed
        step = connect_step(s);
    }
    return step == ConnectStep::connected ? std::move(s) : Socket();
}
}  // namespace

Socket connect_tcp(const std::string& host, int port, double timeout_s) {
    std::vector<Endpoint> targets = resolve(host, port);
    auto deadline = deadline_after(timeout_s);
    for (const Endpoint& e : targets) {
        if (ms_left(deadline) <= 0) break;
        Socket s = connect_one(e, deadline);
        if (s.valid()) return s;
    }
    return {};
}

WriteResult write_stream(const Socket& s, const Chunk* chunks, int count, bool may_wait) noexcept {
    if (!s.valid()) return WriteResult::failed;
    const std::size_t total = total_size(chunks, count);
    std::size_t written = 0;
    auto deadline = deadline_after(TCP_SEND_TIMEOUT_SECS);
    while (written < total) {
        iovec iov[MAX_CHUNKS];
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(fill_iov(iov, chunks, count, written));
        ssize_t r = ::sendmsg(s.fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            written += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!may_wait) return written == 0 ? WriteResult::would_block : WriteResult::failed;
            pollfd p{s.fd(), POLLOUT, 0};
            int pr = ::poll(&p, 1, ms_left(deadline));
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return WriteResult::failed;
            continue;
        }
        return WriteResult::failed;
    }
    return WriteResult::ok;
}

long write_some(const Socket& s, const Chunk* chunks, int count) noexcept {
    if (!s.valid()) return -1;
    iovec iov[MAX_CHUNKS];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(fill_iov(iov, chunks, count, 0));
    for (;;) {
        ssize_t r = ::sendmsg(s.fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

bool peer_closed(const Socket& s) noexcept {
    if (!s.valid()) return true;
    pollfd p{s.fd(), POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, 0);
    if (r < 0) return errno != EINTR;
    if (r == 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
    char sink[512];
    for (int i = 0; i < MAX_DRAIN_READS; ++i) {
        ssize_t n = ::recv(s.fd(), sink, sizeof(sink), MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return false;
}

}  // namespace ritmora::net

#endif  // _WIN32
