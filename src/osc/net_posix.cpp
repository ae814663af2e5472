/*
 * Implements the socket layer on POSIX calls, with sockets that are non-blocking from creation.
 * Outgoing chunks are mapped onto an iovec array and handed to sendmsg without being joined first;
 * MSG_NOSIGNAL turns a broken connection into an error code instead of SIGPIPE. A TCP connection
 * starts in begin_connect and, while pending, is followed with connect_step, with wait_writable in
 * between for callers that may block. Waiting happens only in poll, in wait_writable and in
 * write_stream when may_wait is set.
 */
#ifndef _WIN32

#include "osc/net.h"
#include "osc/net_detail.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ritmora::net {

using namespace detail;

namespace {

// Fills an iovec array from chunks, skipping the first `skip` bytes. Returns the count used.
int fill_iov(iovec* iov, const Chunk* chunks, int count, std::size_t skip) {
    // The iovec entries point into the caller's data, which must stay alive until sendmsg returns.
    // iov_base is not const, hence the cast; sending only reads through it.
    return detail::for_each_piece(chunks, count, skip, [iov](int i, const char* data, std::size_t size) {
        iov[i].iov_base = const_cast<char*>(data);
        iov[i].iov_len = size;
    });
}

void set_nodelay(const Socket& s) {
    int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

void Socket::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second close(), such as the destructor's, do nothing, so a descriptor number the
        // system has since reused is not closed.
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
    // Counts every chunk, while fill_iov takes at most MAX_CHUNKS pieces, so a longer list comes
    // back as false.
    std::size_t total = total_size(chunks, count);
    for (;;) {
        ssize_t r = ::sendmsg(s.fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        return r >= 0 && static_cast<std::size_t>(r) == total;
    }
}

Socket begin_connect(const Endpoint& to, ConnectStep& step) noexcept {
    // Set first, so that each early return below reports failure.
    step = ConnectStep::failed;
    Socket s(::socket(family_of(to), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.valid()) return {};
    if (::connect(s.fd(), as_sockaddr(to), static_cast<socklen_t>(to.len)) == 0) {
        set_nodelay(s);
        step = ConnectStep::connected;
        return s;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect: the handshake goes on in the
    // background.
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
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded or, say,
    // was refused.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return ConnectStep::failed;
    set_nodelay(s);
    return ConnectStep::connected;
}

bool detail::wait_writable(const Socket& s, int ms) noexcept {
    for (;;) {
        pollfd p{s.fd(), POLLOUT, 0};
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        // Also true when poll reports an error on the socket, so the caller still has to ask
        // connect_step for the outcome.
        return r > 0;
    }
}

WriteResult write_stream(const Socket& s, const Chunk* chunks, int count, bool may_wait) noexcept {
    if (!s.valid()) return WriteResult::failed;
    const std::size_t total = total_size(chunks, count);
    std::size_t written = 0;
    // One deadline for the whole write, not one per wait.
    auto deadline = deadline_after(TCP_SEND_TIMEOUT_SECS);
    while (written < total) {
        iovec iov[MAX_CHUNKS];
        msghdr msg{};
        msg.msg_iov = iov;
        // Rebuilt each round from the bytes already sent: with chunks of 4 and 100 bytes and 10
        // written, it starts at byte 6 of the second chunk. Pieces beyond MAX_CHUNKS go out in
        // later rounds.
        msg.msg_iovlen = static_cast<std::size_t>(fill_iov(iov, chunks, count, written));
        ssize_t r = ::sendmsg(s.fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            written += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // After a partial write a retry would repeat the beginning in the middle of the
            // stream, so only an untouched stream may report would_block.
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
        // A full send buffer is not an error: 0 tells the caller to offer the same bytes again
        // later.
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

bool peer_closed(const Socket& s) noexcept {
    if (!s.valid()) return true;
    pollfd p{s.fd(), POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, 0);
    // An interrupted poll says nothing about the peer, so the connection counts as open.
    if (r < 0) return errno != EINTR;
    if (r == 0) return false;
    // Checked before reading, so a close is reported even when unread data is still queued.
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
    char sink[512];
    for (int i = 0; i < MAX_DRAIN_READS; ++i) {
        ssize_t n = ::recv(s.fd(), sink, sizeof(sink), MSG_DONTWAIT);
        // A read of 0 bytes is the peer's orderly end of stream.
        if (n == 0) return true;
        if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    // Reached after 16 reads of up to 512 bytes each; what is left waits for the next call.
    return false;
}

}  // namespace ritmora::net

#endif  // _WIN32
