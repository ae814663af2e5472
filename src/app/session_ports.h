#pragma once
// What the controller needs from a running engine and an OSC sender, behind small interfaces so
// tests can count sessions and record messages; production wraps BPMEngine and OscSender.
// Thread contract: as BPMEngine and OscSender (control on the UI thread; send_confidence from the
// audio thread, through the atomic pointer of SessionLinks).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/timing.h"
#include "config/config.h"
#include "engine/bpm_engine.h"
#include "osc/osc_out.h"

namespace ritmora {

struct EngineStatus {
    double prior_bpm = 0.0;
    bool tap_prior_active = false;
    bool prior_adapted = false;
    int beat_grid_beats = 0;
    bool beat_grid_active = false;
    double beat_grid_last_delta = 0.0;
    bool precision_active = false;
};

class EngineControl {
public:
    virtual ~EngineControl() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void apply_preset(const TempoPreset& preset) = 0;
    virtual void inject_prior(double bpm) = 0;
    virtual void clear_tap_prior() = 0;
    virtual void set_div2_gate(double v) = 0;
    virtual void set_mul2_gate(double v) = 0;
    virtual double div2_gate() const = 0;
    virtual double mul2_gate() const = 0;
    virtual EngineStatus status() const = 0;
};

// The engine's parameters for a session listening with this configuration.
EngineParams engine_params_of(const Config& cfg);

// The control interface over an engine someone else owns and feeds (the analyzer runs the
// controller's classes on an engine it drives block by block).
class EngineRef : public EngineControl {
public:
    explicit EngineRef(BPMEngine& e) : e_(e) {}
    void start() override;
    void stop() override;
    void apply_preset(const TempoPreset& preset) override;
    void inject_prior(double bpm) override;
    void clear_tap_prior() override;
    void set_div2_gate(double v) override;
    void set_mul2_gate(double v) override;
    double div2_gate() const override;
    double mul2_gate() const override;
    EngineStatus status() const override;

private:
    BPMEngine& e_;
};

using OnTargetSend = std::function<void(const std::string& label)>;
using OnTcpStatus = std::function<void(const std::string& label, bool connected)>;

struct SessionBackends {
    std::function<std::unique_ptr<EngineControl>(EngineParams, EngineCallbacks)> make_engine;
    std::function<std::unique_ptr<OscOut>(const Json& targets, OnTargetSend, OnTcpStatus)> make_sender;

    // BPMEngine on PortAudio (or the loopback facility) and OscSender on `clock`, which the
    // sender's worker reads (it must be safe on any thread and outlive every sender).
    static SessionBackends real(const Clock& clock);
};

// The session's engine and sender. The UI thread owns them; the audio thread reaches them only
// through the atomic pointers, which are set while the object lives and cleared before it goes.
struct SessionLinks {
    std::unique_ptr<EngineControl> engine;
    std::unique_ptr<OscOut> sender;
    std::atomic<EngineControl*> audio_engine{nullptr};
    std::atomic<OscOut*> audio_sender{nullptr};
};

}  // namespace ritmora
