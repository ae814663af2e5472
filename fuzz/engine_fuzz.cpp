// Arbitrary sample values through the whole analysis: the input's bytes, read as 32-bit floats
// (NaN, infinities, denormals, full-scale squares all reachable), repeated to a few seconds of
// audio at a rate, channel count and block size taken from its first bytes. Nothing may crash,
// and every value the engine reports must be finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/bpm_engine.h"

using namespace ritmora;

namespace {

constexpr double AUDIO_SECONDS = 4.5;  // past the 4 s from which a tempo is estimated
constexpr int RATES[] = {8000, 22050, 44100, 48000, 96000};
constexpr int HOPS[] = {64, 128, 256, 512, 1024};

void finite_or_die(double v) {
    if (!std::isfinite(v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3 + sizeof(float)) return 0;
    const int rate = RATES[data[0] % 5];
    const int channels = 1 + data[1] % 4;
    const int hop = HOPS[data[2] % 5];
    std::vector<float> pattern((size - 3) / sizeof(float));
    std::memcpy(pattern.data(), data + 3, pattern.size() * sizeof(float));

    EngineParams p;
    p.hop_size = hop;
    EngineCallbacks cb;
    cb.on_beat = [] {};
    cb.on_bpm = [](std::optional<double> bpm) {
        if (bpm && (!std::isfinite(*bpm) || *bpm <= 0.0)) std::abort();
    };
    cb.on_error = [](const std::string&) {};
    cb.on_level = [](std::span<const float> levels) {
        for (float l : levels) finite_or_die(l);
    };
    cb.on_beat_phase = finite_or_die;
    cb.on_debug_odf = [](double flux, double thr, bool) {
        finite_or_die(flux);
        finite_or_die(thr);
    };
    cb.on_debug_acf = [](double conf, const std::string&) { finite_or_die(conf); };
    cb.on_confidence = finite_or_die;
    cb.on_stabilized = finite_or_die;
    double t = 1.8e9;
    const double block_s = static_cast<double>(hop) / rate;
    BPMEngine engine(p, cb, [&t] { return t; });

    const std::size_t per_block = static_cast<std::size_t>(hop) * static_cast<std::size_t>(channels);
    std::vector<float> block(per_block);
    std::size_t at = 0;
    const long blocks = static_cast<long>(AUDIO_SECONDS / block_s);
    for (long b = 0; b < blocks; ++b) {
        for (float& s : block) {
            s = pattern[at];
            at = (at + 1) % pattern.size();
        }
        engine.process_block(block.data(), static_cast<unsigned long>(hop), channels, rate, t);
        t += block_s;
    }
    return 0;
}
