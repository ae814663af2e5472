#include "engine/bpm_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <pthread.h>
#endif

#include "engine/callback_gate.h"
#include "engine/capture.h"
#include "engine/dsp.h"
#include "engine/onset.h"
#include "engine/spsc_queue.h"
#include "engine/tempo.h"
#include "engine/tempo_worker.h"
#include "engine/update_handover.h"

namespace ritmora {

using namespace engine;

namespace {

// Block path tuning.
constexpr double HIGHPASS_HZ = 20.0;                          // Hz, corner of the input high-pass
constexpr std::size_t MIX_CHUNK = onset_consts::N_FFT;        // samples mixed and filtered at a time
constexpr std::size_t LEVEL_CHANNELS_RESERVED = 64;           // channel levels held without allocating
constexpr auto STOP_WAIT = std::chrono::seconds(2);           // longest wait of stop()
constexpr auto GATE_WAIT = std::chrono::milliseconds(500);    // for callbacks in progress at a stuck stop
constexpr std::size_t COMMAND_CAPACITY = 256;                 // queued tempo operations
constexpr const char* ENGINE_THREAD_NAME = "ritmora-engine";  // for top -H and the CPU split
constexpr const char* WORKER_THREAD_NAME = "ritmora-tempo";
constexpr double MAX_BLOCK_AGE_S = 0.5;  // a block older than this is dated as this old

void name_this_thread(const char* name) {
#ifdef __linux__
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}

double system_wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// Samples that are not finite count as silence, so one bad sample cannot poison the filter state;
// absurdly large ones are clipped, so the spectra and energies stay finite.
constexpr float SAMPLE_LIMIT = 1.0e6f;  // far above any real full scale (1.0)
inline float clean(float v) { return std::isfinite(v) ? std::clamp(v, -SAMPLE_LIMIT, SAMPLE_LIMIT) : 0.0f; }
inline float as_is(float v) { return v; }

// 1 when clean() would change the sample, else 0.
inline unsigned dirty(float v) { return !(std::fabs(v) <= SAMPLE_LIMIT) ? 1u : 0u; }

// True when clean() would leave every sample as it is: one vectorised pass.
bool all_clean(const float* x, std::size_t n) {
    unsigned bad = 0;
    for (std::size_t i = 0; i < n; ++i) bad |= dirty(x[i]);
    return bad == 0;
}

// The mono mix of `len` frames into `out` through `filter` (a copy of the high-pass, or none), the
// channels' energies (before it) added to `level_acc` and the mix's to `sumsq`. `in` is clean or
// as_is. Filtering each sample as it is mixed lets the mix's work run in the shadow of the
// filter's chain of dependent operations. With as_is the samples are checked in the same pass
// (no pass of its own, whose loads would wait for memory outside that shadow): false when one
// is not clean, with `level_acc` and `sumsq` untouched; the chunk is then mixed again with clean
// from the filter's state before it.
template <float (*in)(float), bool filtered>
bool mix_chunk(const float* src, std::size_t len, std::size_t nch, float* out, double* level_acc, double& sumsq,
               Biquad& filter) {
    constexpr bool check = in == as_is;
    auto put = [&](std::size_t i, float m) { out[i] = filtered ? filter.step(m) : m; };
    unsigned bad = 0;
    if (nch == 1) {
        double e = 0.0;
        for (std::size_t i = 0; i < len; ++i) {
            if constexpr (check) bad |= dirty(src[i]);
            const float v = in(src[i]);
            e += static_cast<double>(v) * v;
            put(i, v);
        }
        if (bad) return false;
        level_acc[0] += e;
        sumsq += e;
    } else if (nch == 2) {
        double e0 = 0.0, e1 = 0.0, em = 0.0;
        for (std::size_t i = 0; i < len; ++i) {
            if constexpr (check) bad |= dirty(src[2 * i]) | dirty(src[2 * i + 1]);
            const double l = in(src[2 * i]), r = in(src[2 * i + 1]);
            e0 += l * l;
            e1 += r * r;
            const float m = static_cast<float>((l + r) / 2.0);
            em += static_cast<double>(m) * m;
            put(i, m);
        }
        if (bad) return false;
        level_acc[0] += e0;
        level_acc[1] += e1;
        sumsq += em;
    } else {
        // The energies add up in place: the check comes first.
        if (check && !all_clean(src, len * nch)) return false;
        for (std::size_t i = 0; i < len; ++i) {
            double s = 0.0;
            for (std::size_t c = 0; c < nch; ++c) {
                const double v = in(src[i * nch + c]);
                level_acc[c] += v * v;
                s += v;
            }
            const float m = static_cast<float>(s / static_cast<double>(nch));
            sumsq += static_cast<double>(m) * m;
            put(i, m);
        }
    }
    return true;
}

template <float (*in)(float)>
bool mix_chunk(const float* src, std::size_t len, std::size_t nch, float* out, double* level_acc, double& sumsq,
               std::optional<Biquad>& highpass) {
    if (!highpass) {
        Biquad none;
        return mix_chunk<in, false>(src, len, nch, out, level_acc, sumsq, none);
    }
    Biquad local = *highpass;  // its state in registers for the loop
    if (!mix_chunk<in, true>(src, len, nch, out, level_acc, sumsq, local)) return false;
    *highpass = local;
    return true;
}

// A tempo operation from the UI thread, forwarded by the audio thread to the worker before a block.
using Command = WorkItem;

// UI threads push (a mutex among themselves), the audio thread drains and never waits.
class CommandQueue {
public:
    bool push(const Command& c) {
        std::lock_guard lock(producer_mutex_);
        return queue_.push(c);
    }
    template <typename F>
    void drain(F&& forward) {
        Command c;
        while (queue_.pop(&c)) forward(c);
    }

private:
    SpscQueue<Command, COMMAND_CAPACITY> queue_;
    std::mutex producer_mutex_;
};

EngineParams sanitised(EngineParams p) {
    const EngineParams defaults;
    p.hop_size = std::max(p.hop_size, 1);
    TempoPreset& t = p.preset;
    if (!positive_finite(t.min_bpm)) t.min_bpm = defaults.preset.min_bpm;
    if (!positive_finite(t.max_bpm)) t.max_bpm = defaults.preset.max_bpm;
    if (!positive_finite(t.prior_bpm)) t.prior_bpm = defaults.preset.prior_bpm;
    if (!std::isfinite(t.mul2_gate)) t.mul2_gate = defaults.preset.mul2_gate;
    if (!std::isfinite(t.div2_gate)) t.div2_gate = defaults.preset.div2_gate;
    if (!std::isfinite(p.tap_guide_frac)) p.tap_guide_frac = defaults.tap_guide_frac;
    return p;
}

}  // namespace

// Everything built from the sample rate of the first block, before the stream starts.
struct RateState {
    RateState(double r, int hop, int channels, const EngineMends& mends)
        : rate(r),
          sizes(derive_sizes(r, hop)),
          odf(std::make_unique<SuperFluxOdf>(r)),
          tempo(std::make_unique<TempoBuffers>(sizes)),
          cadence(update_cadence(*tempo, mends)),
          rings(std::make_unique<OdfRings>(sizes)) {
        if (HIGHPASS_HZ < 0.5 * r) highpass.emplace(butterworth_highpass2(HIGHPASS_HZ, r));
        for (std::size_t i = 0; i < handover_consts::SLOTS; ++i) slots.push_back(std::make_unique<UpdateSlot>(sizes));
        const std::size_t nch = std::max<std::size_t>(LEVEL_CHANNELS_RESERVED, static_cast<std::size_t>(channels));
        levels.reserve(nch);
        level_acc.reserve(nch);
    }
    double rate;
    DerivedSizes sizes;
    std::unique_ptr<SuperFluxOdf> odf;
    std::unique_ptr<TempoBuffers> tempo;
    UpdateCadence cadence;
    std::unique_ptr<OdfRings> rings;
    std::optional<Biquad> highpass;
    std::vector<std::unique_ptr<UpdateSlot>> slots;
    std::vector<float> levels;
    std::vector<double> level_acc;
};

struct BPMEngine::Impl {
    Impl(EngineParams p, EngineCallbacks c, WallClock wc, std::unique_ptr<audio::LoopbackFacility> lb)
        : params(sanitised(std::move(p))),
          cb(std::move(c)),
          clock(wc ? std::move(wc) : WallClock(system_wall_clock)),
          loopback(std::move(lb)),
          worker(params, cb, status) {
        levels.reserve(LEVEL_CHANNELS_RESERVED);
        level_acc.reserve(LEVEL_CHANNELS_RESERVED);
    }
    ~Impl() {
        stop_worker();
        delete prepared.exchange(nullptr);
    }

    const EngineParams params;
    const EngineCallbacks cb;
    const WallClock clock;
    // The time the current block's last frame was captured: the clock less the block's age, for
    // blocks that a sound server hands over several at once.
    double block_age = 0.0;  // audio thread
    const WallClock block_clock{[this] { return clock() - block_age; }};
    std::unique_ptr<audio::LoopbackFacility> loopback;
    EngineStatus status;
    TempoWorker worker;
    CommandQueue commands;
    UpdateHandover handover;
    CallbackGate gate;

    // Block path (audio thread).
    std::atomic<RateState*> prepared{nullptr};
    std::atomic<bool> adopted{false};
    std::optional<Biquad> highpass;
    std::unique_ptr<SuperFluxOdf> odf;
    std::unique_ptr<OdfRings> rings;
    UpdateCadence cadence;
    ClockDrift drift;
    OnsetDetector onset;
    SlidingWindow<onset_consts::N_FFT> window;
    std::array<float, MIX_CHUNK> chunk{};
    std::vector<float> levels;
    std::vector<double> level_acc;

    std::atomic<long long> input_overflows{0};

    // The worker thread of live blocks.
    std::atomic<bool> worker_running{false};
    std::thread worker_thread;

    // Lifecycle (UI thread and engine thread).
    std::atomic<bool> running{false};
    std::thread thread;
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool thread_done = true;

    // live: the update goes to the worker thread; otherwise it runs before the call returns.
    // age: how long ago the block's last frame was captured.
    void process_block(const float* x, unsigned long frames, int channels, double rate, std::optional<double> adc_time,
                       bool live, double age = 0.0);
    void analyse_block(const float* x, unsigned long frames, int channels, double rate, std::optional<double> adc_time);
    void forward_commands(bool live);
    void setup(double rate, int channels);
    void prepare(double rate, int channels);
    void process_frame(double rms);
    void hand_over_update();
    void make_finished_callbacks();
    void start_worker();
    void stop_worker();
    bool wait_for_worker(std::chrono::milliseconds limit);
    bool settle(std::chrono::milliseconds limit);
    void run();
};

void BPMEngine::Impl::prepare(double rate, int channels) {
    if (adopted.load()) return;
    delete prepared.exchange(new RateState(rate, params.hop_size, channels, params.mends));
}

void BPMEngine::Impl::setup(double rate, int channels) {
    std::unique_ptr<RateState> rs(prepared.exchange(nullptr));
    // Offline use, or a stream whose rate was not prepared: built here, once.
    if (!rs || rs->rate != rate) rs = std::make_unique<RateState>(rate, params.hop_size, channels, params.mends);
    highpass = rs->highpass;
    odf = std::move(rs->odf);
    rings = std::move(rs->rings);
    cadence = rs->cadence;
    if (rs->levels.capacity() > levels.capacity()) {
        levels.swap(rs->levels);
        level_acc.swap(rs->level_acc);
    }
    handover.prepare(std::move(rs->slots), std::move(rs->tempo));
    adopted.store(true);
}

void BPMEngine::Impl::forward_commands(bool live) {
    bool any = false;
    commands.drain([&](const Command& c) { any = handover.push_work(c) || any; });
    if (any && live) handover.wake();
}

void BPMEngine::Impl::process_block(const float* x, unsigned long frames, int channels, double rate,
                                    std::optional<double> adc_time, bool live, double age) {
    const CallbackGate::Pass pass(gate);
    if (!pass.open()) return;
    block_age = std::isfinite(age) && age > 0.0 ? std::min(age, MAX_BLOCK_AGE_S) : 0.0;
    forward_commands(live);
    // Offline, the worker's share runs here: the operations before the block, the update after it.
    // A callback that throws leaves what is still queued to the next block.
    if (!live) worker.process_pending(handover);
    if (x && frames > 0 && channels > 0 && positive_finite(rate)) analyse_block(x, frames, channels, rate, adc_time);
    if (!live) worker.process_pending(handover);
    make_finished_callbacks();
}

void BPMEngine::Impl::analyse_block(const float* x, unsigned long frames, int channels, double rate,
                                    std::optional<double> adc_time) {
    if (adc_time) drift.update_adc(frames, *adc_time, rate);

    const std::size_t nch = static_cast<std::size_t>(channels);
    if (!rings) setup(rate, channels);
    if (levels.capacity() < nch) {  // a device with more channels than prepared: once
        levels.reserve(nch);
        level_acc.reserve(nch);
    }
    level_acc.assign(nch, 0.0);
    // One pass: channel energies for the levels and the mono mix in chunks through the high-pass
    // into the analysis window.
    double sumsq = 0.0;
    // The block's samples asked for from memory at once, not one after another as the mix reaches them.
    const std::size_t bytes = static_cast<std::size_t>(frames) * nch * sizeof(float);
    for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(reinterpret_cast<const char*>(x) + b);
    for (unsigned long off = 0; off < frames; off += MIX_CHUNK) {
        const std::size_t len = std::min<std::size_t>(MIX_CHUNK, frames - off);
        const float* src = x + off * nch;
        if (!mix_chunk<as_is>(src, len, nch, chunk.data(), level_acc.data(), sumsq, highpass))
            mix_chunk<clean>(src, len, nch, chunk.data(), level_acc.data(), sumsq, highpass);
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
    rings->push(flux, odf->high_flux());
    const bool update_due = cadence.due(rings->ptr());
    const OnsetDetector::Decision d = onset.decide(flux, rms, block_clock);
    if (cb.on_debug_odf) cb.on_debug_odf(flux, d.thr, d.is_onset);
    if (d.is_onset) {
        Command onset_item;
        onset_item.kind = WorkItem::Kind::Onset;
        onset_item.value = d.now;
        handover.push_work(onset_item);
        if (cb.on_beat) cb.on_beat();
    }
    if (update_due) hand_over_update();
}

void BPMEngine::Impl::hand_over_update() {
    std::uint32_t index = 0;
    UpdateSlot* s = handover.take_slot(&index);
    if (!s) return;  // the worker is far behind: this update is skipped (and counted)
    // The slot still holds the rings as they were at its previous fill (what the worker emptied
    // there stays empty, as it would be again): only the frames since then are copied.
    copy_frames_since(rings->ring(), s->ring, s->odf_ptr, rings->ptr());
    copy_frames_since(rings->ring_short(), s->ring_short, s->odf_ptr, rings->ptr());
    copy_frames_since(rings->ring_high(), s->ring_high, s->odf_ptr, rings->ptr());
    s->odf_ptr = rings->ptr();
    s->now_s = cb.on_beat_phase ? block_clock() : 0.0;
    s->drift = drift;
    handover.push_update(index);
}

void BPMEngine::Impl::make_finished_callbacks() {
    std::uint32_t index = 0;
    while (UpdateSlot* s = handover.pop_done(&index)) {
        struct Release {  // also when a callback throws
            UpdateHandover& h;
            std::uint32_t index;
            ~Release() { h.release(index); }
        } const release{handover, index};
        s->result.replay(cb);
    }
}

void BPMEngine::Impl::start_worker() {
    if (worker_thread.joinable()) return;
    worker_running.store(true);
    worker_thread = std::thread([this] {
        name_this_thread(WORKER_THREAD_NAME);
        worker.run(handover, worker_running);
    });
}

void BPMEngine::Impl::stop_worker() {
    worker_running.store(false);
    handover.wake();
    if (worker_thread.joinable()) worker_thread.join();
}

bool BPMEngine::Impl::wait_for_worker(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    if (!handover.idle()) handover.wake();  // onsets alone do not wake the worker
    return handover.wait_idle(until);
}

bool BPMEngine::Impl::settle(std::chrono::milliseconds limit) {
    if (!wait_for_worker(limit)) return false;
    const CallbackGate::Pass pass(gate);
    if (pass.open()) make_finished_callbacks();
    return true;
}

void BPMEngine::Impl::run() {
    // The device path's blocks come on PortAudio's callback thread, which hands the tempo update to
    // the worker thread. The loopback path reads blocks on this thread, whose recorder buffers
    // what arrives during an update, and runs the update in line.
    const bool live = !params.loopback;
    CaptureSink sink;
    sink.running = &running;
    sink.block = [this, live](const float* x, unsigned long frames, int channels, double rate,
                              std::optional<double> adc,
                              double age) { process_block(x, frames, channels, rate, adc, live, age); };
    sink.loopback_clock = [this](unsigned long frames, double rate) {
        drift.update_loopback(frames, rate, ClockDrift::monotonic_now_s());
    };
    sink.prepare = [this](double rate, int channels) { prepare(rate, channels); };
    sink.input_overflows = &input_overflows;
    sink.error = [this](const std::string& text) {
        const CallbackGate::Pass pass(gate);
        if (pass.open() && cb.on_error) cb.on_error(text);
    };
    const unsigned long hop = static_cast<unsigned long>(params.hop_size);
    struct WorkerScope {
        Impl* self;
        ~WorkerScope() {
            if (self) self->stop_worker();
        }
    } worker_scope{nullptr};
    try {
        if (params.loopback) {
            if (!loopback) loopback = audio::make_system_loopback();
            run_loopback_path(sink, *loopback, params.sc_device_name, hop);
        } else {
            start_worker();
            worker_scope.self = this;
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
        name_this_thread(ENGINE_THREAD_NAME);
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
    if (done) {
        s.thread.join();
        return;
    }
    // A thread stuck in a device call is let go; it holds the engine's state until it ends, but
    // makes no callback into the application any more.
    s.gate.close(GATE_WAIT);
    s.worker_running.store(false);
    s.handover.wake();
    s.thread.detach();
}

void BPMEngine::apply_preset(const TempoPreset& preset) {
    if (!positive_finite(preset.min_bpm) || !positive_finite(preset.max_bpm) || !positive_finite(preset.prior_bpm) ||
        !std::isfinite(preset.mul2_gate) || !std::isfinite(preset.div2_gate))
        return;
    Command c;
    c.kind = WorkItem::Kind::ApplyPreset;
    c.preset = preset;
    impl_->commands.push(c);
}

void BPMEngine::inject_prior(double bpm) {
    if (!positive_finite(bpm)) return;
    Command c;
    c.kind = WorkItem::Kind::InjectPrior;
    c.value = bpm;
    impl_->commands.push(c);
}

void BPMEngine::clear_tap_prior() {
    Command c;
    c.kind = WorkItem::Kind::ClearTapPrior;
    impl_->commands.push(c);
}

void BPMEngine::set_div2_gate(double v) { impl_->status.div2_gate.store(v, std::memory_order_relaxed); }
void BPMEngine::set_mul2_gate(double v) { impl_->status.mul2_gate.store(v, std::memory_order_relaxed); }
double BPMEngine::div2_gate() const { return impl_->status.div2_gate.load(std::memory_order_relaxed); }
double BPMEngine::mul2_gate() const { return impl_->status.mul2_gate.load(std::memory_order_relaxed); }
double BPMEngine::prior_bpm() const { return impl_->status.prior_bpm.load(std::memory_order_relaxed); }
bool BPMEngine::tap_prior_active() const { return impl_->status.tap_prior_active.load(std::memory_order_relaxed); }
bool BPMEngine::prior_adapted() const { return impl_->status.prior_adapted.load(std::memory_order_relaxed); }
int BPMEngine::beat_grid_beats() const { return impl_->worker.tracker().beat_grid().beats(); }
bool BPMEngine::beat_grid_active() const { return impl_->worker.tracker().beat_grid().active(); }
double BPMEngine::beat_grid_last_delta() const { return impl_->worker.tracker().beat_grid().last_delta(); }
bool BPMEngine::precision_active() const { return impl_->status.precision_active.load(std::memory_order_relaxed); }

void BPMEngine::process_block(const float* interleaved, unsigned long frames, int channels, double rate,
                              std::optional<double> adc_time, double age) {
    impl_->process_block(interleaved, frames, channels, rate, adc_time, false, age);
}

void BPMEngine::process_block_live(const float* interleaved, unsigned long frames, int channels, double rate,
                                   std::optional<double> adc_time, double age) {
    impl_->start_worker();
    impl_->process_block(interleaved, frames, channels, rate, adc_time, true, age);
}

bool BPMEngine::settle(std::chrono::milliseconds limit) { return impl_->settle(limit); }

bool BPMEngine::wait_for_worker(std::chrono::milliseconds limit) { return impl_->wait_for_worker(limit); }

bool BPMEngine::wait_for_updates(std::chrono::milliseconds limit) {
    return impl_->handover.wait_updates(std::chrono::steady_clock::now() + limit);
}

long long BPMEngine::skipped_updates() const { return impl_->handover.skipped_updates(); }

long long BPMEngine::input_overflows() const { return impl_->input_overflows.load(std::memory_order_relaxed); }

}  // namespace ritmora
