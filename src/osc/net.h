#pragma once
// Small socket layer under the OSC sender: address resolution, datagram and stream writes that
// never raise SIGPIPE, a TCP connect with a time limit.
// Thread contract: every function is safe on any thread; send_datagram, peer_closed,
// begin_connect, connect_step, write_some and write_stream with may_wait=false never block.

#include <cstddef>
#include <string>
#include <vector>

namespace ritmora::net {

// Time limit of one TCP connection attempt, name lookup excluded, in seconds.
inline constexpr double TCP_CONNECT_TIMEOUT_SECS = 3.0;
// Longest a waiting stream write may block on a full send buffer before it counts as failed, s.
inline constexpr double TCP_SEND_TIMEOUT_SECS = 0.5;

// A resolved socket address, kept opaque so this header needs no system socket header.
struct Endpoint {
    alignas(8) unsigned char addr[128]{};  // a sockaddr_storage
    unsigned len = 0;
};

// Literal IPv4 (strict dotted quad) and IPv6 addresses are taken as they are. Anything else must
// be a well-formed host name and goes to the system resolver, which may block for its own
// timeout; malformed text ("300.1.2.3", "a b", "") yields nothing without any lookup.
// IPv4 results come first.
std::vector<Endpoint> resolve(const std::string& host, int port);

// A move-only owned socket descriptor.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { close(); }
    Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() noexcept;

private:
    int fd_ = -1;
};

struct Chunk {
    const void* data;
    std::size_t size;
};

// A non-blocking datagram socket for the family of `to`; broadcast allowed on IPv4.
Socket open_udp(const Endpoint& to);
// One datagram made of the chunks; true when it was handed to the network whole.
bool send_datagram(const Socket& s, const Endpoint& to, const Chunk* chunks, int count) noexcept;

// Connects to host:port within `timeout_s` (each resolved address in turn, one overall limit).
// The connected socket is non-blocking, with TCP_NODELAY. Invalid on failure.
Socket connect_tcp(const std::string& host, int port, double timeout_s = TCP_CONNECT_TIMEOUT_SECS);

// The steps of a connection attempt for a caller that runs its own loop and must never wait:
// begin_connect starts a non-blocking connect to `to` (step: pending, or already connected or
// failed); connect_step looks at a pending attempt without waiting. A connected socket is
// non-blocking, with TCP_NODELAY.
enum class ConnectStep { pending, connected, failed };
Socket begin_connect(const Endpoint& to, ConnectStep& step) noexcept;
ConnectStep connect_step(const Socket& s) noexcept;

enum class WriteResult { ok, would_block, failed };
// Writes the chunks to a stream socket as one unit. With may_wait it waits up to
// TCP_SEND_TIMEOUT_SECS for room; without, it returns would_block when nothing could be written
// and failed when only part of it went out (the stream is then out of step).
WriteResult write_stream(const Socket& s, const Chunk* chunks, int count, bool may_wait) noexcept;

// Writes as much of the chunks to a stream socket as it takes now, without waiting: the number
// of bytes written (0 when it takes nothing), or -1 when the connection failed.
long write_some(const Socket& s, const Chunk* chunks, int count) noexcept;

// True when the peer has closed or reset the connection. Drains and discards anything it sent.
bool peer_closed(const Socket& s) noexcept;

}  // namespace ritmora::net
