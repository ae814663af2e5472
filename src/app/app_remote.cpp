/*
 * Serves the web remote by copying the controller's state into a plain record and by turning each
 * command into a post to the controller. Nothing here changes the state directly: a command
 * returns once it is posted. The state is gathered with one call after another and no lock spans
 * them, so the fields of one record can come from slightly different moments.
 */
#include "app/app_remote.h"

#include "app/ritmora_app.h"

namespace ritmora {

void AppRemote::read_remote_state(RemoteState& out) const {
    out.running = app_.running();
    out.bpm = app_.web_bpm();
    out.factor = app_.bpm_factor();
    out.locked = app_.bpm_locked();
    out.auto_locked = app_.auto_locked();
    // Fetched once, so that conf and fix belong to the same reading.
    AcfReading acf = app_.acf();
    out.conf = acf.conf;
    out.fix = std::move(acf.fix);
    app_.readings().levels_into(out.vu);
    app_.readings().odf_into(out.odf_flux, out.odf_thr, out.odf_ons, REMOTE_ODF_ENTRIES);
    out.bar_beat = app_.bar_beat();
    out.beat_flash_until = app_.beat_flash_until();
    PublishedConfig::View view;
    // One call under one lock: the preset, the names and the limits come from the same publish.
    // The view is a local copy, so its strings can be moved out.
    app_.published_config().view_into(view);
    out.preset = std::move(view.preset);
    out.presets = std::move(view.presets);
    out.min_bpm = view.min_bpm;
    out.max_bpm = view.max_bpm;
    out.metro_period_ms = app_.metro_period_ms();
    out.next_tick_time = app_.next_tick_time();
    out.link_peers = app_.link_peers();
}

bool AppRemote::remote_running() const { return app_.running(); }

void AppRemote::remote_start() {
    if (!app_.running()) app_.post_start();
}
void AppRemote::remote_stop() {
    if (app_.running()) app_.post_stop();
}
void AppRemote::remote_resync() { app_.post_resync(); }
void AppRemote::remote_toggle_lock() { app_.post_toggle_lock(); }
void AppRemote::remote_div2() { app_.post_div2(); }
void AppRemote::remote_mul2() { app_.post_mul2(); }
void AppRemote::remote_tap(double arrival) { app_.post_tap(arrival); }
void AppRemote::remote_preset(const std::string& name) { app_.post_preset(name); }

}  // namespace ritmora
