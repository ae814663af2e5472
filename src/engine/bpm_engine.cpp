#include "engine/bpm_engine.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "engine/capture.h"
#include "engine/dsp.h"
#include "engine/onset.h"
#include "engine/tempo.h"

namespace ritmora {

using namespace engine;

namespace {

// Block path tuning.
constexpr double HIGHPASS_HZ = 20.0;                     // Hz, corner of the input high-pass
constexpr std::size_t MIX_CHUNK = onset_consts::N_FFT;   // samples mixed and filtered at a time
constexpr std::size_t LEVEL_CHANNELS_RESERVED = 64;      // channel levels held without allocating
constexpr auto STOP_WAIT = std::chrono::seconds(2);      // longest wait of stop()
constexpr std::size_t COMMAND_CAPACITY = 256;            // queued tempo operations

double system_wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// Samples that are not finite count as silence, so one bad sample cannot poison the filter state.
inline float clean(float v) { return std::isfinite(v) ? v : 0.0f; }

// A tempo operation from the UI thread, applied by the audio thread before a block.
struct Command {
    enum class Kind { ApplyPreset, InjectPrior, ClearTapPrior } kind = Kind::ClearTapPrior;
    double v[5] = {0, 0, 0, 0, 0};
};

// Single-consumer queue: producers take a mutex among themselves, the audio thread never waits.
class CommandQueue {
public:
    bool push(const Command& c) {
        std::lock_guard lock(producer_mutex_);
        const std::size_t t = tail_.load(std::memory_order_relaxed);
        if (t - head_.load(std::memory_order_acquire) >= COMMAND_CAPACITY) return false;
        slots_[t % COMMAND_CAPACITY] = c;
        tail_.store(t + 1, std::memory_order_release);
        return true;
    }
    template <typename F>
    void drain(F&& apply) {
        std::size_t h = head_.load(std::memory_order_relaxed);
        const std::size_t t = tail_.load(std::memory_order_acquire);
        for (; h != t; ++h) apply(slots_[h % COMMAND_CAPACITY]);
        head_.store(h, std::memory_order_release);
    }

private:
    std::array<Command, COMMAND_CAPACITY> slots_{};
    std::atomic<std::size_t> head_{0}, tail_{0};
    std::mutex producer_mutex_;
};

EngineParams sanitised(EngineParams p) {
    const EngineParams defaults;
    p.hop_size = std::max(p.hop_size, 1);
    if (!positive_finite(p.min_bpm)) p.min_bpm = defaults.min_bpm;
    if (!positive_finite(p.max_bpm)) p.max_bpm = defaults.max_bpm;
    if (!positive_finite(p.prior_bpm)) p.prior_bpm = defaults.prior_bpm;
    if (!std::isfinite(p.mul2_gate)) p.mul2_gate = defaults.mul2_gate;
    if (!std::isfinite(p.div2_gate)) p.div2_gate = defaults.div2_gate;
    if (!std::isfinite(p.tap_guide_frac)) p.tap_guide_frac = defaults.tap_guide_frac;
    return p;
}

}  // namespace

// Everything built from the sample rate of the first block.
struct RateState {
    explicit RateState(double r, int hop)
        : rate(r),
          sizes(derive_sizes(r, hop)),
          odf(std::make_unique<SuperFluxOdf>(r)),
          tempo(std::make_unique<TempoBuffers>(sizes)) {}
    double rate;
    DerivedSizes sizes;
    std::unique_ptr<SuperFluxOdf> odf;
    std::unique_ptr<TempoBuffers> tempo;
};

struct BPMEngine::Impl {
    Impl(EngineParams p, EngineCallbacks c, WallClock wc, std::unique_ptr<audio::LoopbackFacility> lb)
        : params(sanitised(std::move(p))),
          cb(std::move(c)),
          clock(wc ? std::move(wc) : WallClock(system_wall_clock)),
          loopback(std::move(lb)),
          tracker(params, cb, status, clock) {
        levels.reserve(LEVEL_CHANNELS_RESERVED);
        level_acc.reserve(LEVEL_CHANNELS_RESERVED);
    }
    ~Impl() { delete prepared.exchange(nullptr); }

    const EngineParams params;
    const EngineCallbacks cb;
    const WallClock clock;
    std::unique_ptr<audio::LoopbackFacility> loopback;
    EngineStatus status;
    TempoTracker tracker;
    CommandQueue commands;

    // Block path (audio thread).
    std::atomic<RateState*> prepared{nullptr};
    std::atomic<bool> adopted{false};
    std::optional<Biquad> highpass;
    std::unique_ptr<SuperFluxOdf> odf;
    OnsetDetector onset;
    SlidingWindow<onset_consts::N_FFT> window;
    std::array<float, MIX_CHUNK> chunk{};
    std::vector<float> levels;
    std::vector<double> level_acc;

    // Lifecycle (UI thread and engine thread).
    std::atomic<bool> running{false};
    std::thread thread;
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool thread_done = true;

    void process_block(const float* x, unsigned long frames, int channels, double rate,
                       std::optional<double> adc_time);
    void drain_commands();
    void setup(double rate);
    void prepare(double rate);
    void process_frame(double rms);
    void run();
};

void BPMEngine::Impl::prepare(double rate) {
    if (adopted.load()) return;
    delete prepared.exchange(new RateState(rate, params.hop_size));
}

void BPMEngine::Impl::setup(double rate) {
    std::unique_ptr<RateState> rs(prepared.exchange(nullptr));
    if (!rs || rs->rate != rate) rs = std::make_unique<RateState>(rate, params.hop_size);
    if (HIGHPASS_HZ < 0.5 * rate) highpass.emplace(butterworth_highpass2(HIGHPASS_HZ, rate));
    odf = std::move(rs->odf);
    tracker.attach(std::move(rs->tempo));
    adopted.store(true);
}

void BPMEngine::Impl::drain_commands() {
    commands.drain([this](const Command& c) {
        switch (c.kind) {
            case Command::Kind::ApplyPreset: tracker.apply_preset(c.v[0], c.v[1], c.v[2], c.v[3], c.v[4]); break;
            case Command::Kind::InjectPrior: tracker.inject_prior(c.v[0]); break;
            case Command::Kind::ClearTapPrior: tracker.clear_tap_prior(); break;
        }
    });
}

void BPMEngine::Impl::process_block(const float* x, unsigned long frames, int channels, double rate,
                                    std::optional<double> adc_time) {
    drain_commands();
    if (!x || frames == 0 || channels <= 0 || !positive_finite(rate)) return;
    if (adc_time) tracker.measure_adc_clock(frames, *adc_time, rate);

    const std::size_t nch = static_cast<std::size_t>(channels);
    if (levels.capacity() < nch) {  // a device with more channels than reserved: once
        levels.reserve(nch);
        level_acc.reserve(nch);
    }
    level_acc.assign(nch, 0.0);
    if (!tracker.attached()) setup(rate);

    // One pass: channel energies for the levels, then the mono mix in chunks through the high-pass
    // into the analysis window.
    double sumsq = 0.0;
    for (unsigned long off = 0; off < frames; off += MIX_CHUNK) {
        const std::size_t len = std::min<std::size_t>(MIX_CHUNK, frames - off);
        const float* src = x + off * nch;
        if (nch == 1) {
            double e = 0.0;
            for (std::size_t i = 0; i < len; ++i) {
                const float v = clean(src[i]);
                chunk[i] = v;
                e += static_cast<double>(v) * v;
            }
            level_acc[0] += e;
            sumsq += e;
        } else if (nch == 2) {
            double e0 = 0.0, e1 = 0.0, em = 0.0;
            for (std::size_t i = 0; i < len; ++i) {
                const double l = clean(src[2 * i]), r = clean(src[2 * i + 1]);
                e0 += l * l;
                e1 += r * r;
                const float m = static_cast<float>((l + r) / 2.0);
                chunk[i] = m;
                em += static_cast<double>(m) * m;
            }
            level_acc[0] += e0;
            level_acc[1] += e1;
            sumsq += em;
        } else {
            for (std::size_t i = 0; i < len; ++i) {
                double s = 0.0;
                for (std::size_t c = 0; c < nch; ++c) {
                    const double v = clean(src[i * nch + c]);
                    level_acc[c] += v * v;
                    s += v;
                }
                const float m = static_cast<float>(s / static_cast<double>(nch));
                chunk[i] = m;
                sumsq += static_cast<double>(m) * m;
            }
        }
        if (highpass) highpass->process(chunk.data(), len);
        window.push(chunk.data(), len);
    }
    if (cb.on_level) {
        levels.resize(nch);
        for (std::size_t c = 0; c < nch; ++c)
            levels[c] = static_cast<float>(std::sqrt(level_acc[c] / static_cast<double>(frames)));
        cb.on_level(std::span<const float>(levels.data(), nch));
    }
    process_frame(std::sqrt(sumsq / static_cast<double>(frames)));
}

void BPMEngine::Impl::process_frame(double rms) {
    const double flux = odf->compute(window.data());
    const bool update_due = tracker.push_odf(flux);
    const OnsetDetector::Decision d = onset.decide(flux, rms, clock);
    if (cb.on_debug_odf) cb.on_debug_odf(flux, d.thr, d.is_onset);
    if (d.is_onset) {
        tracker.record_onset(d.now);
        if (cb.on_beat) cb.on_beat();
    }
    if (update_due) tracker.update();
}

void BPMEngine::Impl::run() {
    CaptureSink sink;
    sink.running = &running;
    sink.block = [this](const float* x, unsigned long frames, int channels, double rate, std::optional<double> adc) {
        process_block(x, frames, channels, rate, adc);
    };
    sink.loopback_clock = [this](unsigned long frames, double rate) { tracker.measure_loopback_clock(frames, rate); };
    sink.prepare = [this](double rate) { prepare(rate); };
    sink.error = [this](const std::string& text) {
        if (cb.on_error) cb.on_error(text);
    };
    const unsigned long hop = static_cast<unsigned long>(params.hop_size);
    try {
        if (params.loopback) {
            if (!loopback) loopback = audio::make_system_loopback();
            run_loopback_path(sink, *loopback, params.sc_device_name, hop);
        } else {
            run_device_path(sink, params.device_index, hop);
        }
    } catch (const std::exception& e) {
        sink.error(e.what());
    }
}

// --- Public interface ---

BPMEngine::BPMEngine(EngineParams p, EngineCallbacks cb, WallClock clock,
                     std::unique_ptr<audio::LoopbackFacility> loopback)
    : impl_(std::make_shared<Impl>(std::move(p), std::move(cb), std::move(clock), std::move(loopback))) {}

BPMEngine::~BPMEngine() { stop(); }

void BPMEngine::start() {
    Impl& s = *impl_;
    std::lock_guard lock(s.done_mutex);
    if (!s.thread_done) return;  // a previous run's thread has not ended yet (stuck in a device call)
    if (s.running.exchange(true)) return;
    if (s.thread.joinable()) s.thread.join();  // a previous run that has ended
    s.thread_done = false;
    s.thread = std::thread([self = impl_] {
        self->run();
        {
            std::lock_guard done(self->done_mutex);
            self->thread_done = true;
        }
        self->done_cv.notify_all();
    });
}

void BPMEngine::stop() {
    Impl& s = *impl_;
    s.running.store(false);
    if (!s.thread.joinable()) return;
    bool done;
    {
        std::unique_lock lock(s.done_mutex);
        done = s.done_cv.wait_for(lock, STOP_WAIT, [&] { return s.thread_done; });
    }
    // A thread stuck in a device call is let go; it holds the engine's state until it ends.
    if (done) s.thread.join();
    else s.thread.detach();
}

void BPMEngine::apply_preset(double min_bpm, double max_bpm, double prior_bpm, double mul2_gate, double div2_gate) {
    if (!positive_finite(min_bpm) || !positive_finite(max_bpm) || !positive_finite(prior_bpm) ||
        !std::isfinite(mul2_gate) || !std::isfinite(div2_gate))
        return;
    Command c{Command::Kind::ApplyPreset, {min_bpm, max_bpm, prior_bpm, mul2_gate, div2_gate}};
    impl_->commands.push(c);
}

void BPMEngine::inject_prior(double bpm) {
    if (!positive_finite(bpm)) return;
    impl_->commands.push(Command{Command::Kind::InjectPrior, {bpm, 0, 0, 0, 0}});
}

void BPMEngine::clear_tap_prior() { impl_->commands.push(Command{Command::Kind::ClearTapPrior, {}}); }

void BPMEngine::set_div2_gate(double v) { impl_->status.div2_gate.store(v, std::memory_order_relaxed); }
void BPMEngine::set_mul2_gate(double v) { impl_->status.mul2_gate.store(v, std::memory_order_relaxed); }
double BPMEngine::div2_gate() const { return impl_->status.div2_gate.load(std::memory_order_relaxed); }
double BPMEngine::mul2_gate() const { return impl_->status.mul2_gate.load(std::memory_order_relaxed); }
double BPMEngine::prior_bpm() const { return impl_->status.prior_bpm.load(std::memory_order_relaxed); }
bool BPMEngine::tap_prior_active() const { return impl_->status.tap_prior_active.load(std::memory_order_relaxed); }
bool BPMEngine::prior_adapted() const { return impl_->status.prior_adapted.load(std::memory_order_relaxed); }
int BPMEngine::beat_grid_beats() const { return impl_->tracker.beat_grid().beats(); }
bool BPMEngine::beat_grid_active() const { return impl_->tracker.beat_grid().active(); }
double BPMEngine::beat_grid_last_delta() const {
    return impl_->tracker.beat_grid().last_delta();
}
bool BPMEngine::precision_active() const { return impl_->status.precision_active.load(std::memory_order_relaxed); }

void BPMEngine::process_block(const float* interleaved, unsigned long frames, int channels, double rate,
                              std::optional<double> adc_time) {
    impl_->process_block(interleaved, frames, channels, rate, adc_time);
}

}  // namespace ritmora
