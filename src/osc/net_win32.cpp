// The socket layer on Windows (Winsock 2). Same behaviour as net_posix.cpp: non-blocking
// sockets, waits bounded by select(), no inheritance into child processes.
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "osc/net.h"
#include "osc/net_detail.h"

namespace ritmora::net {

using namespace detail;

namespace detail {

// The static's initialiser runs once even when several threads arrive together, and a failed start
// is remembered: later calls return false without trying again.
bool winsock_ready() noexcept {
    // Started on first use and left running until the process ends.
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

}  // namespace detail

namespace {

SOCKET handle(const Socket& s) { return static_cast<SOCKET>(s.fd()); }

// Socket handles are small kernel handles; one that does not fit the int of Socket is refused.
Socket adopt(SOCKET h) {
    // An empty Socket stands for failure, so callers need only test valid().
    if (h == INVALID_SOCKET) return {};
    // The check comes before the narrowing cast: a larger value would turn into another number,
    // and the handle could no longer be closed through Socket. It is closed here because no Socket
    // owns it yet.
    if (h > static_cast<SOCKET>(INT_MAX)) {
        ::closesocket(h);
        return {};
    }
    return Socket(static_cast<int>(h));
}

// A non-blocking, non-inheritable socket.
Socket open_socket(int family, int type) {
    if (!detail::winsock_ready()) return {};
    // No inheritance is asked for at creation, so there is no moment in which a child process
    // could receive the handle.
    Socket s = adopt(::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    u_long on = 1;
    // A socket that would still block is given up; returning {} lets s close its handle on the way
    // out.
    if (s.valid() && ::ioctlsocket(handle(s), FIONBIO, &on) != 0) return {};
    return s;
}

// Returns how many entries of bufs are in use, for the Winsock call. bufs must have room for count
// entries; the callers here pass arrays of MAX_CHUNKS. write_stream passes the bytes already
// written as skip, the other callers 0.
int fill_bufs(WSABUF* bufs, const Chunk* chunks, int count, std::size_t skip) {
    return detail::for_each_piece(chunks, count, skip, [bufs](int i, const char* data, std::size_t size) {
        bufs[i].buf = const_cast<char*>(data);
        bufs[i].len = static_cast<ULONG>(size);
    });
}

enum class Wait { ready, timeout, failed };

// Waits until the socket can be written (or, with `read`, read) or has failed, up to ms.
Wait wait_for(SOCKET h, bool read, int ms) {
    fd_set rw, ex;
    FD_ZERO(&rw);
    FD_ZERO(&ex);
    FD_SET(h, &rw);
    FD_SET(h, &ex);
    // Whole seconds and the rest in microseconds: 1500 ms gives 1 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // Winsock ignores the first argument of select(). The exception set is watched in both modes,
    // so a failure ends the wait early.
    int r = ::select(0, read ? &rw : nullptr, read ? nullptr : &rw, &ex, &tv);
    // The exception set is checked before readiness, so a socket in both sets counts as failed.
    if (r < 0 || FD_ISSET(h, &ex)) return Wait::failed;
    return r == 0 ? Wait::timeout : Wait::ready;
}

void set_nodelay(const Socket& s) {
    BOOL one = TRUE;
    ::setsockopt(handle(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

}  // namespace

void Socket::close() noexcept {
    if (fd_ >= 0) {
        ::closesocket(static_cast<SOCKET>(fd_));
        // The mark makes a second close() do nothing; otherwise it could close a handle number
        // that the system has since given to another socket.
        fd_ = -1;
    }
}

Socket open_udp(const Endpoint& to) {
    Socket s = open_socket(family_of(to), SOCK_DGRAM);
    // Broadcasting needs this option before a send to a broadcast address. IPv6 has no broadcast.
    if (s.valid() && family_of(to) == AF_INET) {
        BOOL one = TRUE;
        ::setsockopt(handle(s), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&one), sizeof(one));
    }
    return s;
}

bool send_datagram(const Socket& s, const Endpoint& to, const Chunk* chunks, int count) noexcept {
    if (!s.valid()) return false;
    WSABUF bufs[MAX_CHUNKS];
    const DWORD n = static_cast<DWORD>(fill_bufs(bufs, chunks, count, 0));
    DWORD sent = 0;
    // The buffers are gathered into one datagram, so the receiver sees a single message however
    // many chunks it came in.
    if (::WSASendTo(handle(s), bufs, n, &sent, 0, as_sockaddr(to), static_cast<int>(to.len), nullptr, nullptr) != 0)
        return false;
    return sent == total_size(chunks, count);
}

// A refused connection shows in the exception set of select().
Socket begin_connect(const Endpoint& to, ConnectStep& step) noexcept {
    // Set first, so the early returns below report a failure without further work.
    step = ConnectStep::failed;
    Socket s = open_socket(family_of(to), SOCK_STREAM);
    if (!s.valid()) return {};
    if (::connect(handle(s), as_sockaddr(to), static_cast<int>(to.len)) == 0) {
        set_nodelay(s);
        step = ConnectStep::connected;
        return s;
    }
    // On a non-blocking socket this error means that the connect is under way; another one is
    // final.
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return {};
    step = ConnectStep::pending;
    return s;
}

ConnectStep connect_step(const Socket& s) noexcept {
    if (!s.valid()) return ConnectStep::failed;
    // A zero timeout makes this a poll that returns at once.
    const Wait w = wait_for(handle(s), false, 0);
    if (w == Wait::timeout) return ConnectStep::pending;
    int err = 0;
    int len = sizeof(err);
    // Being writable does not prove the connection: SO_ERROR holds the outcome, and only 0 means
    // connected.
    if (w == Wait::failed || ::getsockopt(handle(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 ||
        err != 0)
        return ConnectStep::failed;
    set_nodelay(s);
    return ConnectStep::connected;
}

bool detail::wait_writable(const Socket& s, int ms) noexcept {
    // A failed socket also ends the wait with true, so true alone does not promise that a write
    // will succeed.
    return s.valid() && wait_for(handle(s), false, ms) != Wait::timeout;
}

WriteResult write_stream(const Socket& s, const Chunk* chunks, int count, bool may_wait) noexcept {
    if (!s.valid()) return WriteResult::failed;
    const std::size_t total = total_size(chunks, count);
    std::size_t written = 0;
    // Set once before the loop, so the limit covers the whole message and not each wait.
    auto deadline = deadline_after(TCP_SEND_TIMEOUT_SECS);
    while (written < total) {
        WSABUF bufs[MAX_CHUNKS];
        const DWORD n = static_cast<DWORD>(fill_bufs(bufs, chunks, count, written));
        DWORD sent = 0;
        if (::WSASend(handle(s), bufs, n, &sent, 0, nullptr, nullptr) == 0) {
            // Without this check a send that takes nothing would loop for ever, since written
            // would not grow.
            if (sent == 0) return WriteResult::failed;
            written += sent;
            continue;
        }
        const int err = ::WSAGetLastError();
        if (err == WSAEINTR) continue;
        if (err != WSAEWOULDBLOCK) return WriteResult::failed;
        // would_block promises that nothing went out. After a partial write the result is failed,
        // because the receiver already holds the start of a message.
        if (!may_wait) return written == 0 ? WriteResult::would_block : WriteResult::failed;
        if (wait_for(handle(s), false, ms_left(deadline)) != Wait::ready) return WriteResult::failed;
    }
    return WriteResult::ok;
}

// Makes one attempt and never waits: returns the bytes taken, which may be fewer than offered, 0
// when the stream is full, or -1 on failure.
long write_some(const Socket& s, const Chunk* chunks, int count) noexcept {
    if (!s.valid()) return -1;
    WSABUF bufs[MAX_CHUNKS];
    const DWORD n = static_cast<DWORD>(fill_bufs(bufs, chunks, count, 0));
    for (;;) {
        DWORD sent = 0;
        if (::WSASend(handle(s), bufs, n, &sent, 0, nullptr, nullptr) == 0) return static_cast<long>(sent);
        const int err = ::WSAGetLastError();
        if (err == WSAEINTR) continue;
        return err == WSAEWOULDBLOCK ? 0 : -1;
    }
}

bool peer_closed(const Socket& s) noexcept {
    if (!s.valid()) return true;
    Wait w = wait_for(handle(s), true, 0);
    if (w == Wait::failed) return true;
    if (w == Wait::timeout) return false;
    char sink[512];
    // Incoming bytes are read and thrown away to reach a close that may lie behind them. The bound
    // keeps a peer that sends without pause from holding the caller.
    for (int i = 0; i < MAX_DRAIN_READS; ++i) {
        int n = ::recv(handle(s), sink, sizeof(sink), 0);
        // Zero bytes from a stream means that the peer has ended its side.
        if (n == 0) return true;
        if (n < 0) {
            const int err = ::WSAGetLastError();
            // Having nothing more to read is the normal end of the drain; other errors count as
            // closed.
            return !(err == WSAEWOULDBLOCK || err == WSAEINTR);
        }
    }
    return false;
}

}  // namespace ritmora::net

#endif  // _WIN32
