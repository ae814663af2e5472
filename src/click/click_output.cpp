/*
 * Opens a click stream on the configured device, determines its latency and watches it until it is
 * stopped. A start enumerates the devices, resolves the configured name to an index and opens the
 * stream; the latency then comes from the cache, from a loopback measurement or from the stream's
 * own report, in that order. Calibration plays test clicks through the same stream and voice, so
 * the stream has to be open first. The device list lives only as long as one start, while a timer
 * that re-arms itself polls the stream for failure afterwards.
 */
#include "click/click_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "audio/device_choice.h"
#include "click/click_echo.h"

namespace ritmora {

namespace {

const char* const NOT_FOUND_TITLE = "Click output device not found";
const char* const NOT_FOUND_TEXT = "The selected click output device is not available.";
const char* const ERROR_TITLE = "Click output error";

// The PortAudio session spans enumerate() to release(), while the loopback facility is created on
// first use and kept until destruction.
class SystemClickAudio final : public ClickAudio {
public:
    ~SystemClickAudio() override {
        // loopback_ is kept only when thread_init succeeded, so thread_exit runs only as its
        // counterpart.
        if (loopback_) loopback_->thread_exit();
    }
    bool enumerate(std::vector<audio::DeviceInfo>* devices, std::vector<audio::HostApiInfo>* hostapis) override {
        if (!session_) session_.emplace();
        if (!session_->ok()) {
            // A failed session is dropped so that the next enumerate() tries afresh.
            session_.reset();
            return false;
        }
        *devices = audio::list_devices();
        *hostapis = audio::list_hostapis();
        return true;
    }
    // The stream holds PortAudio on its own; a later enumeration then sees devices plugged in since.
    void release() override { session_.reset(); }
    std::unique_ptr<audio::ClickStream> open_stream(int device_index, int rate, int channels, audio::ClickVoice& voice,
                                                    std::string* err) override {
        return audio::open_click_stream(device_index, rate, channels, voice, err);
    }
    audio::LoopbackFacility* loopback() override {
        // One failed setup is remembered: later calls return null without trying again.
        if (!loopback_ && !loopback_failed_) {
            loopback_ = audio::make_system_loopback();
            audio::LoopbackError e;
            if (!loopback_->thread_init(&e)) {
                loopback_.reset();
                loopback_failed_ = true;
            }
        }
        return loopback_.get();
    }

private:
    std::optional<audio::PortAudioSession> session_;
    std::unique_ptr<audio::LoopbackFacility> loopback_;
    bool loopback_failed_ = false;
};

int rate_of(const audio::DeviceInfo& d) {
    // A rate below 1 would truncate to 0 and leave later divisions by the rate without meaning, so
    // a reported 0 becomes 44100.
    return d.default_samplerate >= 1.0 ? static_cast<int>(d.default_samplerate) : ClickOutput::FALLBACK_RATE;
}

}  // namespace

std::unique_ptr<ClickAudio> make_system_click_audio() { return std::make_unique<SystemClickAudio>(); }

ClickOutput::ClickOutput(const Config& cfg, Timers& timers, std::unique_ptr<ClickAudio> audio,
                         std::function<void(ClickProblem)> on_lost)
    : cfg_(cfg), timers_(timers), audio_(std::move(audio)), on_lost_(std::move(on_lost)) {}

ClickOutput::~ClickOutput() { stop(); }

void ClickOutput::play(bool accent) {
    if (!_click_stream) return;
    // The volume is read from the configuration at each click, so a change takes effect with the
    // next one.
    voice_.set_volume(cfg_.click_volume);
    voice_.trigger(accent ? audio::ClickVoice::Wave::High : audio::ClickVoice::Wave::Low);
}

// May be called repeatedly and with nothing open; the destructor, a new start and watch() all rely
// on that. Cancelling the timer matters because its callback captures `this`.
void ClickOutput::stop() {
    voice_.silence();
    if (watch_id_) timers_.cancel(watch_id_);
    watch_id_ = 0;
    _click_stream.reset();
}

// Reports a conflict only when both endpoint lists could be read; an empty name, a missing
// facility, an error or an exception all answer false.
bool ClickOutput::_click_output_conflicts_with_loopback(const std::string& click_device_name,
                                                        const std::string& loopback_device_name) {
    if (click_device_name.empty() || loopback_device_name.empty()) return false;
    try {
        audio::LoopbackFacility* lb = audio_->loopback();
        if (!lb) return false;
        audio::LoopbackError err;
        const auto capture = lb->capture_endpoints(&err);
        if (!err.kind.empty() || !err.text.empty()) return false;
        const auto outputs = lb->output_endpoints(&err);
        if (!err.kind.empty() || !err.text.empty()) return false;
        return audio::output_conflicts_with_loopback(
            capture, outputs, click_device_name, loopback_device_name,
            [lb](const audio::LoopbackEndpoint& ep, const std::string& n) { return lb->known_as(ep, n); });
    } catch (const std::exception&) {
        return false;
    }
}

// Leaves the enumerated list in devices_, where device() looks up the chosen index later in the
// same start. An empty configured name ends here without touching the audio system.
std::optional<int> ClickOutput::_resolve_click_device_index() {
    devices_.clear();
    if (cfg_.click_device_name.empty()) return std::nullopt;
    std::vector<audio::HostApiInfo> hostapis;
    if (!audio_->enumerate(&devices_, &hostapis)) {
        devices_.clear();
        return std::nullopt;
    }
    return audio::resolve_output_device(devices_, audio::preferred_hostapi_index(hostapis, cfg_.click_hostapi_name),
                                        cfg_.click_device_name);
}

std::optional<ClickProblem> ClickOutput::_start_click_stream() {
    // The old stream is closed before the devices are enumerated and a new one is opened.
    stop();
    std::optional<ClickProblem> problem;
    try {
        if (std::optional<int> index = _resolve_click_device_index())
            problem = open_on(*index);
        else
            problem = ClickProblem{false, NOT_FOUND_TITLE, NOT_FOUND_TEXT};
    } catch (const std::exception& e) {
        // An exception may come after the stream was opened, so it is closed here to leave the
        // click off.
        stop();
        problem = ClickProblem{true, ERROR_TITLE, e.what()};
    }
    // Runs after success and failure alike. The indices lose their validity with release(), so the
    // list that carries them is emptied too.
    audio_->release();
    devices_.clear();
    return problem;
}

std::optional<ClickProblem> ClickOutput::open_on(int device_index) {
    const audio::DeviceInfo* info = device(device_index);
    if (!info) return ClickProblem{false, NOT_FOUND_TITLE, NOT_FOUND_TEXT};
    const int rate = rate_of(*info);
    const int channels = std::max(1, info->max_output_channels);
    // The voice is prepared before the stream exists, while no output callback can be reading it.
    // Calibration later compares the capture with the waveform made for this rate.
    voice_.prepare(rate);
    voice_.set_volume(cfg_.click_volume);
    std::string err;
    _click_stream = audio_->open_stream(device_index, rate, channels, voice_, &err);
    if (!_click_stream)
        return ClickProblem{true, ERROR_TITLE, err.empty() ? "The output stream could not be opened." : err};
    device_name_ = info->name;
    // The cache is keyed by device name and lasts as long as this object. The reported fallback is
    // stored as well, so a device whose measurement failed is not measured again.
    if (auto cached = _click_latency_cache.find(device_name_); cached != _click_latency_cache.end()) {
        latency_ = cached->second;
        latency_source_ = "cached";
    } else if (std::optional<double> measured = _calibrate_click_latency(device_index, device_name_)) {
        latency_ = *measured;
        latency_source_ = "measured";
    } else {
        latency_ = std::max(0.0, _click_stream->output_latency());
        latency_source_ = "reported";
    }
    _click_latency_cache[device_name_] = latency_;
    std::string detail;
    if (latency_source_ == "measured") {
        // "measured" implies that heard_ holds at least MIN_HEARD values, so both iterators point
        // at elements.
        const auto [lo, hi] = std::minmax_element(heard_.begin(), heard_.end());
        char text[96];
        std::snprintf(text, sizeof text, "; %zu of %d test clicks heard, %.1f..%.1f ms", heard_.size(), TEST_CLICKS,
                      *lo * 1000.0, *hi * 1000.0);
        detail = text;
    }
    std::fprintf(stderr, "ritmora: click on '%s' at %d Hz, %d channels; latency %.1f ms (%s)%s\n", device_name_.c_str(),
                 rate, channels, latency_ * 1000.0, latency_source_.c_str(), detail.c_str());
    watch_id_ = timers_.after_ms(WATCH_MS, [this] { watch(); });
    return std::nullopt;
}

// Records the device's own output while playing test clicks. Each window is read right after its
// trigger, so the onset's index gives the latency: onset 960 at 48000 Hz is 0.02 s. No result
// means that open_on() uses the stream's report.
std::optional<double> ClickOutput::_calibrate_click_latency(int device_index, const std::string& dev_name) {
    heard_.clear();
    try {
        audio::LoopbackFacility* lb = audio_->loopback();
        if (!lb || !_click_stream) return std::nullopt;
        audio::LoopbackError err;
        const auto endpoints = lb->capture_endpoints(&err);
        const audio::LoopbackEndpoint* ep = audio::loopback_of_output(
            endpoints, dev_name,
            [lb](const audio::LoopbackEndpoint& e, const std::string& n) { return lb->known_as(e, n); });
        if (!ep) return std::nullopt;
        const audio::DeviceInfo* info = device(device_index);
        const int rate = info ? rate_of(*info) : FALLBACK_RATE;
        std::unique_ptr<audio::LoopbackRecorder> rec = lb->open(*ep, rate, &err);
        if (!rec) return std::nullopt;
        const std::size_t ch = static_cast<std::size_t>(std::max(1, rec->channels()));
        const auto settle = static_cast<unsigned long>(rate * SETTLE_S);
        const auto examine = static_cast<unsigned long>(rate * EXAMINE_S);
        // Sized for the larger of the two reads; later windows only get shorter than `examine`.
        std::vector<float> buf(std::max(settle, examine) * ch);
        std::vector<double> mono;
        if (settle > 0 && !rec->read(buf.data(), settle, &err)) return std::nullopt;
        voice_.set_volume(cfg_.click_volume);
        const std::vector<float>& click = voice_.waveform(audio::ClickVoice::Wave::High);
        EchoRules rules;
        rules.floor = FLOOR;
        rules.peak_fraction = PEAK_FRACTION;
        // The full window is kept until one click is heard. At 48000 Hz a first latency of 0.05 s
        // then cuts it from 14400 to 7200 frames.
        unsigned long window = examine;
        int missed = 0;
        for (int k = 0; k < TEST_CLICKS; ++k) {
            voice_.trigger(audio::ClickVoice::Wave::High);
            if (!rec->read(buf.data(), window, &err)) return std::nullopt;
            mono.assign(window, 0.0);
            for (unsigned long i = 0; i < window; ++i) {
                // Channels are averaged because find_echo() takes a mono window.
                double sum = 0.0;
                for (std::size_t c = 0; c < ch; ++c) sum += buf[i * ch + c];
                mono[i] = sum / static_cast<double>(ch);
            }
            const Echo echo = find_echo(mono, click, rules);
            // Nothing over the threshold after the first test click: nothing will be heard.
            if (echo.kind == Echo::Kind::Silent && k == 0) break;
            const double latency = static_cast<double>(echo.onset) / rate;
            // An onset of 0 means the sound was already there when the window began, so it does
            // not count as an echo of this trigger.
            if (echo.kind == Echo::Kind::Click && latency > 0.0 && latency < MAX_LATENCY_S) {
                heard_.push_back(latency);
                // The later test clicks follow as soon as the click before has been heard out.
                if (heard_.size() == 1)
                    window = std::min(examine, static_cast<unsigned long>((latency + FOLLOW_S) * rate));
            } else if (++missed > TEST_CLICKS - MIN_HEARD) {
                // With 5 clicks and 3 required, the third miss makes success impossible, so the
                // remaining clicks are not played.
                break;
            }
        }
        rec.reset();
        return settled_latency(heard_, MIN_HEARD);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The pointer leads into devices_ and must not be kept beyond the current start.
const audio::DeviceInfo* ClickOutput::device(int index) const {
    for (const audio::DeviceInfo& d : devices_)
        if (d.index == index) return &d;
    return nullptr;
}

void ClickOutput::watch() {
    // This timer has fired, so its id is cleared before stop() could try to cancel it.
    watch_id_ = 0;
    if (!_click_stream) return;
    if (std::optional<std::string> why = _click_stream->failure()) {
        const std::string name = device_name_;
        // `why` holds its own string and outlives the stream destroyed here.
        stop();
        if (on_lost_)
            on_lost_(ClickProblem{true, ERROR_TITLE, "The click output device '" + name + "' stopped: " + *why});
        // No re-arming here: a start made from within on_lost_ has already set its own timer.
        return;
    }
    watch_id_ = timers_.after_ms(WATCH_MS, [this] { watch(); });
}

}  // namespace ritmora
