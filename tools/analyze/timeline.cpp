/*
 * Feeds a loaded file to the tempo engine block by block and turns its callbacks into a list of
 * timed events. Time is the number of frames fed so far divided by the sample rate, and the
 * engine's clock and the event stamps both derive from that one count, so real time plays no part
 * in either. The remaining functions translate mend names into switches and render events and the
 * closing summary as JSON or plain text.
 */
#include "timeline.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "audio_file.h"
#include "engine/bpm_engine.h"

namespace ritmora::analyze {

Timeline analyze_file(const std::filesystem::path& file, const Options& opt) {
    const Audio audio = load_audio(file, opt.rate);
    Timeline tl;
    // The clock and the callbacks hold references to this count, the audio and the timeline, so
    // all three are declared before the engine and outlive it.
    long long frames_done = 0;
    auto t_now = [&] { return static_cast<double>(frames_done) / audio.rate; };

    EngineParams p;
    p.buffer_size = opt.buffer_size;
    p.hop_size = opt.buffer_size / 2;
    p.mends = opt.mends;
    EngineCallbacks cb;
    // An empty value is stored too, so losing the tempo at the end leaves final_bpm empty and not
    // at the last number.
    cb.on_bpm = [&](std::optional<double> bpm) {
        tl.events.push_back({Event::Kind::Bpm, t_now(), bpm, {}});
        tl.final_bpm = bpm;
    };
    cb.on_debug_acf = [&](double conf, const std::string& fix) {
        tl.events.push_back({Event::Kind::Acf, t_now(), conf, fix});
    };
    cb.on_beat = [&] { tl.events.push_back({Event::Kind::Onset, t_now(), std::nullopt, {}}); };
    cb.on_beat_phase = [&](double beat) {
        // The beat arrives on the engine's clock, which starts at SIM_EPOCH; subtracting that
        // gives seconds from the start of the file.
        tl.events.push_back({Event::Kind::BeatPhase, t_now(), beat - SIM_EPOCH, {}});
    };
    cb.on_tempo_change = [&] { tl.events.push_back({Event::Kind::TempoChange, t_now(), std::nullopt, {}}); };
    BPMEngine engine(p, cb, [&] { return SIM_EPOCH + t_now(); });
    feed_blocks(audio, p.hop_size, [&](const float* x, std::size_t frames) {
        // The count moves before the block is processed, so events carry the time of the block's
        // end: with 256-frame blocks at 44100 Hz the first are stamped about 0.0058 s.
        frames_done += static_cast<long long>(frames);
        engine.process_block(x, static_cast<unsigned long>(frames), audio.channels, audio.rate);
    });
    tl.duration = t_now();
    return tl;
}

std::vector<std::string> mend_names() {
    std::vector<std::string> out;
    for (const EngineMend& m : ENGINE_MENDS) out.emplace_back(m.name);
    return out;
}

// Builds the set in a local copy and assigns it only at the end, so an unknown name leaves *out as
// it was.
bool parse_mends(const std::string& list, EngineMends* out) {
    if (list == "all") {
        *out = EngineMends::all();
        return true;
    }
    EngineMends m = EngineMends::none();
    if (list != "none") {
        std::size_t start = 0;
        // The comparison includes the size so that the empty piece after a trailing comma is
        // looked up too. For "a,b" the pieces start at 0 and 2, then start becomes 4 and the loop
        // ends.
        while (start <= list.size()) {
            const std::size_t end = std::min(list.find(',', start), list.size());
            const EngineMend* mend = find_mend(std::string_view(list).substr(start, end - start));
            if (!mend) return false;
            // The table entry holds a pointer to the member to switch on, so a repeated name has
            // no further effect.
            m.*(mend->field) = true;
            start = end + 1;
        }
    }
    *out = m;
    return true;
}

namespace {

constexpr int T_DECIMALS = 4;     // s
constexpr int BPM_DECIMALS = 2;   // BPM, as reported
constexpr int CONF_DECIMALS = 4;  // confidence

std::string opt_number(const std::optional<double>& v, int decimals) { return v ? json_number(*v, decimals) : "null"; }

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

std::string json_number(double v, int decimals) {
    // JSON has no form for infinity or NaN.
    if (!std::isfinite(v)) return "null";
    const double scale = std::pow(10.0, decimals);
    double r = std::round(v * scale) / scale;
    // A small negative such as -0.001 at two decimals rounds to -0.0, which compares equal to zero
    // and is replaced here.
    if (r == 0.0) r = 0.0;  // no "-0"
    char buf[64];
    // to_chars ignores the locale, so the decimal sign is a point everywhere. It writes no
    // terminating null, hence the string is built up to res.ptr.
    const std::to_chars_result res = std::to_chars(buf, buf + sizeof buf, r);
    std::string s(buf, res.ptr);
    // 30 prints as "30" and gains ".0"; a form with an exponent, such as 1e+22, stays as it is.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string json_line(const Event& e) {
    const std::string t = "{\"t\": " + json_number(e.t, T_DECIMALS) + ", \"event\": ";
    switch (e.kind) {
        case Event::Kind::Bpm: return t + "\"bpm\", \"bpm\": " + opt_number(e.value, BPM_DECIMALS) + "}";
        case Event::Kind::Acf:
            return t + "\"acf\", \"conf\": " + opt_number(e.value, CONF_DECIMALS) + ", \"fix\": " + json_string(e.fix) +
                   "}";
        case Event::Kind::Onset: return t + "\"onset\"}";
        case Event::Kind::BeatPhase: return t + "\"beat_phase\", \"beat\": " + opt_number(e.value, T_DECIMALS) + "}";
        case Event::Kind::TempoChange: return t + "\"tempo_change\"}";
        case Event::Kind::SentBpm: return t + "\"/bpm\", \"bpm\": " + opt_number(e.value, BPM_DECIMALS) + "}";
        case Event::Kind::SentBeat:
            return t + "\"/beat\", \"bar\": " + std::to_string(static_cast<int>(e.value.value_or(0.0))) + "}";
    }
    // Reached only if the kind holds a value outside the enumeration.
    return t + "\"unknown\"}";
}

std::string json_end(const Timeline& tl) {
    return "{\"t\": " + json_number(tl.duration, T_DECIMALS) +
           ", \"event\": \"end\", \"bpm\": " + opt_number(tl.final_bpm, BPM_DECIMALS) + "}";
}

// A missing tempo prints as "none" for a Bpm event, while the other kinds that carry a number fall
// back to 0.
std::string text_line(const Event& e) {
    const std::string t = fixed(e.t, 3) + " s  ";
    switch (e.kind) {
        case Event::Kind::Bpm: return t + "BPM " + (e.value ? fixed(*e.value, 2) : std::string("none"));
        case Event::Kind::Acf:
            return t + "confidence " + fixed(e.value.value_or(0.0), 3) + (e.fix.empty() ? "" : "  correction " + e.fix);
        case Event::Kind::Onset: return t + "onset";
        case Event::Kind::BeatPhase: return t + "next beat at " + fixed(e.value.value_or(0.0), 3) + " s";
        case Event::Kind::TempoChange: return t + "tempo change";
        case Event::Kind::SentBpm: return t + "/bpm " + fixed(e.value.value_or(0.0), 2);
        case Event::Kind::SentBeat: return t + "/beat  bar " + std::to_string(static_cast<int>(e.value.value_or(0.0)));
    }
    return t;
}

// Shows the tempo that stood when the audio ran out, or "none" if there was none by then.
std::string text_end(const Timeline& tl) {
    return "final tempo: " + (tl.final_bpm ? fixed(*tl.final_bpm, 2) + " BPM" : std::string("none")) + " after " +
           fixed(tl.duration, 3) + " s of audio";
}

}  // namespace ritmora::analyze
