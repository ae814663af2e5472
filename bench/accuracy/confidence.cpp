// How the confidence behaves on the shared clips: per clip, the distribution of the confidence of
// the updates that score lags, and how often the median score of an update (the confidence's
// scale) is zero or negative, so that the confidence rests on the 1e-10 floor.
// Usage: ritmora-bench-confidence [DIR] (default: the shared clips).

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/bpm_engine.h"

namespace {

// Sorts its own copy and interpolates linearly between the two values around position q * (size -
// 1). For 1, 2, 4 and q = 0.9 the position is 1.8, so the result is 2 + (4 - 2) * 0.8 = 3.6. An
// empty list gives 0, which is why a clip without updates prints a row of zeros.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const double k = q * static_cast<double>(v.size() - 1);
    const std::size_t lo = static_cast<std::size_t>(k);
    // At q = 1 the position is the last index itself, and the clamp keeps the upper neighbour
    // inside the vector.
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (k - static_cast<double>(lo));
}

double median_of(std::span<const double> s) {
    std::vector<double> v(s.begin(), s.end());
    return quantile(v, 0.5);
}

// Part of whole in percent; an empty whole counts as one.
double percent(long part, long whole) {
    return 100.0 * static_cast<double>(part) / static_cast<double>(std::max(whole, 1L));
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path(RITMORA_SHARED_DIR) / "audio";
    std::vector<std::filesystem::path> clips;
    std::error_code ec;
    // With the error code a directory that cannot be opened yields an empty range instead of an
    // exception, so it ends in the "no clips" message below.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().extension() == ".flac" || e.path().extension() == ".wav") clips.push_back(e.path());
    if (clips.empty()) {
        std::fprintf(stderr, "ritmora-bench-confidence: no clips in '%s'\n", dir.c_str());
        return 1;
    }
    // Directory iteration has no defined order; sorting keeps the rows comparable between runs.
    std::sort(clips.begin(), clips.end());
    std::printf("\n%-34s %7s %5s %5s %5s %5s %5s %7s %8s %8s\n", "clip", "updates", "min", "p10", "med", "p90", "max",
                "conf=1", "med<=0", "rejected");
    long all_updates = 0, all_nonpos = 0, all_one = 0, all_rejected = 0;
    for (const auto& clip : clips) {
        SF_INFO info{};
        SNDFILE* f = sf_open(clip.c_str(), SFM_READ, &info);
        // A clip that cannot be opened gets no row and adds nothing to the totals.
        if (!f) continue;
        std::vector<double> confs;
        long nonpos = 0, rejected = 0;
        long long frames = 0;
        // The callbacks write to this clip's locals by reference. Those are declared before the
        // engine, so they outlive it.
        ritmora::EngineCallbacks cb;
        cb.on_confidence = [&](double c) { confs.push_back(c); };
        cb.on_debug_acf_curve = [&](std::span<const double> scores, std::span<const double>) {
            if (median_of(scores) <= 0.0) ++nonpos;
        };
        cb.on_debug_acf = [&](double c, const std::string&) { rejected += c < 0.5; };
        const double rate = info.samplerate;
        // The engine's clock is the audio position, not real time, so a clip can be decoded at
        // full speed: 22050 frames at 44.1 kHz read as 1e9 + 0.5 s.
        ritmora::BPMEngine engine(ritmora::EngineParams{}, cb,
                                  [&] { return 1e9 + static_cast<double>(frames) / rate; });
        std::vector<float> buf(256 * static_cast<std::size_t>(info.channels));
        sf_count_t got;
        while ((got = sf_readf_float(f, buf.data(), 256)) > 0) {
            // Advanced before the block is processed, so a clock read inside process_block gives
            // the end of that block.
            frames += got;
            engine.process_block(buf.data(), static_cast<unsigned long>(got), info.channels, rate);
        }
        sf_close(f);
        const long n = static_cast<long>(confs.size());
        const long ones = std::count(confs.begin(), confs.end(), 1.0);
        std::printf("%-34s %7ld %5.2f %5.2f %5.2f %5.2f %5.2f %6.0f%% %7.0f%% %7.0f%%\n", clip.filename().c_str(), n,
                    quantile(confs, 0.0), quantile(confs, 0.1), quantile(confs, 0.5), quantile(confs, 0.9),
                    quantile(confs, 1.0), percent(ones, n), percent(nonpos, n), percent(rejected, n));
        // The totals add counts, not percentages, so a clip with more updates weighs more in the
        // last row.
        all_updates += n;
        all_nonpos += nonpos;
        all_one += ones;
        all_rejected += rejected;
    }
    std::printf("%-34s %7ld %35s %6.0f%% %7.0f%% %7.0f%%\n", "all", all_updates, "", percent(all_one, all_updates),
                percent(all_nonpos, all_updates), percent(all_rejected, all_updates));
    return 0;
}
