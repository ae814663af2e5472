#pragma once
// The session's OSC output with the Link session beside it: every /bpm sent also becomes the
// session tempo, every beat sent aligns the session's beat grid (bar position 1 = phase 0), and
// resync starts the session's bar at that instant.
// Thread contract: as OscOut (send_confidence from the audio thread goes to the sender only; the
// rest runs on the UI thread, where the Link commands are made).

#include <cstdint>
#include <functional>
#include <memory>

#include "link/tempo_link.h"
#include "osc/osc_out.h"

namespace ritmora {

class LinkedOut final : public OscOut {
public:
    // `now` gives wall-clock seconds (the controller's clock).
    LinkedOut(std::unique_ptr<OscOut> inner, TempoLink& link, std::function<double()> now)
        : inner_(std::move(inner)), link_(link), now_(std::move(now)) {}

    void tick() override { inner_->tick(); }
    void send_beat() override { inner_->send_beat(); }
    void send_bar_beat(int beat) override;
    void send_bpm(double bpm) override;
    void send_resync() override;
    void send_confidence(double conf) override { inner_->send_confidence(conf); }
    void send_beat_at(double at, int bar, std::int64_t seq) override;
    void cancel_beats() override { inner_->cancel_beats(); }
    std::uint64_t dropped() const override { return inner_->dropped(); }

    OscOut& inner() { return *inner_; }

private:
    std::unique_ptr<OscOut> inner_;
    TempoLink& link_;
    std::function<double()> now_;
};

}  // namespace ritmora
