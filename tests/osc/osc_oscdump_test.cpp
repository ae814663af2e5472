// End to end with liblo's oscdump as the receiver, over UDP and over TCP.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "osc/net.h"
#include "osc/osc_sender.h"
#include "osc_peers.h"

namespace ritmora {
namespace {

// Searches PATH in order and returns the first executable match, or nullopt so that the caller can
// skip its test.
std::optional<std::string> find_oscdump() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // With "/usr/bin:/bin" the entries start at 0 and 9; start then becomes 14, past the size of
    // 13, and the loop ends. Using <= also lets an empty last entry be tried, which means the
    // current directory.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::filesystem::path p = std::filesystem::path(dirs.substr(start, end - start)) / "oscdump";
        if (::access(p.c_str(), X_OK) == 0) return p.string();
        start = end + 1;
    }
    return std::nullopt;
}

// oscdump as a child process, its standard output on a pipe; killed when the object goes.
class OscDump {
public:
    OscDump(const std::string& exe, const std::string& where) {
        int fds[2];
        // Close-on-exec keeps the pipe's own descriptors out of the program started below; the
        // copy dup2 makes on standard output does not inherit the flag and stays open.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        // In the child, -L makes oscdump flush after each line although it writes to a pipe. If
        // exec fails, _exit ends the child without running the test program's exit handlers.
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::execl(exe.c_str(), "oscdump", "-L", where.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent has closed its write end, so a read here reports end of file once the child
        // is gone.
        out_ = fds[0];
    }
    // Waiting after the signal reaps the child, so no zombie is left and its port is free for
    // later tests.
    ~OscDump() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    bool running() const { return pid_ > 0 && out_ >= 0; }

    // The lines printed so far, without oscdump's leading time tag, waiting up to timeout_ms
    // for at least n of them.
    std::vector<std::string> lines(std::size_t n, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Ends early on a timeout, a read error or end of file, so callers must compare the result
        // and not assume n lines. The text is kept between calls: n counts from the start of the
        // output, not from the previous call.
        while (complete_lines() < n) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            ssize_t got = ::read(out_, buf, sizeof(buf));
            if (got <= 0) break;
            text_.append(buf, static_cast<std::size_t>(got));
        }
        std::vector<std::string> out;
        std::size_t start = 0, end;
        // An unfinished last line is left in text_ until a later read completes it.
        while ((end = text_.find('\n', start)) != std::string::npos) {
            std::string line = text_.substr(start, end - start);
            // Cuts at the first space only: "TAG /beat i 1" becomes "/beat i 1".
            std::size_t sp = line.find(' ');
            out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
            start = end + 1;
        }
        return out;
    }

private:
    std::size_t complete_lines() const {
        std::size_t n = 0;
        for (char c : text_) n += c == '\n';
        return n;
    }
    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};

// Sends the sequence whose printed form is EXPECTED, so the two must be changed together.
void session(OscSender& s) {
    s.send_bpm(128.0);
    for (int beat : {1, 2, 3, 4, 1}) {
        s.send_beat();
        s.send_bar_beat(beat);
    }
    s.send_resync();
    s.send_confidence(0.5);
}

// One tempo line, five pairs of beat and bar position, then resync and confidence: 1 + 10 + 2 = 13
// lines. The tempo is the normalised form of 128 BPM because dump_target() turns bpm_normalize on.
const std::vector<std::string> EXPECTED = {"/bpm f 0.225000",
                                           "/beat i 1",
                                           "/beat/bar i 1",
                                           "/beat i 1",
                                           "/beat/bar i 2",
                                           "/beat i 1",
                                           "/beat/bar i 3",
                                           "/beat i 1",
                                           "/beat/bar i 4",
                                           "/beat i 1",
                                           "/beat/bar i 1",
                                           "/resync i 1",
                                           "/ritmora/confidence f 0.500000"};

// Confidence is switched on here since EXPECTED ends with it.
Json dump_target(int port, const char* protocol) {
    Json t = default_osc_target();
    t["port"] = port;
    t["protocol"] = protocol;
    t["send_conf"] = true;
    t["bpm_normalize"] = true;
    return t;
}

TEST(OscDumpReceiver, ShowsAShortSessionOverUdp) {
    auto exe = find_oscdump();
    if (!exe) GTEST_SKIP() << "oscdump (liblo-tools) is not installed";
    const int port = test::unused_port();
    OscDump dump(*exe, std::to_string(port));
    ASSERT_TRUE(dump.running());
    OscSender s(Json::array({dump_target(port, "udp")}), nullptr, nullptr);
    // oscdump prints nothing when it is ready: probe until one message comes through.
    Json probe = default_osc_target();
    probe["port"] = port;
    probe["beat_path"] = "/probe";
    // A separate sender with its own path keeps the probes distinguishable from the session's
    // beats.
    OscSender prober(Json::array({probe}), nullptr, nullptr);
    bool ready = false;
    // UDP gives the sender no sign that anyone is listening, so each try sends one message and
    // waits up to 100 ms for output, about 5 s in all.
    for (int k = 0; k < 50 && !ready; ++k) {
        prober.send_beat();
        ready = !dump.lines(1, 100).empty();
    }
    ASSERT_TRUE(ready) << "oscdump did not come up";
    std::size_t probes = dump.lines(1, 300).size();  // late echoes of the probes
    session(s);
    auto lines = dump.lines(probes + EXPECTED.size(), 5000);
    std::vector<std::string> got;
    // Dropped by path, so the comparison does not depend on how many probes got through.
    for (auto& l : lines)
        if (l.rfind("/probe", 0) != 0) got.push_back(l);
    EXPECT_EQ(got, EXPECTED);
}

TEST(OscDumpReceiver, ShowsAShortSessionOverTcp) {
    auto exe = find_oscdump();
    if (!exe) GTEST_SKIP() << "oscdump (liblo-tools) is not installed";
    const int port = test::unused_port();
    OscDump dump(*exe, "osc.tcp://:" + std::to_string(port));
    ASSERT_TRUE(dump.running());
    bool listening = false;
    for (int k = 0; k < 50 && !listening; ++k) {
        // A successful connect already proves that oscdump is listening, so no probe message is
        // needed and the output holds just the session.
        listening = net::connect_tcp("127.0.0.1", port, 1.0).valid();
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(listening) << "oscdump did not come up";
    // Declared before the sender because the status callback refers to it and must not outlive it.
    std::vector<std::pair<std::string, bool>> statuses;
    OscSender s(Json::array({dump_target(port, "tcp")}), nullptr,
                [&](const std::string& l, bool c) { statuses.emplace_back(l, c); });
    // Draining first lets the connection report arrive before statuses is compared.
    ASSERT_TRUE(s.drain());
    ASSERT_EQ(statuses, (std::vector<std::pair<std::string, bool>>{{"127.0.0.1", true}}));
    session(s);
    EXPECT_EQ(dump.lines(EXPECTED.size(), 5000), EXPECTED);
}

}  // namespace
}  // namespace ritmora
