/*
 * Makes test signals, plays them to the engine in simulated time and keeps what the engine
 * reports. The signals are deterministic, so a run can be repeated and compared event by event. In
 * a full run the feed moves its clock and the recorder's block number on before it hands over a
 * block, and the callbacks then stamp each report with that number. The callbacks and the clock
 * hold pointers to the recorder and the feed, so both must outlive the engine that uses them and
 * must not be moved meanwhile.
 */
#pragma once
// Synthetic signals and a recording harness for the engine tests.

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/bpm_engine.h"

namespace ritmora::test {

// A deterministic noise source (same values on every platform).
class Lcg {
public:
    explicit Lcg(std::uint32_t seed) : s_(seed) {}
    float next() {  // uniform in [-1, 1)
        // Relies on unsigned arithmetic wrapping at 2^32; a signed or wider type would change the
        // sequence.
        s_ = s_ * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly: 0 gives -1, and the largest,
        // 16777215, gives just under 1.
        return static_cast<float>(s_ >> 8) / 8388608.0f - 1.0f;
    }

private:
    std::uint32_t s_;
};

// Mono clicks (a short low thump plus a noise burst) every 60 / bpm s from first_s on.
inline std::vector<float> click_train(double bpm, double seconds, int rate, double first_s = 0.05, float amp = 0.8f,
                                      std::uint32_t seed = 1) {
    // Starts silent, since clicks are added onto it and may overlap when the period is under 30
    // ms.
    std::vector<float> out(static_cast<std::size_t>(seconds * rate), 0.0f);
    // One generator serves the whole train, so the clicks differ in their noise while the same
    // seed gives the same train.
    Lcg noise(seed);
    const double period = 60.0 / bpm;
    // 30 ms is five time constants of the 6 ms decay below: the click is cut where it has fallen
    // to about 0.7 %.
    const std::size_t len = static_cast<std::size_t>(0.03 * rate);
    // The tempo must be above zero: a negative period would never reach the end.
    for (double t = first_s; t < seconds; t += period) {
        // Each start is rounded from the running time, so a period that is no whole number of
        // samples does not drift.
        const std::size_t start = static_cast<std::size_t>(std::llround(t * rate));
        // The second bound cuts a click that runs past the end, and skips one whose start rounds
        // to the end itself.
        for (std::size_t j = 0; j < len && start + j < out.size(); ++j) {
            const double tj = static_cast<double>(j) / rate;
            const double env = std::exp(-tj / 0.006);
            out[start + j] += static_cast<float>(
                amp * env * (0.6 * std::sin(2.0 * std::numbers::pi * 70.0 * tj) + 0.4 * noise.next()));
        }
    }
    return out;
}

// An onset-strength pulse train: a bump about two frames wide every `period` frames.
inline double pulse_value(long frame, double period) {
    // Takes the distance to the nearest pulse, before or after. At 120 BPM and 172.27 frames a
    // second the period is 86.13, so frame 86 lies 0.13 from a pulse and gives about 0.99. Frames
    // count from 0 up; a period far longer than the run gives a single pulse at frame 0.
    const double phase = std::fmod(static_cast<double>(frame), period);
    const double d = std::min(phase, period - phase);
    return std::exp(-0.5 * (d / 1.2) * (d / 1.2));
}

// Everything the engine reports, in order, with the block that produced it.
struct Recorded {
    std::string kind;  // "beat", "bpm", "level", "phase", "odf", "acf", "curve", "conf", "stab", "change"
    long block = 0;
    // Empty for kinds that carry no value, and for a "bpm" report made without a tempo.
    std::optional<double> value;
    // Their meaning depends on the kind: flux and threshold for "odf", confidence in `a` for "acf"
    // and "conf", the number of scores in `a` for "curve".
    double a = 0.0, b = 0.0;
    bool flag = false;
    std::string text;
    std::vector<double> list;
    // Compares the block too, so two runs are equal only if the same reports come at the same
    // moments.
    bool operator==(const Recorded&) const = default;
};

inline void PrintTo(const Recorded& r, std::ostream* os) {
    *os << r.kind << "@" << r.block;
    if (r.value) *os << " value=" << *r.value;
    *os << " a=" << r.a << " b=" << r.b << (r.flag ? " on" : "") << (r.text.empty() ? "" : " text=" + r.text)
        << " list[" << r.list.size() << "]";
}

inline Recorded make(const std::string& kind) {
    Recorded r;
    r.kind = kind;
    return r;
}

class Recorder {
public:
    std::vector<Recorded> events;
    // Whoever feeds the audio raises this before each block or frame, so the first one is number
    // 1.
    long block = 0;
    // Read at each report, so it can be switched during a run.
    bool keep_odf = true;

    // Without `optional` just the beat, tempo, error and level callbacks are set and the rest stay
    // as default-constructed, which lets a test run the engine without them.
    EngineCallbacks callbacks(bool optional = true) {
        EngineCallbacks cb;
        cb.on_beat = [this] { add(make("beat")); };
        cb.on_bpm = [this](std::optional<double> v) {
            Recorded r = make("bpm");
            r.value = v;
            add(r);
        };
        cb.on_error = [this](const std::string& t) {
            Recorded r = make("error");
            r.text = t;
            add(r);
        };
        cb.on_level = [this](std::span<const float> l) {
            Recorded r = make("level");
            // Copied, because a span only views the caller's memory.
            r.list.assign(l.begin(), l.end());
            add(r);
        };
        if (!optional) return cb;
        cb.on_beat_phase = [this](double t) {
            Recorded r = make("phase");
            r.value = t;
            add(r);
        };
        cb.on_debug_odf = [this](double flux, double thr, bool on) {
            if (!keep_odf) return;
            Recorded r = make("odf");
            r.a = flux;
            r.b = thr;
            r.flag = on;
            add(r);
        };
        cb.on_debug_acf = [this](double conf, const std::string& fix) {
            Recorded r = make("acf");
            r.a = conf;
            r.text = fix;
            add(r);
        };
        cb.on_debug_acf_curve = [this](std::span<const double> scores, std::span<const double> bpms) {
            Recorded r = make("curve");
            r.list.assign(bpms.begin(), bpms.end());
            // Keeps the tempi in full but of the scores only their number, enough to check that
            // the two match in length.
            r.a = static_cast<double>(scores.size());
            add(r);
        };
        cb.on_confidence = [this](double c) {
            Recorded r = make("conf");
            r.a = c;
            add(r);
        };
        cb.on_stabilized = [this](double v) {
            Recorded r = make("stab");
            r.value = v;
            add(r);
        };
        cb.on_tempo_change = [this] { add(make("change")); };
        return cb;
    }

    std::vector<Recorded> of(const std::string& kind) const {
        std::vector<Recorded> out;
        for (const Recorded& r : events)
            if (r.kind == kind) out.push_back(r);
        return out;
    }
    std::vector<double> bpms() const {  // reported tempi that are present
        std::vector<double> out;
        for (const Recorded& r : events)
            if (r.kind == "bpm" && r.value) out.push_back(*r.value);
        return out;
    }

private:
    void add(Recorded r) {
        r.block = block;
        events.push_back(std::move(r));
    }
};

// Feeds interleaved audio block by block with simulated wall-clock time (frames / rate from a
// fixed epoch, counted to the end of the current block).
class SimFeed {
public:
    // An arbitrary start for the wall clock; subtract it from a reported time to get seconds into
    // the audio.
    static constexpr double EPOCH = 1.0e9;
    SimFeed(int rate, int hop) : rate_(rate), hop_(hop) {}
    WallClock clock() {
        return [this] { return EPOCH + static_cast<double>(frames_) / rate_; };
    }
    // Can be called repeatedly: time and block numbers run on from the previous call. The last
    // block is shorter when the frames do not divide by the hop.
    void feed(BPMEngine& e, const std::vector<float>& x, int channels = 1, Recorder* rec = nullptr) {
        const std::size_t frames = x.size() / static_cast<std::size_t>(channels);
        for (std::size_t off = 0; off < frames; off += static_cast<std::size_t>(hop_)) {
            const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(hop_), frames - off);
            // Must come before process_block, so that the engine reads the time at which the block
            // ends.
            frames_ += static_cast<long long>(n);
            if (rec) ++rec->block;
            e.process_block(x.data() + off * static_cast<std::size_t>(channels), static_cast<unsigned long>(n),
                            channels, rate_);
        }
    }
    double seconds() const { return static_cast<double>(frames_) / rate_; }
    long long frames() const { return frames_; }
    // Lets time pass without audio, as in a gap between blocks.
    void advance(long long frames) { frames_ += frames; }

private:
    int rate_, hop_;
    long long frames_ = 0;
};

}  // namespace ritmora::test
