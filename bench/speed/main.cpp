// Engine speed: seconds of audio analysed per CPU second at each offered buffer size, and the
// worst time of one block and of one tempo-update block as a fraction of the block period.
// Usage: ritmora-bench-speed [FILE] (default: a shared clip looped to 60 s; synthetic without it).

#include <sndfile.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/bpm_engine.h"
#include "engine/tempo.h"

namespace {

constexpr double CLIP_SECS = 60.0;
constexpr int BUFFER_SIZES[] = {128, 256, 512, 1024, 2048};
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

}  // namespace

int main(int argc, char** argv) {
    Audio audio;
    const std::filesystem::path file =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path(RITMORA_SHARED_DIR) / "audio" / DEFAULT_CLIP;
    if (!read_looped(file, &audio)) {
        if (argc > 1) {
            std::fprintf(stderr, "ritmora-bench-speed: cannot read '%s'\n", file.c_str());
            return 1;
        }
        audio = synthetic();
    }
    const std::size_t total_frames = audio.samples.size() / static_cast<std::size_t>(audio.channels);
    const double audio_secs = static_cast<double>(total_frames) / audio.rate;
    std::printf("clip: %s (%d Hz, %d ch, %.1f s)\n", audio.name.c_str(), audio.rate, audio.channels, audio_secs);
    std::printf("%7s %5s %10s %10s %13s %13s %13s %8s %10s %10s\n", "buffer", "hop", "x realtime", "block ms",
                "first block", "worst block", "worst update", "updates", "mean us", "update us");

    for (int buffer : BUFFER_SIZES) {
        const int hop = buffer / 2;
        const ritmora::engine::DerivedSizes sz = ritmora::engine::derive_sizes(audio.rate, hop);
        long long frames_done = 0;
        const double rate = audio.rate;
        ritmora::EngineParams p;
        p.buffer_size = buffer;
        p.hop_size = hop;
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

        const double period_s = hop / rate;
        double first = 0.0, worst_block = 0.0, worst_update = 0.0, sum_update = 0.0, sum_other = 0.0;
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
                first = dt;  // builds the rate-dependent state (done before streaming on the live path)
                continue;
            }
            worst_block = std::max(worst_block, dt);
            if (frame >= sz.n && frame % sz.update_every == 0) {
                ++updates;
                sum_update += dt;
                worst_update = std::max(worst_update, dt);
            } else {
                ++others;
                sum_other += dt;
            }
        }
        const double cpu = cpu_seconds() - cpu0;
        std::printf("%7d %5d %9.0fx %10.3f %12.1f%% %12.2f%% %12.2f%% %8ld %10.1f %10.1f\n", buffer, hop,
                    audio_secs / cpu, period_s * 1e3, 100.0 * first / period_s, 100.0 * worst_block / period_s,
                    100.0 * worst_update / period_s, updates, 1e6 * sum_other / static_cast<double>(std::max(others, 1L)),
                    1e6 * sum_update / static_cast<double>(std::max(updates, 1L)));
    }
    return 0;
}
