/*
 * Turns a copied RemoteState into the JSON object that clients read, and that object into text.
 * state_to_json first settles how many onset entries to send and how far off the next tick is,
 * then fills the fields in a fixed order. Floating-point values are checked for NaN and infinity
 * before they are stored, since JSON has no notation for them.
 */
#include "web/state_json.h"

#include <algorithm>
#include <cmath>

namespace ritmora {

namespace {

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// Python-style rounding to `digits` decimals (halves to even at the integer step).
double round_to(double v, int digits) {
    const double scale = std::pow(10.0, digits);
    // With 3 digits, 0.0625 becomes 62.5, which goes to the even 62 and comes back as 0.062.
    return std::nearbyint(v * scale) / scale;
}

WebJson number_array(const std::vector<double>& v, std::size_t first) {
    WebJson a = WebJson::array();
    for (std::size_t i = first; i < v.size(); ++i) a.push_back(finite_or_zero(v[i]));
    return a;
}

}  // namespace

WebJson state_to_json(const RemoteState& s, double now) {
    // The three onset lists share one length: the newest entries common to all of them.
    const std::size_t n = std::min({s.odf_flux.size(), s.odf_thr.size(), s.odf_ons.size(), REMOTE_ODF_ENTRIES});
    WebJson ons = WebJson::array();
    // n is at most the size of each list, so the subtraction cannot wrap below zero. Sizes 5, 4
    // and 6 under a larger cap give n = 4, and the flags then start at index 2.
    for (std::size_t i = s.odf_ons.size() - n; i < s.odf_ons.size(); ++i)
        ons.push_back(static_cast<bool>(s.odf_ons[i]));

    int next_tick_in = -1;
    if (s.next_tick_time > 0.0 && s.metro_period_ms > 0 && std::isfinite(s.next_tick_time) && std::isfinite(now)) {
        // A tick 0.25 s ahead gives 250, and an overdue one a negative number. The clamp keeps the
        // value inside a 32-bit int, because converting a larger double would be undefined.
        const double ms = std::nearbyint((s.next_tick_time - now) * 1000.0);
        next_tick_in = static_cast<int>(std::clamp(ms, -2.0e9, 2.0e9));
    }

    WebJson j = WebJson::object();
    j["running"] = s.running;
    if (s.bpm && std::isfinite(*s.bpm))
        j["bpm"] = *s.bpm;
    else
        j["bpm"] = nullptr;
    j["factor"] = finite_or_zero(s.factor);
    j["locked"] = s.locked;
    j["auto_locked"] = s.auto_locked;
    j["conf"] = round_to(finite_or_zero(s.conf), 3);
    j["fix"] = s.fix;
    j["vu"] = number_array(s.vu, 0);
    j["odf_flux"] = number_array(s.odf_flux, s.odf_flux.size() - n);
    j["odf_thr"] = number_array(s.odf_thr, s.odf_thr.size() - n);
    j["odf_ons"] = std::move(ons);
    j["bar_beat"] = s.bar_beat;
    j["beat_flash"] = now < s.beat_flash_until;
    j["preset"] = s.preset;
    j["presets"] = s.presets;
    j["min_bpm"] = finite_or_zero(s.min_bpm);
    j["max_bpm"] = finite_or_zero(s.max_bpm);
    j["metro_period"] = std::max(0, s.metro_period_ms);
    j["next_tick_in"] = next_tick_in;
    if (s.link_peers)
        j["link_peers"] = *s.link_peers;
    else
        j["link_peers"] = nullptr;
    return j;
}

std::string dump_state(const WebJson& state) {
    return state.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace ritmora
