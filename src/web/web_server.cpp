#include "web/web_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <httplib.h>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "web/origin_check.h"
#include "web/static_files.h"

namespace ritmora {

namespace {

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

const std::string ACK = R"({"ok":true})";
constexpr const char* JSON_TYPE = "application/json";
constexpr const char* TEXT_TYPE = "text/plain; charset=utf-8";
// Exactly this text: httplib compresses every other text/ type, and a compressed stream is held
// back in the compressor's buffer. Event streams are UTF-8 by definition.
constexpr const char* EVENT_STREAM_TYPE = "text/event-stream";
constexpr auto RELISTEN_DELAY = std::chrono::seconds(1);
constexpr auto STOP_POLL = std::chrono::milliseconds(2);
constexpr std::uintmax_t MAX_FILE_BYTES = 32u * 1024u * 1024u;

// A port already in use must make the bind fail (httplib's default SO_REUSEPORT would share it),
// and a child process (a browser opened from the program) must not keep the port open.
void exclusive_port_options(socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof(yes));
    SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
#endif
}

void close_listener_socket(socket_t sock) {
#ifdef _WIN32
    closesocket(sock);
#else
    ::close(sock);
#endif
}

const char* reason_text(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

void set_error(Response& res, int status) {
    res.status = status;
    res.set_content(std::to_string(status) + " " + reason_text(status) + "\n", TEXT_TYPE);
}

httplib::Server::Handler not_allowed(const char* allow) {
    return [allow](const Request&, Response& res) {
        res.set_header("Allow", allow);
        set_error(res, 405);
    };
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Commands carry no body. One that comes anyway is read and dropped, so the connection stays in
// step; a POST without Content-Length counts as empty (httplib would refuse it otherwise).
bool drain_body(const Request& req, Response& res, const ContentReader& reader) {
    const bool chunked = lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
    if (!chunked && !req.has_header("Content-Length")) return true;
    std::size_t total = 0;
    const bool ok = reader([&](const char*, std::size_t n) {
        total += n;
        return total <= WebServer::MAX_BODY_BYTES;
    });
    if (!ok) set_error(res, res.status >= 400 ? res.status : 413);
    return ok;
}

std::optional<std::string> header(const Request& req, const char* name) {
    if (!req.has_header(name)) return std::nullopt;
    return req.get_header_value(name);
}

}  // namespace

// httplib's server with access to its listening socket.
class WebServer::Http : public httplib::Server {
public:
    // httplib listens with a backlog of 5; a burst of clients needs more.
    void widen_backlog(int backlog) {
        const socket_t s = svr_sock_;
        if (s != INVALID_SOCKET) ::listen(s, backlog);
    }
    // Stops a running accept loop; never twice on one socket.
    void stop_listening() {
        if (is_running() && svr_sock_ != INVALID_SOCKET) stop();
    }
    // One request from a stream; false once the connection would close.
    bool serve_one(httplib::Stream& stream) {
        bool closed = false;
        const bool ok = process_request(stream, false, closed, nullptr);
        return ok && !closed;
    }
    // After the accept loop failed, httplib has closed the socket but kept its number.
    void forget_listener() { svr_sock_ = INVALID_SOCKET; }
    // A socket bound but never served.
    void close_unserved_listener() {
        if (is_running()) return;
        const socket_t s = svr_sock_.exchange(INVALID_SOCKET);
        if (s != INVALID_SOCKET) close_listener_socket(s);
    }
};

namespace {

// A connection in memory: the request bytes to read, the answer collected up to a bound.
class MemoryStream final : public httplib::Stream {
public:
    MemoryStream(std::string_view in, std::size_t max_out) : in_(in), max_out_(max_out) {}
    bool is_readable() const override { return pos_ < in_.size(); }
    bool is_writable() const override { return out.size() < max_out_; }
    ssize_t read(char* ptr, size_t size) override {
        const std::size_t n = std::min(size, in_.size() - pos_);
        std::copy_n(in_.data() + pos_, n, ptr);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        const std::size_t n = std::min(size, max_out_ - out.size());
        out.append(ptr, n);
        return static_cast<ssize_t>(n);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

    std::string out;

private:
    std::string_view in_;
    std::size_t pos_ = 0;
    std::size_t max_out_;
};

}  // namespace

struct WebServer::StreamSession {
    explicit StreamSession(std::atomic<std::size_t>& c) : count(c) { ++count; }
    ~StreamSession() { --count; }
    StreamSession(const StreamSession&) = delete;
    StreamSession& operator=(const StreamSession&) = delete;

    std::atomic<std::size_t>& count;
    RemoteState state;  // reused, so a steady stream does not reallocate
    std::string event;
    std::chrono::steady_clock::time_point next{};
    bool started = false;
};

WebServer::WebServer(RemoteApp& app, int port, WebServerOptions options)
    : app_(app),
      port_(port),
      options_(std::move(options)),
      webui_dir_(options_.webui_dir.empty() ? locate_webui_dir(options_.data_dir) : options_.webui_dir),
      http_(std::make_unique<Http>()) {
    http_->new_task_queue = [this] { return threads_.make_queue(); };
    http_->set_socket_options(exclusive_port_options);
    http_->set_address_family(AF_INET);
    http_->set_tcp_nodelay(true);
    http_->set_keep_alive_timeout(KEEP_ALIVE_S);
    http_->set_keep_alive_max_count(100);
    http_->set_read_timeout(READ_TIMEOUT_S);
    http_->set_write_timeout(WRITE_TIMEOUT_S);
    http_->set_payload_max_length(MAX_BODY_BYTES);
    _register_routes();
}

WebServer::~WebServer() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    threads_.stop();
    if (accept_thread_.joinable()) {
        // The accept thread may not have entered its loop yet: stop until it has left it.
        while (!accept_done_) {
            http_->stop_listening();
            std::this_thread::sleep_for(STOP_POLL);
        }
        accept_thread_.join();
    }
    threads_.wait_idle();
    http_->close_unserved_listener();
}

double WebServer::_now() const {
    if (options_.clock) return options_.clock();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

WebJson WebServer::_get_state() const {
    RemoteState s;
    app_.read_remote_state(s);
    return state_to_json(s, _now());
}

std::string WebServer::serve_raw(std::string_view requests, std::size_t max_answer) {
    MemoryStream stream(requests, max_answer);
    for (std::size_t i = 0; i < MAX_RAW_REQUESTS && stream.is_readable() && stream.is_writable(); ++i)
        if (!http_->serve_one(stream)) break;
    return std::move(stream.out);
}

bool WebServer::start() {
    if (started_) return serving_;
    started_ = true;
    const std::string& host = options_.bind_address;
    if (port_ < 0 || port_ > 65535) {
        std::fprintf(stderr, "ritmora: web remote off: invalid port %d\n", port_);
        return false;
    }
    errno = 0;
    bool bound = false;
    if (port_ == 0) {
        const int p = http_->bind_to_any_port(host);
        bound = p > 0;
        if (bound) port_ = p;
    } else {
        bound = http_->bind_to_port(host, port_);
    }
    if (!bound) {
        const int err = errno;
        std::fprintf(stderr, "ritmora: web remote off: cannot listen on %s:%d (%s)\n", host.c_str(), port_,
                     err ? std::system_category().message(err).c_str() : "unknown error");
        return false;
    }
    http_->widen_backlog(LISTEN_BACKLOG);
    try {
        accept_thread_ = std::thread([this] { _serve_loop(); });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "ritmora: web remote off: %s\n", e.what());
        http_->close_unserved_listener();
        return false;
    }
    serving_ = true;
    return true;
}

void WebServer::_serve_loop() {
    while (!stopping_) {
        http_->listen_after_bind();
        if (stopping_) break;
        // httplib ends its accept loop on any accept error but EMFILE: open the port again.
        http_->forget_listener();
        std::fprintf(stderr, "ritmora: web remote: accepting connections failed; listening again\n");
        for (;;) {
            std::unique_lock lock(stop_mutex_);
            if (stop_cv_.wait_for(lock, RELISTEN_DELAY, [&] { return stopping_.load(); })) break;
            lock.unlock();
            if (http_->bind_to_port(options_.bind_address, port_)) {
                http_->widen_backlog(LISTEN_BACKLOG);
                break;
            }
        }
    }
    accept_done_ = true;
}

void WebServer::_register_routes() {
    Http& h = *http_;
    h.set_default_headers({{"Access-Control-Allow-Origin", "*"},
                           {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                           {"Cache-Control", "no-store"}});
    h.set_error_handler([](const Request&, Response& res) {
        if (res.body.empty()) set_error(res, res.status);
    });
    h.set_exception_handler([](const Request& req, Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "ritmora: web remote: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(),
                     what.c_str());
        set_error(res, 500);
    });

    h.Get("/api/state",
          [this](const Request&, Response& res) { res.set_content(dump_state(_get_state()), JSON_TYPE); });

    h.Get("/api/stream", [this](const Request&, Response& res) {
        if (streams_ >= MAX_STREAMS) {
            set_error(res, 503);
            return;
        }
        auto session = std::make_shared<StreamSession>(streams_);
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(EVENT_STREAM_TYPE, [this, session](std::size_t, httplib::DataSink& sink) {
            return _stream_step(*session, sink);
        });
    });

    for (const char* path : {"/api/state", "/api/stream"}) {
        h.Post(path, [](const Request& req, Response& res, const ContentReader& reader) {
            if (drain_body(req, res, reader)) not_allowed("GET")(req, res);
        });
        h.Options(path, not_allowed("GET"));
    }

    // The commands: each posts to the UI thread and answers at once.
    using Action = std::function<void(const Request&, double arrival)>;
    auto command = [this, &h](const std::string& pattern, Action action) {
        h.Post(pattern, [this, action](const Request& req, Response& res, const ContentReader& reader) {
            const double arrival = _now();  // before anything else, for tap intervals
            if (!drain_body(req, res, reader)) return;
            // A page from another origin gets no say; two Origin headers are no origin at all.
            if (req.get_header_value_count("Origin") > 1 ||
                !command_origin_allowed(header(req, "Origin"), header(req, "Host"), options_.allowed_origins)) {
                set_error(res, 403);
                return;
            }
            action(req, arrival);
            res.set_content(ACK, JSON_TYPE);
        });
        // A preflight is answered, never run: a request that needs one cannot have an effect here.
        h.Options(pattern, [](const Request&, Response& res) {
            res.set_header("Allow", "POST, OPTIONS");
            res.set_content(ACK, JSON_TYPE);
        });
        h.Get(pattern, not_allowed("POST, OPTIONS"));
    };
    command("/api/start", [this](const Request&, double) {
        if (!app_.remote_running()) app_.remote_start();
    });
    command("/api/stop", [this](const Request&, double) {
        if (app_.remote_running()) app_.remote_stop();
    });
    command("/api/resync", [this](const Request&, double) { app_.remote_resync(); });
    command("/api/lock", [this](const Request&, double) { app_.remote_toggle_lock(); });
    command("/api/div2", [this](const Request&, double) { app_.remote_div2(); });
    command("/api/mul2", [this](const Request&, double) { app_.remote_mul2(); });
    command("/api/tap", [this](const Request&, double arrival) { app_.remote_tap(arrival); });
    // httplib has already percent-decoded the path, "%2F" included.
    command(R"(/api/preset/([\s\S]+))",
            [this](const Request& req, double) { app_.remote_preset(req.matches[1].str()); });

    h.Get(R"(/[\s\S]*)", [this](const Request& req, Response& res) { _serve_file(req, res); });
}

bool WebServer::_stream_step(StreamSession& s, httplib::DataSink& sink) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(STREAM_PERIOD_MS);
    if (s.started) {
        std::unique_lock lock(stop_mutex_);
        if (stop_cv_.wait_until(lock, s.next, [&] { return stopping_.load(); })) return false;
    } else if (stopping_) {
        return false;
    }
    const auto now = Clock::now();
    // Each event is planned one period after the previous one; a stall skips, never bursts.
    s.next = s.started ? s.next + period : now + period;
    if (s.next < now) s.next = now + period;
    s.started = true;
    if (!sink.is_writable()) return false;
    try {
        app_.read_remote_state(s.state);
        s.event.assign("data: ");
        s.event += dump_state(state_to_json(s.state, _now()));
        s.event += "\n\n";
        return sink.write(s.event.data(), s.event.size());
    } catch (...) {
        // A snapshot that cannot be built ends this stream only.
        return false;
    }
}

void WebServer::_serve_file(const Request& req, Response& res) const {
    const auto file = resolve_static_file(webui_dir_, req.path);
    std::error_code ec;
    if (!file || std::filesystem::file_size(*file, ec) > MAX_FILE_BYTES || ec) {
        set_error(res, 404);
        return;
    }
    std::ifstream in(*file, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        set_error(res, 404);
        return;
    }
    res.set_content(std::move(body), content_type_for(*file));
}

}  // namespace ritmora
