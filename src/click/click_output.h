#pragma once
// The click output: finds the configured output device, opens its stream once when the click is
// turned on, measures the device's latency through its loopback capture (once per device and
// run: the median of a few test clicks, each one checked to be the click), hands the metronome's triggers to the stream
// and watches it while it plays. Thread contract: UI thread only. The stream's callback (audio/click_stream) runs on
// PortAudio's output thread and shares only the ClickVoice with this class.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/timing.h"
#include "audio/click_stream.h"
#include "audio/click_voice.h"
#include "audio/loopback.h"
#include "audio/portaudio_system.h"
#include "click/click_player.h"
#include "config/config.h"

namespace ritmora {

// The sound system as the click sees it.
class ClickAudio {
public:
    virtual ~ClickAudio() = default;
    // PortAudio's devices and host APIs; false when PortAudio cannot be used. The device indices
    // stay valid until release().
    virtual bool enumerate(std::vector<audio::DeviceInfo>* devices, std::vector<audio::HostApiInfo>* hostapis) = 0;
    virtual void release() {}
    virtual std::unique_ptr<audio::ClickStream> open_stream(int device_index, int rate, int channels,
                                                            audio::ClickVoice& voice, std::string* err) = 0;
    // The loopback capture facility, set up for the UI thread; null when there is none.
    virtual audio::LoopbackFacility* loopback() = 0;
};

// PortAudio and the system's loopback facility.
std::unique_ptr<ClickAudio> make_system_click_audio();

class ClickOutput final : public ClickPlayer {
public:
    static constexpr double SETTLE_S = 0.05;      // capture discarded before the test click
    static constexpr double EXAMINE_S = 0.3;      // capture examined after it
    static constexpr double FLOOR = 0.02;         // absolute floor of the detection threshold
    static constexpr int TEST_CLICKS = 5;         // test clicks of one measurement; their median counts
    static constexpr int MIN_HEARD = 3;           // test clicks that must be heard as the click
    static constexpr double FOLLOW_S = 0.1;       // capture after each later test click, beyond the first latency
    static constexpr double PEAK_FRACTION = 0.3;  // threshold as a share of the capture's peak
    static constexpr double MAX_LATENCY_S = 1.0;  // plausible measurements lie in (0, 1) s
    static constexpr int FALLBACK_RATE = 44100;   // for a device without a default rate
    static constexpr int WATCH_MS = 200;          // the running stream is looked at this often

    // `on_lost` runs (on the UI thread) when the open stream stops playing by itself; the click
    // has been stopped by then.
    ClickOutput(const Config& cfg, Timers& timers, std::unique_ptr<ClickAudio> audio,
                std::function<void(ClickProblem)> on_lost);
    ~ClickOutput() override;

    bool stream_open() const override { return _click_stream != nullptr; }
    void play(bool accent) override;
    std::optional<ClickProblem> start() override { return _start_click_stream(); }
    void stop() override;
    double output_latency() const override { return latency_; }
    bool conflicts_with_loopback(const std::string& click_device_name,
                                 const std::string& loopback_device_name) override {
        return _click_output_conflicts_with_loopback(click_device_name, loopback_device_name);
    }

    bool _click_output_conflicts_with_loopback(const std::string& click_device_name,
                                               const std::string& loopback_device_name);
    std::optional<int> _resolve_click_device_index();
    std::optional<ClickProblem> _start_click_stream();
    std::optional<double> _calibrate_click_latency(int device_index, const std::string& dev_name);

    // How the latency in force was found: "measured", "reported" (by the stream) or "cached".
    const std::string& latency_source() const { return latency_source_; }
    const std::map<std::string, double>& latency_cache() const { return _click_latency_cache; }
    const audio::ClickVoice& voice() const { return voice_; }
    // The latencies of the test clicks of the last measurement that were heard as the click.
    const std::vector<double>& heard() const { return heard_; }

private:
    std::optional<ClickProblem> open_on(int device_index);
    const audio::DeviceInfo* device(int index) const;  // from the enumeration of the current start
    void watch();

    const Config& cfg_;
    Timers& timers_;
    std::unique_ptr<ClickAudio> audio_;
    std::function<void(ClickProblem)> on_lost_;
    audio::ClickVoice voice_;
    std::unique_ptr<audio::ClickStream> _click_stream;
    std::map<std::string, double> _click_latency_cache;
    std::vector<audio::DeviceInfo> devices_;
    std::string device_name_;
    double latency_ = 0.0;
    std::string latency_source_;
    std::vector<double> heard_;
    TimerId watch_id_ = 0;
};

}  // namespace ritmora
