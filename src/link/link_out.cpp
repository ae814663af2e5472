/*
 * Each send goes to the wrapped output first and is then mirrored to the Link session while that
 * is enabled, stamped with the caller's time or, where none is given, with now_().
 */
#include "link/link_out.h"

namespace ritmora {

void LinkedOut::send_bar_beat(int beat) {
    inner_->send_bar_beat(beat);
    if (link_.enabled()) link_.align_beat(now_(), beat);
}

void LinkedOut::send_beat_at(double at, int bar, std::int64_t seq) {
    inner_->send_beat_at(at, bar, seq);
    if (link_.enabled()) link_.align_beat(at, bar);
}

void LinkedOut::send_bpm(double bpm) {
    inner_->send_bpm(bpm);
    if (link_.enabled()) link_.set_tempo(bpm, now_());
}

void LinkedOut::send_resync() {
    inner_->send_resync();
    if (link_.enabled()) link_.force_bar_start(now_());
}

}  // namespace ritmora
