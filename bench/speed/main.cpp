// Engine speed: seconds of audio analysed per CPU second at each offered buffer size, and the
// worst time of one block and of one tempo-update block as a fraction of the block period.
// Usage: ritmora-bench-speed [--buffer-size N] [--as-specified] [FILE] (default: every offered size, a shared clip
// looped to 60 s; synthetic clicks without the clips).

#include <sndfile.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/bpm_engine.h"
#include "engine/tempo.h"

namespace {

constexpr double CLIP_SECS = 60.0;
constexpr int BUFFER_SIZES[] = {128, 256, 512, 1024, 2048};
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
    const std::size_t want = static_cast<std::size_t>(CLIP_SECS * info.samplerate) * static_cast<std::size_t>(info.channels);
    out->samples.clear();
    while (out->samples.size() < want)
        out->samples.insert(out->samples.end(), data.begin(),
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

struct RunFigures {
    double speed = 0.0;         // audio s per CPU s
    double worst_block = 0.0;   // s, any block but the first
    double worst_update = 0.0;  // s, blocks that run a tempo update
    double mean_update = 0.0;   // s
    double mean_block = 0.0;    // s, blocks without an update
    double first_block = 0.0;   // s
};

bool g_first_design = false;  // --as-specified: every mend of the engine off

RunFigures run_once(const Audio& audio, int hop) {
    const std::size_t total_frames = audio.samples.size() / static_cast<std::size_t>(audio.channels);
    const double audio_secs = static_cast<double>(total_frames) / audio.rate;
    const ritmora::engine::DerivedSizes sz = ritmora::engine::derive_sizes(audio.rate, hop);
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

    RunFigures f;
    double sum_update = 0.0, sum_other = 0.0;
    long updates = 0, others = 0;
    std::size_t frame = 0;
    const double cpu0 = cpu_seconds();
    for (std::size_t off = 0; off + static_cast<std::size_t>(hop) <= total_frames; off += static_cast<std::size_t>(hop)) {
        frames_done += hop;
        const auto t0 = std::chrono::steady_clock::now();
        engine.process_block(audio.samples.data() + off * static_cast<std::size_t>(audio.channels),
                             static_cast<unsigned long>(hop), audio.channels, rate);
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++frame;
        if (frame == 1) {
            f.first_block = dt;
            continue;
        }
        f.worst_block = std::max(f.worst_block, dt);
        if (frame >= sz.n && frame % sz.update_every == 0) {
            ++updates;
            sum_update += dt;
            f.worst_update = std::max(f.worst_update, dt);
        } else {
            ++others;
            sum_other += dt;
        }
    }
    f.speed = audio_secs / (cpu_seconds() - cpu0);
    f.mean_update = sum_update / static_cast<double>(std::max(updates, 1L));
    f.mean_block = sum_other / static_cast<double>(std::max(others, 1L));
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    Audio audio;
    std::vector<int> sizes(std::begin(BUFFER_SIZES), std::end(BUFFER_SIZES));
    const char* file_arg = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--buffer-size" && i + 1 < argc) sizes = {std::atoi(argv[++i])};
        else if (std::string(argv[i]) == "--as-specified") g_first_design = true;
        else file_arg = argv[i];
    }
    if (sizes.front() < 2) {
        std::fprintf(stderr, "usage: ritmora-bench-speed [--buffer-size N] [--as-specified] [FILE]\n");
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
    std::printf("clip: %s (%d Hz, %d ch, %.1f s), engine %s\n", audio.name.c_str(), audio.rate, audio.channels,
                audio_secs, g_first_design ? "as first designed (every mend off)" : "with every mend on");
    std::printf("x realtime: audio seconds per CPU second (median of %d runs). Worst block and worst update\n"
                "frame as a fraction of the block period: best run / worst run (the worst run includes the\n"
                "machine's own interruptions). First block: set-up of the rate-dependent state, made before\n"
                "streaming on the device path.\n\n",
                REPEATS);
    std::printf("%7s %5s %10s %9s %11s %11s %11s %11s %11s %9s %9s %9s\n", "buffer", "hop", "x realtime", "block ms",
                "worst blk", "(worst run)", "worst upd", "(worst run)", "mean upd", "block us", "update us",
                "first");

    for (int buffer : sizes) {
        const int hop = buffer / 2;
        const double period_s = hop / static_cast<double>(audio.rate);
        std::vector<RunFigures> runs;
        for (int r = 0; r < REPEATS; ++r) runs.push_back(run_once(audio, hop));
        auto by = [&](auto field) {
            std::vector<double> v;
            for (const RunFigures& f : runs) v.push_back(f.*field);
            std::sort(v.begin(), v.end());
            return v;
        };
        const std::vector<double> speed = by(&RunFigures::speed);
        const std::vector<double> worst_block = by(&RunFigures::worst_block);
        const std::vector<double> worst_update = by(&RunFigures::worst_update);
        const std::vector<double> mean_update = by(&RunFigures::mean_update);
        const std::vector<double> mean_block = by(&RunFigures::mean_block);
        const std::vector<double> first = by(&RunFigures::first_block);
        auto pct = [&](double s) { return 100.0 * s / period_s; };
        std::printf("%7d %5d %9.0fx %9.3f %10.2f%% %10.2f%% %10.2f%% %10.2f%% %10.2f%% %9.1f %9.1f %8.1f%%\n", buffer, hop,
                    speed[speed.size() / 2], period_s * 1e3, pct(worst_block.front()), pct(worst_block.back()),
                    pct(worst_update.front()), pct(worst_update.back()), pct(mean_update[mean_update.size() / 2]),
                    1e6 * mean_block[mean_block.size() / 2], 1e6 * mean_update[mean_update.size() / 2],
                    pct(first.front()));
    }
    return 0;
}
