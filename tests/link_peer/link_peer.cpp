// A second Link peer for the tests: joins the session and prints, on standard output,
//   "peers N tempo T"            whenever either changes,
//   "beat B phase P at S"         for every beat of the session's grid as it passes
// (B the session's beat number, P its phase in the bar of QUANTUM beats, S wall-clock seconds).
// Runs until its standard input closes or SECONDS pass: link_peer [QUANTUM [SECONDS]]
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <ableton/Link.hpp>

#include "link/clock_pair.h"

namespace {

bool stdin_closed() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buf[64];
    return read(STDIN_FILENO, buf, sizeof buf) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
    const double quantum = argc > 1 ? std::atof(argv[1]) : 4.0;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 120.0;
    ableton::Link link(100.0);
    link.enable(true);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const double end = ritmora::wall_seconds() + seconds;
    std::size_t last_peers = static_cast<std::size_t>(-1);
    double last_tempo = 0;
    long last_beat = 0;
    bool have_beat = false;
    while (ritmora::wall_seconds() < end && !stdin_closed()) {
        const double wall = ritmora::wall_seconds();  // and the same instant on Link's clock
        const auto now = ritmora::wall_to_micros(wall, [&] { return link.clock().micros(); });
        const auto state = link.captureAppSessionState();
        if (link.numPeers() != last_peers || state.tempo() != last_tempo) {
            last_peers = link.numPeers();
            last_tempo = state.tempo();
            std::printf("peers %zu tempo %.4f\n", last_peers, last_tempo);
        }
        const long beat = static_cast<long>(std::floor(state.beatAtTime(now, quantum)));
        if (have_beat && beat != last_beat) {
            const auto at = state.timeAtBeat(static_cast<double>(beat), quantum);
            const double at_s = wall + std::chrono::duration<double>(at - now).count();
            std::printf("beat %ld phase %.3f at %.6f\n", beat, state.phaseAtTime(at, quantum), at_s);
        }
        last_beat = beat;
        have_beat = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    link.enable(false);
    return 0;
}
