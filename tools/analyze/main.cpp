// ritmora-analyze: runs the tempo engine over an audio file as fast as the machine allows and
// prints the timeline of its reports.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "timeline.h"

namespace {

using ritmora::analyze::Event;

constexpr int MIN_BUFFER = 2;
constexpr int MAX_BUFFER = 65536;

void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: ritmora-analyze [--buffer-size N] [--json] [--as-specified] FILE\n"
                 "  --buffer-size N  buffer size in frames (blocks of N / 2), default 512\n"
                 "  --json           one JSON object per line\n"
                 "  --as-specified   run the engine exactly as specified (the default for now)\n");
}

// Shortest text that reads back as the value rounded to `decimals`.
std::string num(double v, int decimals) {
    const double scale = std::pow(10.0, decimals);
    double r = std::round(v * scale) / scale;
    if (r == 0.0) r = 0.0;  // no "-0"
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, r);
    return std::string(buf, res.ptr);
}

std::string opt_num(const std::optional<double>& v, int decimals) { return v ? num(*v, decimals) : "null"; }

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void print_json(const ritmora::analyze::Timeline& tl) {
    for (const Event& e : tl.events) {
        const std::string t = num(e.t, 4);
        switch (e.kind) {
            case Event::Kind::Bpm:
                std::printf("{\"t\": %s, \"event\": \"bpm\", \"bpm\": %s}\n", t.c_str(), opt_num(e.value, 2).c_str());
                break;
            case Event::Kind::Acf:
                std::printf("{\"t\": %s, \"event\": \"acf\", \"conf\": %s, \"fix\": %s}\n", t.c_str(),
                            opt_num(e.value, 4).c_str(), json_string(e.fix).c_str());
                break;
            case Event::Kind::Onset: std::printf("{\"t\": %s, \"event\": \"onset\"}\n", t.c_str()); break;
            case Event::Kind::BeatPhase:
                std::printf("{\"t\": %s, \"event\": \"beat_phase\", \"beat\": %s}\n", t.c_str(),
                            opt_num(e.value, 4).c_str());
                break;
        }
    }
    std::printf("{\"t\": %s, \"event\": \"end\", \"bpm\": %s}\n", num(tl.duration, 4).c_str(),
                opt_num(tl.final_bpm, 2).c_str());
}

void print_text(const ritmora::analyze::Timeline& tl) {
    for (const Event& e : tl.events) {
        switch (e.kind) {
            case Event::Kind::Bpm:
                if (e.value) std::printf("%9.3f s  BPM %.2f\n", e.t, *e.value);
                else std::printf("%9.3f s  BPM none\n", e.t);
                break;
            case Event::Kind::Acf:
                std::printf("%9.3f s  confidence %.3f%s%s\n", e.t, e.value.value_or(0.0), e.fix.empty() ? "" : "  fix ",
                            e.fix.c_str());
                break;
            case Event::Kind::Onset: std::printf("%9.3f s  onset\n", e.t); break;
            case Event::Kind::BeatPhase: std::printf("%9.3f s  next beat at %.3f s\n", e.t, e.value.value_or(0.0)); break;
        }
    }
    if (tl.final_bpm) std::printf("final tempo: %.2f BPM (%.3f s of audio)\n", *tl.final_bpm, tl.duration);
    else std::printf("final tempo: none (%.3f s of audio)\n", tl.duration);
}

}  // namespace

int main(int argc, char** argv) {
    ritmora::analyze::Options opt;
    bool json = false;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--json") == 0) {
            json = true;
        } else if (std::strcmp(a, "--as-specified") == 0) {
            // No engine options exist yet: the engine runs as specified.
        } else if (std::strcmp(a, "--buffer-size") == 0 || std::strncmp(a, "--buffer-size=", 14) == 0) {
            const char* v = a[13] == '=' ? a + 14 : (i + 1 < argc ? argv[++i] : nullptr);
            int n = 0;
            const char* end = v ? v + std::strlen(v) : nullptr;
            if (!v || *v == '\0' || std::from_chars(v, end, n).ptr != end || n < MIN_BUFFER || n > MAX_BUFFER) {
                std::fprintf(stderr, "ritmora-analyze: --buffer-size needs a whole number from %d to %d\n", MIN_BUFFER,
                             MAX_BUFFER);
                return 2;
            }
            opt.buffer_size = n;
        } else if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            usage(stdout);
            return 0;
        } else if (a[0] == '-' && a[1] != '\0' && std::strcmp(a, "--") != 0) {
            std::fprintf(stderr, "ritmora-analyze: unknown option '%s'\n", a);
            usage(stderr);
            return 2;
        } else {
            if (std::strcmp(a, "--") == 0) {
                if (i + 1 < argc) a = argv[++i];
                else break;
            }
            if (file) {
                std::fprintf(stderr, "ritmora-analyze: only one FILE, got '%s' and '%s'\n", file, a);
                return 2;
            }
            file = a;
        }
    }
    if (!file) {
        std::fprintf(stderr, "ritmora-analyze: no FILE given\n");
        usage(stderr);
        return 2;
    }
    try {
        const ritmora::analyze::Timeline tl = ritmora::analyze::analyze_file(file, opt);
        if (json) print_json(tl);
        else print_text(tl);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ritmora-analyze: %s\n", e.what());
        return 1;
    }
    return 0;
}
