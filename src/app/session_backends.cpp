#include "app/session_ports.h"
#include "osc/osc_sender.h"

namespace ritmora {

namespace {

class RealEngine final : public EngineControl {
public:
    RealEngine(EngineParams p, EngineCallbacks cb) : e_(std::move(p), std::move(cb)) {}
    void start() override { e_.start(); }
    void stop() override { e_.stop(); }
    void apply_preset(double min_bpm, double max_bpm, double prior_bpm, double mul2_gate,
                      double div2_gate) override {
        e_.apply_preset(min_bpm, max_bpm, prior_bpm, mul2_gate, div2_gate);
    }
    void inject_prior(double bpm) override { e_.inject_prior(bpm); }
    void clear_tap_prior() override { e_.clear_tap_prior(); }
    void set_div2_gate(double v) override { e_.set_div2_gate(v); }
    void set_mul2_gate(double v) override { e_.set_mul2_gate(v); }
    double div2_gate() const override { return e_.div2_gate(); }
    double mul2_gate() const override { return e_.mul2_gate(); }
    EngineStatus status() const override {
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

private:
    BPMEngine e_;
};

class RealSender final : public OscOut {
public:
    RealSender(const Json& targets, OnTargetSend on_send, OnTcpStatus on_tcp)
        : s_(targets, std::move(on_send), std::move(on_tcp)) {}
    void tick() override { s_.tick(); }
    void send_beat() override { s_.send_beat(); }
    void send_bar_beat(int beat) override { s_.send_bar_beat(beat); }
    void send_bpm(double bpm) override { s_.send_bpm(bpm); }
    void send_resync() override { s_.send_resync(); }
    void send_confidence(double conf) override { s_.send_confidence(conf); }

private:
    OscSender s_;
};

}  // namespace

SessionBackends SessionBackends::real() {
    SessionBackends b;
    b.make_engine = [](EngineParams p, EngineCallbacks cb) -> std::unique_ptr<EngineControl> {
        return std::make_unique<RealEngine>(std::move(p), std::move(cb));
    };
    b.make_sender = [](const Json& targets, OnTargetSend on_send,
                       OnTcpStatus on_tcp) -> std::unique_ptr<OscOut> {
        return std::make_unique<RealSender>(targets, std::move(on_send), std::move(on_tcp));
    };
    return b;
}

}  // namespace ritmora
