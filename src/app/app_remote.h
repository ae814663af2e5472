#pragma once
// The web remote's view of the application: state copies and posted commands.
// Thread contract: every member from any thread (HTTP request threads); never waits for the UI thread.

#include "web/remote_app.h"

namespace ritmora {

class RitmoraApp;

class AppRemote final : public RemoteApp {
public:
    explicit AppRemote(RitmoraApp& app) : app_(app) {}

    void read_remote_state(RemoteState& out) const override;
    bool remote_running() const override;
    void remote_start() override;
    void remote_stop() override;
    void remote_resync() override;
    void remote_toggle_lock() override;
    void remote_div2() override;
    void remote_mul2() override;
    void remote_tap(double arrival) override;
    void remote_preset(const std::string& name) override;

private:
    RitmoraApp& app_;
};

}  // namespace ritmora
