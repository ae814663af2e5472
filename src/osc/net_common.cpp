// The parts of the socket layer that are the same on every system: address resolution, the
// waiting TCP connect over the resolved addresses, and the socket's move. Only the headers differ.
#include <cstring>

#include "osc/net.h"
#include "osc/net_detail.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace ritmora::net {

namespace detail {

namespace {

// Spelled out as ASCII ranges, so the answer does not depend on the locale.
bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Dot-separated labels of letters, digits, '-' and '_', and a last label that is not all digits
// (that would be a mistyped IPv4 address).
bool is_host_name(const std::string& host) {
    std::string h = host;
    // One trailing dot marks a fully qualified name and is allowed; a lone "." becomes empty and
    // is refused next.
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (h.empty() || h.size() > 253) return false;
    std::size_t start = 0;
    bool last_all_digits = false;
    // The <= lets a name that still ends in a dot, such as "a.." after the pop, reach an empty
    // last label and be refused.
    while (start <= h.size()) {
        std::size_t end = h.find('.', start);
        if (end == std::string::npos) end = h.size();
        std::size_t len = end - start;
        // Must come before the '-' test, which reads the label's first and last characters.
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

const sockaddr* as_sockaddr(const Endpoint& e) { return reinterpret_cast<const sockaddr*>(e.addr); }
int family_of(const Endpoint& e) { return as_sockaddr(e)->sa_family; }

}  // namespace detail

namespace {

// These two checks let a system address be copied into Endpoint::addr and read back in place
// through as_sockaddr.
static_assert(sizeof(sockaddr_storage) <= sizeof(Endpoint::addr));
static_assert(alignof(sockaddr_storage) <= 8);

std::vector<Endpoint> lookup(const std::string& host, int port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;  // one entry per address; the stream side reuses them
    // The port is already a number, so no service name lookup is wanted.
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return {};
    // Two lists put IPv4 first while keeping the resolver's order within each family.
    std::vector<Endpoint> v4, v6;
    for (addrinfo* a = res; a; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(Endpoint::addr)) continue;
        Endpoint e;
        std::memcpy(e.addr, a->ai_addr, a->ai_addrlen);
        e.len = static_cast<unsigned>(a->ai_addrlen);
        (a->ai_family == AF_INET ? v4 : v6).push_back(e);
    }
    freeaddrinfo(res);
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

}  // namespace

std::vector<Endpoint> resolve(const std::string& host, int port) {
    // An embedded NUL would cut c_str() short, so the system calls would see a different host from
    // the one checked here.
    if (port < 1 || port > 65535 || host.empty() || host.find('\0') != std::string::npos) return {};
#ifdef _WIN32
    if (!detail::winsock_ready()) return {};
#endif
    in_addr a4{};
    // A literal IPv4 address is built by hand and never reaches getaddrinfo.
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
    // A colon cannot occur in a host name, and AI_NUMERICHOST makes a malformed address fail
    // without a name lookup.
    if (host.find(':') != std::string::npos) return lookup(host, port, AI_NUMERICHOST);  // IPv6
    if (!detail::is_host_name(host)) return {};
    return lookup(host, port, 0);
}

namespace {

// One connect to `to`, waiting until `deadline`.
Socket connect_one(const Endpoint& to, detail::SteadyClock::time_point deadline) {
    ConnectStep step = ConnectStep::failed;
    Socket s = begin_connect(to, step);
    while (step == ConnectStep::pending) {
        // Returning here destroys s, which closes the unfinished attempt.
        if (!detail::wait_writable(s, detail::ms_left(deadline))) return {};  // time limit reached
        // May still say pending, for instance after an interrupted poll, hence the loop.
        step = connect_step(s);
    }
    return step == ConnectStep::connected ? std::move(s) : Socket();
}

}  // namespace

Socket connect_tcp(const std::string& host, int port, double timeout_s) {
    std::vector<Endpoint> targets = resolve(host, port);
    // Taken after resolve() returns, so a slow name lookup does not use up the connection's time.
    auto deadline = detail::deadline_after(timeout_s);
    for (const Endpoint& e : targets) {
        // The limit is shared: an address that never answers can use all of it, and those after it
        // are then not tried.
        if (detail::ms_left(deadline) <= 0) break;
        Socket s = connect_one(e, deadline);
        if (s.valid()) return s;
    }
    return {};
}

// Closes the descriptor held so far, then leaves the source at -1 so that only one object closes
// the new one. The self-move test keeps a socket from closing itself.
Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

}  // namespace ritmora::net
