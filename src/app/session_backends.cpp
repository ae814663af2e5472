/*
 * Joins the session controller to BPMEngine and OscSender. A Config becomes EngineParams, and the
 * two factories from SessionBackends::real build objects that forward each interface call to the
 * engine or sender they hold. The wrappers add no locking, queueing or checks, so the thread rules
 * of the wrapped classes hold unchanged for their callers.
 */
#include "app/session_ports.h"
#include "osc/osc_sender.h"

namespace ritmora {

// Narrows the 64-bit settings to int without checking them; for a session, _session_config_error
// has tested buffer size and device index beforehand. With no stored index, or with loopback,
// `device_index` keeps its default.
EngineParams engine_params_of(const Config& cfg) {
    EngineParams p;
    // A loopback endpoint is opened by its name; its stored index (-1) is no device.
    if (cfg.audio_device_index && !cfg.audio_loopback) p.device_index = static_cast<int>(*cfg.audio_device_index);
    p.buffer_size = static_cast<int>(cfg.buffer_size);
    // Integer division: 1024 frames give a hop of 512, and so do 1025.
    p.hop_size = static_cast<int>(cfg.buffer_size / 2);
    p.smoothing = static_cast<int>(cfg.smoothing);
    p.preset = cfg.tempo_preset();
    // Percent to fraction: 40 becomes 0.4.
    p.tap_guide_frac = cfg.tap_guide_pct / 100.0;
    p.loopback = cfg.audio_loopback;
    p.sc_device_name = cfg.audio_loopback ? cfg.audio_device_name : std::string();
    return p;
}

void EngineRef::start() { e_.start(); }
void EngineRef::stop() { e_.stop(); }
void EngineRef::apply_preset(const TempoPreset& preset) { e_.apply_preset(preset); }
void EngineRef::inject_prior(double bpm) { e_.inject_prior(bpm); }
void EngineRef::clear_tap_prior() { e_.clear_tap_prior(); }
void EngineRef::set_div2_gate(double v) { e_.set_div2_gate(v); }
void EngineRef::set_mul2_gate(double v) { e_.set_mul2_gate(v); }
double EngineRef::div2_gate() const { return e_.div2_gate(); }
double EngineRef::mul2_gate() const { return e_.mul2_gate(); }
// The fields are fetched by separate calls, so with the engine running they need not describe one
// single moment.
EngineStatus EngineRef::status() const {
    EngineStatus s;
    s.prior_bpm = e_.prior_bpm();
    s.tap_prior_active = e_.tap_prior_active();
    s.prior_adapted = e_.prior_adapted();
    s.beat_grid_beats = e_.beat_grid_beats();
    s.beat_grid_active = e_.beat_grid_active();
    s.beat_grid_last_delta = e_.beat_grid_last_delta();
    s.precision_active = e_.precision_active();
    return s;
}

namespace {

// The engine behind the control interface; the holder base is built first, so the engine
// exists before the reference to it.
struct EngineHolder {
    EngineHolder(EngineParams p, EngineCallbacks cb) : engine(std::move(p), std::move(cb)) {}
    BPMEngine engine;
};

// The order of the bases matters, not that of the initialisers: it also makes the reference go
// before the engine on destruction.
class RealEngine final : private EngineHolder, public EngineRef {
public:
    RealEngine(EngineParams p, EngineCallbacks cb) : EngineHolder(std::move(p), std::move(cb)), EngineRef(engine) {}
};

class RealSender final : public OscOut {
public:
    // The clock is held by reference and read whenever the sender asks for the time.
    RealSender(const Json& targets, OnTargetSend on_send, OnTcpStatus on_tcp, const Clock& clock)
        : s_(targets, std::move(on_send), std::move(on_tcp), [&clock] { return clock.now(); }) {}
    void tick() override { s_.tick(); }
    void send_beat() override { s_.send_beat(); }
    void send_bar_beat(int beat) override { s_.send_bar_beat(beat); }
    void send_bpm(double bpm) override { s_.send_bpm(bpm); }
    void send_resync() override { s_.send_resync(); }
    void send_confidence(double conf) override { s_.send_confidence(conf); }
    void send_beat_at(double at, int bar, std::int64_t seq) override { s_.send_beat_at(at, bar, seq); }
    void cancel_beats() override { s_.cancel_beats(); }
    std::uint64_t dropped() const override { return s_.dropped(); }

private:
    OscSender s_;
};

}  // namespace

// Each factory call hands a new object to the caller. Exceptions from the constructors pass
// through to _start, which turns them into posted errors.
SessionBackends SessionBackends::real(const Clock& clock) {
    SessionBackends b;
    b.make_engine = [](EngineParams p, EngineCallbacks cb) -> std::unique_ptr<EngineControl> {
        return std::make_unique<RealEngine>(std::move(p), std::move(cb));
    };
    b.make_sender = [&clock](const Json& targets, OnTargetSend on_send, OnTcpStatus on_tcp) -> std::unique_ptr<OscOut> {
        return std::make_unique<RealSender>(targets, std::move(on_send), std::move(on_tcp), clock);
    };
    return b;
}

}  // namespace ritmora
