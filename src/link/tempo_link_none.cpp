// Builds without the Link library: a session of one, with no peers ever.
#ifndef RITMORA_HAVE_LINK

#include "link/tempo_link.h"

namespace ritmora {

namespace {

// Keeps the enabled flag and the last tempo so that callers read back what they set; the beat grid
// calls do nothing, as there is no grid here.
class NoTempoLink final : public TempoLink {
public:
    // The same fallback to 4 as in the Link version, so quantum() agrees in both builds.
    explicit NoTempoLink(double quantum) : quantum_(quantum > 0 ? quantum : 4.0) {}
    void set_enabled(bool on) override { on_ = on; }
    bool enabled() const override { return on_; }
    void set_tempo(double bpm, double) override { tempo_ = bpm; }
    double session_tempo() const override { return tempo_; }
    void align_beat(double, int) override {}
    void force_bar_start(double) override {}
    std::size_t peers() const override { return 0; }
    double quantum() const override { return quantum_; }

private:
    double quantum_;
    bool on_ = false;
    double tempo_ = 120.0;
};

}  // namespace

std::unique_ptr<TempoLink> make_tempo_link(double quantum) { return std::make_unique<NoTempoLink>(quantum); }
bool link_available() { return false; }

}  // namespace ritmora

#endif  // !RITMORA_HAVE_LINK
