#pragma once
// A small HTTP client on plain sockets for the web tests and the benchmark: requests are sent
// byte for byte as written, so malformed and hostile paths reach the server unchanged.
// Thread contract: each object belongs to one thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace ritmora::test {

class TcpClient {
public:
    TcpClient() = default;
    explicit TcpClient(int port) { connect_to(port); }
    ~TcpClient() { close_now(); }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool connect_to(int port) {
        close_now();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        int yes = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close_now();
            return false;
        }
        return true;
    }
    bool is_open() const { return fd_ >= 0; }
    bool send_all(const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Appends what arrives within `timeout` (at most one read). 0: closed, -1: timeout or error.
    long read_some(std::string& out, std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        return n < 0 ? -1 : static_cast<long>(n);
    }
    // Reads until the peer closes or `timeout` has passed in all.
    std::string read_until_closed(std::chrono::milliseconds timeout) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (read_some(out, left) <= 0) break;
        }
        return out;
    }
    void close_now() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

inline std::string lower_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Decodes a chunked body as it arrives.
class ChunkDecoder {
public:
    // Appends the payload decoded from `in` to `out`; false on a framing error.
    bool feed(const std::string& in, std::string& out) {
        buf_ += in;
        for (;;) {
            if (remaining_ == 0) {
                const auto eol = buf_.find("\r\n");
                if (eol == std::string::npos) return true;
                if (eol == 0) {  // the line end after a chunk
                    buf_.erase(0, 2);
                    continue;
                }
                char* end = nullptr;
                remaining_ = std::strtoul(buf_.c_str(), &end, 16);
                if (end == buf_.c_str()) return false;
                buf_.erase(0, eol + 2);
                if (remaining_ == 0) {
                    done_ = true;
                    return true;
                }
            }
            const std::size_t take = std::min(remaining_, buf_.size());
            out.append(buf_, 0, take);
            buf_.erase(0, take);
            remaining_ -= take;
            if (remaining_ > 0) return true;
        }
    }
    bool done() const { return done_; }

private:
    std::string buf_;
    std::size_t remaining_ = 0;
    bool done_ = false;
};

struct RawResponse {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(lower_ascii(name));
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& name) const { return headers.count(lower_ascii(name)) > 0; }
};

// Splits the status line and headers off `raw`; the rest stays in `raw`. False when incomplete.
inline bool parse_head(std::string& raw, RawResponse& r) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = raw.substr(0, end);
    raw.erase(0, end + 4);
    std::size_t pos = head.find("\r\n");
    const std::string status_line = head.substr(0, pos);
    const auto sp = status_line.find(' ');
    r.status = sp == std::string::npos ? 0 : std::atoi(status_line.c_str() + sp + 1);
    while (pos != std::string::npos) {
        const std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        r.headers.emplace(lower_ascii(line.substr(0, colon)), value);
    }
    return true;
}

// Sends `request` exactly as given and reads the whole answer (the request should close).
inline RawResponse raw_request(int port, const std::string& request,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    RawResponse r;
    TcpClient c(port);
    if (!c.is_open() || !c.send_all(request)) return r;
    std::string raw = c.read_until_closed(timeout);
    if (!parse_head(raw, r)) return r;
    if (lower_ascii(r.header("transfer-encoding")).find("chunked") != std::string::npos) {
        ChunkDecoder d;
        d.feed(raw, r.body);
    } else {
        r.body = raw;
    }
    return r;
}

inline std::string simple_request(const std::string& method, const std::string& target,
                                  const std::string& extra_headers = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers + "\r\n";
}

// Reads an event stream and splits it into its events ("data: ..." without the blank line).
class EventStreamReader {
public:
    // Connects and sends the request; the response head is read by the first poll.
    bool open(int port, const std::string& target = "/api/stream", const std::string& extra_headers = "") {
        return client_.connect_to(port) && client_.send_all(simple_request("GET", target, extra_headers));
    }
    // Reads for up to `timeout`; appends complete events. False once the stream is closed.
    bool poll(std::vector<std::string>& events, std::chrono::milliseconds timeout) {
        std::string in;
        const long n = client_.read_some(in, timeout);
        if (n == 0) return false;
        if (n < 0) return true;
        if (!head_done_) {
            raw_ += in;
            if (!parse_head(raw_, head_)) return true;
            head_done_ = true;
            in.swap(raw_);
            raw_.clear();
        }
        if (!chunks_.feed(in, payload_)) return false;
        for (auto end = payload_.find("\n\n"); end != std::string::npos; end = payload_.find("\n\n")) {
            events.push_back(payload_.substr(0, end));
            payload_.erase(0, end + 2);
        }
        return !chunks_.done();
    }
    const RawResponse& head() const { return head_; }
    bool head_done() const { return head_done_; }
    void close() { client_.close_now(); }

private:
    TcpClient client_;
    std::string raw_, payload_;
    RawResponse head_;
    bool head_done_ = false;
    ChunkDecoder chunks_;
};

}  // namespace ritmora::test
