#pragma once
// The web remote: the remote-control page, the JSON state, the event stream and the commands.
// Thread contract: construct, start and destroy on one thread (the UI thread); requests run on
// their own threads and reach the application only through RemoteApp.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/remote_app.h"
#include "web/request_threads.h"
#include "web/state_json.h"

namespace httplib {
struct Request;
struct Response;
class DataSink;
}  // namespace httplib

namespace ritmora {

inline constexpr int DEFAULT_WEB_PORT = 5000;

struct WebServerOptions {
    std::filesystem::path webui_dir;       // empty: locate_webui_dir(data_dir)
    std::filesystem::path data_dir;        // the installed data directory (second place for webui)
    std::string bind_address = "0.0.0.0";  // all IPv4 interfaces
    std::function<double()> clock;         // wall-clock seconds; empty: the system clock
    // Origins ("http://host:port") besides the remote's own whose pages may send commands.
    std::vector<std::string> allowed_origins;
};

class WebServer {
public:
    // Tuning, with units.
    static constexpr int STREAM_PERIOD_MS = 20;          // one event per client every period
    static constexpr std::size_t MAX_CONNECTIONS = 256;  // threads serving connections at once
    static constexpr std::size_t MAX_STREAMS = 192;      // event streams at once; the rest is for commands
    static constexpr int KEEP_ALIVE_S = 2;               // idle keep-alive connection closes after
    static constexpr int READ_TIMEOUT_S = 2;
    static constexpr int WRITE_TIMEOUT_S = 3;  // a stalled stream client is dropped after
    static constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
    static constexpr int LISTEN_BACKLOG = 128;  // pending connections the kernel queues

    // Keeps both; nothing is opened before start(). Port 0 takes any free port (see port()).
    // `app` must outlive the server.
    explicit WebServer(RemoteApp& app, int port = DEFAULT_WEB_PORT, WebServerOptions options = {});
    // Stops serving and waits for the open requests, a few seconds at most (the timeouts above).
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Opens the port and serves in the background. When the port cannot be opened (in use, not
    // permitted) it writes one line to stderr, leaves the web remote off and returns false.
    // Called at most once; later calls only report whether it serves.
    bool start();

    bool serving() const { return serving_; }
    int port() const { return port_; }
    const std::filesystem::path& webui_dir() const { return webui_dir_; }
    std::size_t stream_count() const { return streams_; }
    std::size_t connection_count() const { return threads_.active(); }

    // The state snapshot at this instant.
    WebJson _get_state() const;

    // Serves the requests in `requests` (raw HTTP/1.1 bytes, up to MAX_RAW_REQUESTS of them) on
    // this thread through the same routes as the socket, without one; returns the raw answers,
    // cut at `max_answer` bytes (an event stream ends there). Works whether or not start() ran.
    static constexpr std::size_t MAX_RAW_REQUESTS = 8;
    std::string serve_raw(std::string_view requests, std::size_t max_answer = 64 * 1024);

private:
    class Http;
    struct StreamSession;

    void _register_routes();
    void _serve_loop();
    bool _stream_step(StreamSession& session, httplib::DataSink& sink);
    void _serve_file(const httplib::Request& req, httplib::Response& res) const;
    double _now() const;

    RemoteApp& app_;
    int port_;
    const WebServerOptions options_;
    const std::filesystem::path webui_dir_;

    RequestThreads threads_{MAX_CONNECTIONS};
    std::unique_ptr<Http> http_;
    std::thread accept_thread_;
    std::atomic<bool> accept_done_{false};
    std::atomic<bool> serving_{false};
    bool started_ = false;

    std::atomic<bool> stopping_{false};
    mutable std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    std::atomic<std::size_t> streams_{0};
};

}  // namespace ritmora
