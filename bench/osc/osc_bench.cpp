// Cost of one send_confidence call (the audio thread's OSC work) with 4 UDP targets and
// 2 failed TCP targets, every one of them asking for confidence.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "osc/osc_sender.h"

namespace {

using Clock = std::chrono::steady_clock;

// Port 0 lets the system choose a free port, which getsockname then reads back into *port. Throws
// if a step fails; otherwise the caller owns the returned descriptor and has to close it.
int bind_loopback(int type, int* port) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("bind");
    *port = ntohs(a.sin_port);
    return fd;
}

// Needs at least one value, since it reads the last element. Quantiles take the element at the
// truncated position without interpolation: for 50000 calls p99 is index 49499 (0.99 * 49999 =
// 49499.01).
void report(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
    std::printf("%-34s calls %6zu  median %7.2f us  p99 %7.2f us  worst %8.2f us\n", what, us.size(), at(0.5), at(0.99),
                us.back());
}

std::vector<double> measure(ritmora::OscSender& s, int calls, std::chrono::microseconds gap) {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(calls));
    for (int k = 0; k < calls; ++k) {
        auto t0 = Clock::now();
        // The value steps through 0.5 to 0.5099 and starts over after 100 calls, so consecutive
        // calls never send the same confidence.
        s.send_confidence(0.5 + 0.0001 * (k % 100));
        auto t1 = Clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // The pause lies outside the timed span. It is a minimum, so calls may be further apart
        // than the gap.
        if (gap.count() > 0) std::this_thread::sleep_for(gap);
    }
    return us;
}

}  // namespace

int main() {
    using ritmora::Json;
    std::vector<int> receivers;
    Json targets = Json::array();
    for (int k = 0; k < 4; ++k) {
        int port = 0;
        receivers.push_back(bind_loopback(SOCK_DGRAM, &port));
        Json t = ritmora::default_osc_target();
        t["name"] = "udp" + std::to_string(k);
        t["port"] = port;
        t["send_conf"] = true;
        targets.push_back(t);
    }
    for (int k = 0; k < 2; ++k) {
        int port = 0;
        close(bind_loopback(SOCK_STREAM, &port));  // nothing listens there: refused
        Json t = ritmora::default_osc_target();
        t["name"] = "tcp" + std::to_string(k);
        t["port"] = port;
        t["protocol"] = "tcp";
        t["send_conf"] = true;
        targets.push_back(t);
    }

    // The receivers read everything, as a lighting desk would.
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    std::thread drain([&] {
        std::vector<pollfd> fds;
        for (int fd : receivers) fds.push_back({fd, POLLIN, 0});
        char buf[2048];
        while (!stop) {
            // The timeout bounds how long the thread takes to notice the stop flag when no
            // datagrams arrive: about 50 ms.
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (auto& p : fds)
                if ((p.revents & POLLIN) && recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++received;
        }
    });

    int failed = 0;
    ritmora::OscSender sender(targets, nullptr, [&](const std::string&, bool c) { failed += !c; });
    std::printf("send_confidence: 4 UDP targets on 127.0.0.1, %d failed TCP targets\n", failed);
    // These timings are dropped, but the datagrams still reach the receivers and count in the
    // final total.
    measure(sender, 2000, std::chrono::microseconds(0));  // warm up
    report("back to back", measure(sender, 50000, std::chrono::microseconds(0)));
    // At 1 ms or more per call this run takes at least 3 s.
    report("one call per ms (cold caches)", measure(sender, 3000, std::chrono::microseconds(1000)));

    // Gives the last datagrams time to be read before the thread is told to stop. The sockets are
    // closed only after the join, because the thread polls them until then.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    drain.join();
    for (int fd : receivers) close(fd);
    // Expected are 2000 warm-up, 50000 back-to-back and 3000 spaced calls, 55000 in all, each to 4
    // UDP targets: 220000 datagrams.
    std::printf("datagrams received: %ld of %d\n", received.load(), 4 * 55000);
    return 0;
}
