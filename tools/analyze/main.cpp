// ritmora-analyze: runs the tempo engine and the application's tempo path over an audio file as
// fast as the machine allows and prints what the application would send, or the engine's own
// timeline.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "timeline.h"

namespace {

using ritmora::analyze::Event;

// The engine's block is half the buffer, so a minimum of 2 keeps it at one frame or more.
constexpr int MIN_BUFFER = 2;
constexpr int MAX_BUFFER = 65536;
constexpr double MIN_RATE = 1000.0, MAX_RATE = 384000.0;

// Joins the names with commas, the same form that --mends accepts, for the help text and the error
// message.
std::string names() {
    std::string out;
    for (const std::string& n : ritmora::analyze::mend_names()) out += (out.empty() ? "" : ",") + n;
    return out;
}

// The caller picks the stream: stdout when help was asked for, stderr after a mistake on the
// command line.
void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: ritmora-analyze [--buffer-size N] [--json] [--engine-only] [--preset NAME] [--rate R]\n"
                 "                       [--as-specified | --mends LIST] FILE\n"
                 "  --buffer-size N  buffer size in frames (blocks of N / 2), default 512\n"
                 "  --json           one JSON object per line\n"
                 "  --engine-only    the engine's own reports instead of the /bpm and /beat sent\n"
                 "  --preset NAME    the preset the application listens with, default Auto\n"
                 "  --rate R         resample the file to R Hz first\n"
                 "  --as-specified   turn every mend of the engine off\n"
                 "  --mends LIST     only these mends on: all, none, or names separated by commas:\n"
                 "                   %s\n",
                 names().c_str());
}

}  // namespace

// Returns 0 on success or help, 1 when the analysis throws and 2 for a bad command line. Options
// are applied from left to right, so a later one replaces an earlier one: "--mends all
// --as-specified" ends with the mends off.
int main(int argc, char** argv) {
    ritmora::analyze::Options opt;
    bool json = false, engine_only = false;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--json") == 0) {
            json = true;
        } else if (std::strcmp(a, "--engine-only") == 0) {
            engine_only = true;
        } else if (std::strcmp(a, "--preset") == 0 || std::strncmp(a, "--preset=", 9) == 0) {
            // The name has 8 characters, so a[8] is either '=' or the terminating null. In the
            // second case the value is the next argument, and advancing i keeps the loop from
            // reading it again as an option. The other options with values index the same way by
            // their own lengths.
            const char* v = a[8] == '=' ? a + 9 : (i + 1 < argc ? argv[++i] : nullptr);
            if (!v || *v == '\0') {
                std::fprintf(stderr, "ritmora-analyze: --preset needs a preset name\n");
                return 2;
            }
            opt.preset = v;
        } else if (std::strcmp(a, "--rate") == 0 || std::strncmp(a, "--rate=", 7) == 0) {
            const char* v = a[6] == '=' ? a + 7 : (i + 1 < argc ? argv[++i] : nullptr);
            double r = 0.0;
            const char* end = v ? v + std::strlen(v) : nullptr;
            // Parsing has to reach the end of the text, so "44100Hz" is refused. A number too
            // large for a double leaves r at 0, which fails the range test, and the negated test
            // refuses NaN as well.
            if (!v || *v == '\0' || std::from_chars(v, end, r).ptr != end || !(r >= MIN_RATE && r <= MAX_RATE)) {
                std::fprintf(stderr, "ritmora-analyze: --rate needs a rate from %g to %g Hz\n", MIN_RATE, MAX_RATE);
                return 2;
            }
            opt.rate = r;
        } else if (std::strcmp(a, "--as-specified") == 0) {
            opt.mends = ritmora::EngineMends::none();
        } else if (std::strcmp(a, "--mends") == 0 || std::strncmp(a, "--mends=", 8) == 0) {
            const char* v = a[7] == '=' ? a + 8 : (i + 1 < argc ? argv[++i] : nullptr);
            // The null test must come first, because parse_mends takes a std::string, which can't
            // be built from a null pointer.
            if (!v || !ritmora::analyze::parse_mends(v, &opt.mends)) {
                std::fprintf(stderr, "ritmora-analyze: --mends needs all, none or a list of: %s\n", names().c_str());
                return 2;
            }
        } else if (std::strcmp(a, "--buffer-size") == 0 || std::strncmp(a, "--buffer-size=", 14) == 0) {
            const char* v = a[13] == '=' ? a + 14 : (i + 1 < argc ? argv[++i] : nullptr);
            int n = 0;
            const char* end = v ? v + std::strlen(v) : nullptr;
            // "512.5" is refused because parsing stops at the point; a value too large for int
            // leaves n at 0, below the minimum.
            if (!v || *v == '\0' || std::from_chars(v, end, n).ptr != end || n < MIN_BUFFER || n > MAX_BUFFER) {
                std::fprintf(stderr, "ritmora-analyze: --buffer-size needs a whole number from %d to %d\n", MIN_BUFFER,
                             MAX_BUFFER);
                return 2;
            }
            opt.buffer_size = n;
        } else if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            usage(stdout);
            // A lone "-" is not an option and is taken as the file name, while "--" is let through
            // to the branch below.
            return 0;
        } else if (a[0] == '-' && a[1] != '\0' && std::strcmp(a, "--") != 0) {
            std::fprintf(stderr, "ritmora-analyze: unknown option '%s'\n", a);
            usage(stderr);
            return 2;
        } else {
            // The argument after "--" is taken as the file name even if it begins with a dash, as
            // in "-- -take.wav". With nothing after it the loop ends, and the check below reports
            // a missing file if none was given earlier.
            if (std::strcmp(a, "--") == 0) {
                if (i + 1 < argc)
                    a = argv[++i];
                else
                    break;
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
        // The whole timeline is collected before the first line is printed, so an analysis that
        // throws leaves stdout empty.
        const ritmora::analyze::Timeline tl =
            engine_only ? ritmora::analyze::analyze_file(file, opt) : ritmora::analyze::analyze_app_file(file, opt);
        for (const Event& e : tl.events)
            std::printf("%s\n", (json ? ritmora::analyze::json_line(e) : ritmora::analyze::text_line(e)).c_str());
        std::printf("%s\n", (json ? ritmora::analyze::json_end(tl) : ritmora::analyze::text_end(tl)).c_str());
    } catch (const std::exception& e) {
        // Errors go to stderr, which keeps them out of the event lines when the output is piped.
        std::fprintf(stderr, "ritmora-analyze: %s\n", e.what());
        return 1;
    }
    return 0;
}
