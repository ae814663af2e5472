// Engine speed, one JSON line per buffer size: seconds of audio analysed per CPU second (the tempo
// worker included) and the worst block on the audio callback against the block period; then
// aubio's `aubio tempo` on the same samples.
// Usage: ritmora-bench-speed [--buffer-size N] [--as-specified] [--no-aubio] [FILE] (default: buffer sizes 64 to
// 2048, a shared clip looped to 60 s; synthetic clicks without the clips).

#include <sndfile.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/bpm_engine.h"
#include "engine/tempo.h"

namespace {

constexpr double CLIP_SECS = 60.0;
constexpr int BUFFER_SIZES[] = {64, 128, 256, 512, 1024, 2048};
constexpr int REPEATS = 5;
constexpr const char* DEFAULT_CLIP = "fof_metal_madness.flac";

struct Audio {
    std::vector<float> samples;  // interleaved
    int channels = 1;
    int rate = 44100;
    std::string name;
};

bool read_looped(const std::filesystem::path& file, Audio* out) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) return false;
    std::vector<float> data(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(f, data.data(), info.frames);
    sf_close(f);
    if (got <= 0) return false;
    data.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));
    const std::size_t want =
        static_cast<std::size_t>(CLIP_SECS * info.samplerate) * static_cast<std::size_t>(info.channels);
    out->samples.clear();
    while (out->samples.size() < want)
        out->samples.insert(
            out->samples.end(), data.begin(),
            data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), want - out->samples.size())));
    out->channels = info.channels;
    out->rate = info.samplerate;
    out->name = file.filename().string() + " looped to 60 s";
    return true;
}

Audio synthetic() {
    Audio a;
    a.name = "synthetic 128 BPM clicks in noise, 60 s";
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    const std::size_t n = static_cast<std::size_t>(CLIP_SECS * a.rate);
    a.samples.resize(n);
    const double period = 60.0 / 128.0 * a.rate;
    for (std::size_t i = 0; i < n; ++i) {
        const double ph = std::fmod(static_cast<double>(i), period);
        a.samples[i] = noise(rng) + (ph < 400 ? 0.8f * static_cast<float>(std::exp(-ph / 80.0)) : 0.0f);
    }
    return a;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double children_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct RunFigures {
    double speed = 0.0;        // audio s per CPU s of the whole process (the worker included)
    double worst_block = 0.0;  // s of the feeding (audio) thread's CPU for its longest call, the first block left out
    double worst_wall = 0.0;   // s of wall time for the longest call (the machine's interruptions included)
    double mean_block = 0.0;   // s of CPU
    std::vector<double> block_cpu;  // s of CPU per block, the first left out
};

bool g_first_design = false;  // --as-specified: every mend of the engine off

// live: blocks as the device path feeds them, the tempo update on the engine's worker thread;
// before the block that brings an update the feeding thread waits (untimed) until the worker has
// finished the one before, which a real stream's pace lets it do, so no update is skipped and its
// CPU time counts. The worker has had an update period of blocks for it, so the wait rarely
// sleeps: the feeding thread's own sleeps and wake-ups, which a real stream spends waiting for
// the sound card anyway, stay out of the figure; the worker's one wake-up per update stays in.
// (A wait after every block would wake the worker for each onset, which a real stream leaves to
// the next update.)
// timed: each block's CPU and wall time taken (two system calls a block, about a tenth of a
// block's work, so the speed is taken from untimed runs).
RunFigures run_once(const Audio& audio, int hop, bool live, bool timed) {
    const std::size_t total_frames = audio.samples.size() / static_cast<std::size_t>(audio.channels);
    const double audio_secs = static_cast<double>(total_frames) / audio.rate;
    long long frames_done = 0;
    const double rate = audio.rate;
    ritmora::EngineParams p;
    p.buffer_size = 2 * hop;
    p.hop_size = hop;
    if (g_first_design) p.mends = ritmora::EngineMends::none();
    // Every callback set, doing nothing, as the application sets them.
    ritmora::EngineCallbacks cb;
    cb.on_beat = [] {};
    cb.on_bpm = [](std::optional<double>) {};
    cb.on_error = [](const std::string&) {};
    cb.on_level = [](std::span<const float>) {};
    cb.on_beat_phase = [](double) {};
    cb.on_debug_odf = [](double, double, bool) {};
    cb.on_debug_acf = [](double, const std::string&) {};
    cb.on_debug_acf_curve = [](std::span<const double>, std::span<const double>) {};
    cb.on_confidence = [](double) {};
    cb.on_stabilized = [](double) {};
    cb.on_tempo_change = [] {};
    ritmora::BPMEngine engine(p, cb, [&] { return 1e9 + static_cast<double>(frames_done) / rate; });
    const std::size_t wait_every = ritmora::engine::derive_sizes(rate, hop).update_every;
    std::size_t blocks_fed = 0;
    auto pace = [&] {
        if (live && ++blocks_fed % wait_every == wait_every - 1) engine.wait_for_updates(std::chrono::seconds(30));
    };

    RunFigures f;
    double sum = 0.0;
    long blocks = 0;
    std::size_t frame = 0;
    const double cpu0 = cpu_seconds();
    for (std::size_t off = 0; off + static_cast<std::size_t>(hop) <= total_frames;
         off += static_cast<std::size_t>(hop)) {
        frames_done += hop;
        const float* x = audio.samples.data() + off * static_cast<std::size_t>(audio.channels);
        if (!timed) {
            if (live) {
                engine.process_block_live(x, static_cast<unsigned long>(hop), audio.channels, rate);
                pace();
            } else {
                engine.process_block(x, static_cast<unsigned long>(hop), audio.channels, rate);
            }
            continue;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_seconds();
        if (live)
            engine.process_block_live(x, static_cast<unsigned long>(hop), audio.channels, rate);
        else
            engine.process_block(x, static_cast<unsigned long>(hop), audio.channels, rate);
        const double dt = thread_cpu_seconds() - c0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        pace();
        if (++frame == 1) continue;  // set-up, made before streaming on the device path
        f.worst_block = std::max(f.worst_block, dt);
        f.worst_wall = std::max(f.worst_wall, wall);
        f.block_cpu.push_back(dt);
        sum += dt;
        ++blocks;
    }
    if (live) engine.settle(std::chrono::seconds(30));
    f.speed = audio_secs / (cpu_seconds() - cpu0);
    f.mean_block = sum / static_cast<double>(std::max(blocks, 1L));
    if (engine.skipped_updates() != 0)
        std::fprintf(stderr, "warning: %lld updates skipped\n", engine.skipped_updates());
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// aubio's own tempo tracker on the same samples, written to a WAV file: audio s per CPU s.
std::optional<double> aubio_speed(const Audio& audio) {
    const std::filesystem::path wav =
        std::filesystem::temp_directory_path() / ("ritmora-bench-speed-" + std::to_string(getpid()) + ".wav");
    SF_INFO info{};
    info.samplerate = audio.rate;
    info.channels = audio.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(wav.c_str(), SFM_WRITE, &info);
    if (!f) return std::nullopt;
    const sf_count_t frames = static_cast<sf_count_t>(audio.samples.size() / static_cast<std::size_t>(audio.channels));
    sf_writef_float(f, audio.samples.data(), frames);
    sf_close(f);
    const std::string cmd = "aubio tempo -i '" + wav.string() + "' >/dev/null 2>&1";
    std::vector<double> speeds;
    for (int r = 0; r < REPEATS; ++r) {
        const double c0 = children_cpu_seconds();
        if (std::system(cmd.c_str()) != 0) break;
        speeds.push_back(static_cast<double>(frames) / audio.rate / (children_cpu_seconds() - c0));
    }
    std::filesystem::remove(wav);
    if (speeds.empty()) return std::nullopt;
    return median(speeds);
}

std::string json_text(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Audio audio;
    std::vector<int> sizes(std::begin(BUFFER_SIZES), std::end(BUFFER_SIZES));
    const char* file_arg = nullptr;
    bool with_aubio = true;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--buffer-size" && i + 1 < argc)
            sizes = {std::atoi(argv[++i])};
        else if (std::string(argv[i]) == "--as-specified")
            g_first_design = true;
        else if (std::string(argv[i]) == "--no-aubio")
            with_aubio = false;
        else
            file_arg = argv[i];
    }
    if (sizes.front() < 2) {
        std::fprintf(stderr, "usage: ritmora-bench-speed [--buffer-size N] [--as-specified] [--no-aubio] [FILE]\n");
        return 2;
    }
    const std::filesystem::path file =
        file_arg ? std::filesystem::path(file_arg) : std::filesystem::path(RITMORA_SHARED_DIR) / "audio" / DEFAULT_CLIP;
    if (!read_looped(file, &audio)) {
        if (file_arg) {
            std::fprintf(stderr, "ritmora-bench-speed: cannot read '%s'\n", file.c_str());
            return 1;
        }
        audio = synthetic();
    }
    const double audio_secs =
        static_cast<double>(audio.samples.size() / static_cast<std::size_t>(audio.channels)) / audio.rate;
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 0) load[0] = -1;
    std::printf(
        "{\"clip\": \"%s\", \"rate\": %d, \"channels\": %d, \"seconds\": %.1f, \"engine\": \"%s\", "
        "\"runs\": %d, \"load_1min\": %.2f, \"cores\": %u}\n",
        json_text(audio.name).c_str(), audio.rate, audio.channels, audio_secs,
        g_first_design ? "as first designed" : "every mend on", REPEATS, load[0], std::thread::hardware_concurrency());
    // Per buffer size (blocks of half of it): medians over the runs but for worst_block_us, the CPU
    // time of everything the audio callback runs for its longest block (levels, mix, onset function
    // and test, the rings' hand-over, a finished update's callbacks), each block taken at its best
    // run; worst_block_us_all_runs is the raw longest, and worst_block_wall_us (median run) adds the
    // time the machine took the thread away. x_realtime counts the worker's CPU time too, from runs
    // without the per-block timing (x_realtime_timed: the timed runs, their system calls included).
    double x512 = 0.0;
    for (int buffer : sizes) {
        const int hop = buffer / 2;
        const double period_us = 1e6 * hop / static_cast<double>(audio.rate);
        std::vector<double> speed, speed_timed, worst, wall, mean, offline, block_min;
        for (int r = 0; r < REPEATS; ++r) {
            const RunFigures f = run_once(audio, hop, true, true);
            if (block_min.empty()) block_min = f.block_cpu;
            for (std::size_t i = 0; i < std::min(block_min.size(), f.block_cpu.size()); ++i)
                block_min[i] = std::min(block_min[i], f.block_cpu[i]);
            speed_timed.push_back(f.speed);
            worst.push_back(1e6 * f.worst_block);
            wall.push_back(1e6 * f.worst_wall);
            mean.push_back(1e6 * f.mean_block);
            speed.push_back(run_once(audio, hop, true, false).speed);
            offline.push_back(run_once(audio, hop, false, false).speed);
        }
        // The machine's interruptions (and a virtual machine's stolen time, which counts as the
        // thread's own) land on random blocks of some runs, while every run does the same work on
        // the same block: each block's shortest time over the runs, and the longest of those.
        const double w = 1e6 * *std::max_element(block_min.begin(), block_min.end());
        if (buffer == 512) x512 = median(speed);
        std::printf(
            "{\"buffer\": %d, \"x_realtime\": %.0f, \"worst_block_us\": %.1f, \"block_period_us\": %.1f, "
            "\"worst_block_pct\": %.2f, \"hop\": %d, \"mean_block_us\": %.1f, \"worst_block_us_all_runs\": %.1f, "
            "\"worst_block_wall_us\": %.1f, \"x_realtime_offline\": %.0f, \"x_realtime_timed\": %.0f}\n",
            buffer, median(speed), w, period_us, 100.0 * w / period_us, hop, median(mean),
            *std::max_element(worst.begin(), worst.end()), median(wall), median(offline), median(speed_timed));
        std::fflush(stdout);
    }
    if (with_aubio) {
        if (const std::optional<double> a = aubio_speed(audio)) {
            std::printf("{\"tool\": \"aubio tempo\", \"x_realtime\": %.0f", *a);
            if (x512 > 0.0)
                std::printf(", \"ritmora_x_realtime_512\": %.0f, \"ritmora_over_aubio\": %.2f", x512, x512 / *a);
            std::printf("}\n");
        } else {
            std::printf("{\"tool\": \"aubio tempo\", \"error\": \"could not run aubio\"}\n");
        }
    }
    return 0;
}
