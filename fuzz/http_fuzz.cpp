// Any bytes as HTTP requests to the web remote, served in-process through the same routes as a
// socket's: request lines, paths and percent-encoding, preset names, methods and headers. Every
// answer starts with a status line, and nothing outside the page folder is ever served.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "web/remote_app.h"
#include "web/web_server.h"

namespace fs = std::filesystem;
using namespace ritmora;

namespace {

constexpr std::size_t MAX_ANSWER = 4096;  // a few events of a stream, then it ends

// The application side: state to read, commands that only count.
class CountingApp : public RemoteApp {
public:
    void read_remote_state(RemoteState& out) const override {
        out = RemoteState{};
        out.preset = "Auto";
        out.presets = {"Auto", "Rock / Live"};
        out.vu = {0.1, 0.2};
        out.odf_flux = {1.0, 2.0};
        out.odf_thr = {0.5, 0.5};
        out.odf_ons = {false, true};
    }
    bool remote_running() const override { return false; }
    void remote_start() override { ++commands; }
    void remote_stop() override { ++commands; }
    void remote_resync() override { ++commands; }
    void remote_toggle_lock() override { ++commands; }
    void remote_div2() override { ++commands; }
    void remote_mul2() override { ++commands; }
    void remote_tap(double) override { ++commands; }
    void remote_preset(const std::string& name) override {
        if (name.empty()) std::abort();  // the route needs at least one character
        ++commands;
    }
    long commands = 0;
};

struct Fixture {
    fs::path root;
    CountingApp app;
    std::unique_ptr<WebServer> server;
    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "ritmora-http-fuzz.XXXXXX").string();
        const char* d = ::mkdtemp(tmpl.data());
        if (!d) std::abort();
        root = fs::path(d) / "webui";
        fs::create_directories(root / "sub");
        std::ofstream(root / "index.html") << "<!doctype html>";
        std::ofstream(root / "sub" / "a.js") << "1;";
        std::ofstream(fs::path(d) / "secret.txt") << "TOP-SECRET";
        WebServerOptions o;
        o.webui_dir = root;
        o.clock = [] { return 1.8e9; };
        o.allowed_origins = {"http://dash.example:8080"};
        server = std::make_unique<WebServer>(app, 0, o);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture f;
    const std::string answer =
        f.server->serve_raw(std::string_view(reinterpret_cast<const char*>(data), size), MAX_ANSWER);
    if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();
    if (answer.find("TOP-SECRET") != std::string::npos) std::abort();
    return 0;
}
