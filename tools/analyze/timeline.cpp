#include "timeline.h"

#include <sndfile.h>

#include <stdexcept>

#include "engine/bpm_engine.h"

namespace ritmora::analyze {

Timeline analyze_file(const std::filesystem::path& file, const Options& opt) {
    if (!std::filesystem::exists(file)) throw std::runtime_error("no such file: '" + file.string() + "'");
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) throw std::runtime_error("cannot read '" + file.string() + "': " + sf_strerror(nullptr));
    struct Closer {
        SNDFILE* f;
        ~Closer() { sf_close(f); }
    } closer{f};
    if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0)
        throw std::runtime_error("'" + file.string() + "' holds no audio");

    Timeline tl;
    const double rate = info.samplerate;
    long long frames_done = 0;
    auto t_now = [&] { return static_cast<double>(frames_done) / rate; };

    EngineParams p;
    p.buffer_size = opt.buffer_size;
    p.hop_size = opt.buffer_size / 2;
    EngineCallbacks cb;
    cb.on_bpm = [&](std::optional<double> bpm) {
        tl.events.push_back({Event::Kind::Bpm, t_now(), bpm, {}});
        tl.final_bpm = bpm;
    };
    cb.on_debug_acf = [&](double conf, const std::string& fix) {
        tl.events.push_back({Event::Kind::Acf, t_now(), conf, fix});
    };
    cb.on_beat = [&] { tl.events.push_back({Event::Kind::Onset, t_now(), std::nullopt, {}}); };
    cb.on_beat_phase = [&](double beat) {
        tl.events.push_back({Event::Kind::BeatPhase, t_now(), beat - SIM_EPOCH, {}});
    };
    BPMEngine engine(p, cb, [&] { return SIM_EPOCH + t_now(); });

    const int hop = p.hop_size;
    std::vector<float> buf(static_cast<std::size_t>(hop) * static_cast<std::size_t>(info.channels));
    for (;;) {
        const sf_count_t got = sf_readf_float(f, buf.data(), hop);
        if (got <= 0) break;
        frames_done += got;
        engine.process_block(buf.data(), static_cast<unsigned long>(got), info.channels, rate);
    }
    if (sf_error(f) != SF_ERR_NO_ERROR)
        throw std::runtime_error("cannot read '" + file.string() + "': " + sf_strerror(f));
    if (frames_done == 0) throw std::runtime_error("'" + file.string() + "' holds no audio");
    tl.duration = t_now();
    return tl;
}

}  // namespace ritmora::analyze
