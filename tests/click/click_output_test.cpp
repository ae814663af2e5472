// The click output's controller on a simulated sound system: device lookup, the stream's rate and
// channels, every dialog, the latency measurement through a loopback capture that hears the
// click's own output after a known delay, the cache, and a stream that stops by itself.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>

#include "click/click_output.h"
#include "fake_time.h"

namespace ritmora::test {
namespace {

using audio::ClickVoice;

// The voice is rendered in steps of this many frames, and the delay is looked up once per step.
constexpr unsigned long RENDER_BLOCK = 64;

// What the simulated device plays: the voice's output, heard `delay_frames` later (or each test
// click after its own delay), over an optional background sound.
struct FakeDevice {
    // Set when a stream opens and not cleared when it closes, which lets a test render after
    // `stop()` and check that the voice has gone silent.
    ClickVoice* voice = nullptr;
    unsigned long delay_frames = 0;
    std::vector<unsigned long> delays;      // per click, by the triggers taken so far; the last one repeats
    float noise = 0.0f;                     // a constant floor added to what is heard
    std::function<float(long)> background;  // added to what is heard, by frame
    // A delay line: the front is the sample heard now, and index d is what will be heard d frames
    // later.
    std::deque<float> line;
    // Runs on across calls of `hear`, so `background` can place a sound at an absolute frame of
    // the whole capture.
    long heard_frames = 0;

    // The first trigger taken selects `delays[0]`, the second `delays[1]`. With five entries, a
    // sixth trigger would still use `delays[4]`. Until a trigger is taken, or without a list,
    // `delay_frames` applies.
    unsigned long delay() const {
        if (delays.empty() || !voice || voice->triggers_taken() == 0) return delay_frames;
        return delays[std::min<std::size_t>(voice->triggers_taken() - 1, delays.size() - 1)];
    }

    // `frames` frames of what the loopback hears, mono.
    std::vector<float> hear(unsigned long frames) {
        std::vector<float> out;
        std::vector<float> block(RENDER_BLOCK);
        for (unsigned long done = 0; done < frames;) {
            const unsigned long n = std::min(RENDER_BLOCK, frames - done);
            if (voice) voice->render(block.data(), n, 1);
            // Looked up after rendering, because rendering is what takes a trigger. The block in
            // which a click starts is thus already delayed by that click's own value.
            const unsigned long d = delay();
            for (unsigned long i = 0; i < n; ++i) {
                while (line.size() <= d) line.push_back(0.0f);
                // Adds rather than assigns, because when the delay shrinks between clicks the slot
                // may already hold output from an earlier block. With d = 1200 a sample leaves the
                // front 1200 frames after it was rendered; with d = 0 it is heard in the same
                // frame.
                line[d] += voice ? block[i] : 0.0f;
                out.push_back(line.front() + noise + (background ? background(heard_frames) : 0.0f));
                line.pop_front();
                ++heard_frames;
            }
            done += n;
        }
        return out;
    }
};

class FakeStream final : public audio::ClickStream {
public:
    // The stream keeps pointers into the `FakeAudio` that opened it. A test can therefore set a
    // failure while the stream is running, and the count drops back to 0 only when each opened
    // stream has been destroyed.
    FakeStream(double latency, std::optional<std::string>* failure, int* open_count)
        : latency_(latency), failure_(failure), open_count_(open_count) {
        ++*open_count_;
    }
    ~FakeStream() override { --*open_count_; }
    double output_latency() const override { return latency_; }
    std::optional<std::string> failure() override { return *failure_; }

private:
    double latency_;
    std::optional<std::string>* failure_;
    int* open_count_;
};

class FakeRecorder final : public audio::LoopbackRecorder {
public:
    FakeRecorder(FakeDevice& dev, int channels) : dev_(dev), channels_(channels) {}
    int channels() const override { return channels_; }
    // Nothing waits here: reading is what moves the simulated sound forward, by exactly the frames
    // asked for. Each channel gets the same mono signal. A recorder that has opened does not fail;
    // faults are simulated when listing and opening.
    bool read(float* out, unsigned long frames, audio::LoopbackError*) override {
        const auto mono = dev_.hear(frames);
        for (unsigned long i = 0; i < frames; ++i)
            for (int c = 0; c < channels_; ++c) out[i * channels_ + c] = mono[i];
        return true;
    }

private:
    FakeDevice& dev_;
    int channels_;
};

class FakeLoopback final : public audio::LoopbackFacility {
public:
    explicit FakeLoopback(FakeDevice& dev) : dev_(dev) {}
    std::vector<audio::LoopbackEndpoint> capture, outputs;
    bool fail_listing = false, fail_open = false;
    int opens = 0, last_rate = 0;
    std::vector<audio::LoopbackEndpoint> capture_endpoints(audio::LoopbackError* err) override {
        // A failed listing fills the error and returns no endpoints, so the caller sees the same
        // empty list as on a machine without devices, plus the reason.
        if (fail_listing) *err = {"OSError", "listing failed"};
        return fail_listing ? std::vector<audio::LoopbackEndpoint>{} : capture;
    }
    std::vector<audio::LoopbackEndpoint> output_endpoints(audio::LoopbackError* err) override {
        if (fail_listing) *err = {"OSError", "listing failed"};
        return fail_listing ? std::vector<audio::LoopbackEndpoint>{} : outputs;
    }
    std::unique_ptr<audio::LoopbackRecorder> open(const audio::LoopbackEndpoint& ep, int rate,
                                                  audio::LoopbackError* err) override {
        // Counted before the failure branch, so attempts that fail are included. An unchanged
        // count shows that no measurement was even tried.
        ++opens;
        last_rate = rate;
        if (fail_open) {
            *err = {"OSError", "busy"};
            return nullptr;
        }
        return std::make_unique<FakeRecorder>(dev_, ep.channels);
    }

private:
    FakeDevice& dev_;
};

struct OpenCall {
    int index, rate, channels;
};

class FakeAudio final : public ClickAudio {
public:
    // `lb` may be null, which stands for a sound system without a loopback facility.
    FakeAudio(FakeDevice& dev, FakeLoopback* lb) : dev_(dev), lb_(lb) {}
    std::vector<audio::DeviceInfo> devices;
    std::vector<audio::HostApiInfo> hostapis = {{0, "ALSA"}, {1, "JACK Audio Connection Kit"}};
    bool usable = true;
    std::string open_error;  // non-empty: opening fails with it
    double reported_latency = 0.0116;
    std::optional<std::string> failure;
    int open_streams = 0, releases = 0;
    std::vector<OpenCall> opened;

    bool enumerate(std::vector<audio::DeviceInfo>* d, std::vector<audio::HostApiInfo>* h) override {
        if (!usable) return false;
        *d = devices;
        *h = hostapis;
        return true;
    }
    void release() override { ++releases; }
    std::unique_ptr<audio::ClickStream> open_stream(int index, int rate, int channels, ClickVoice& voice,
                                                    std::string* err) override {
        // Recorded before the error check, so a refused open appears here as well.
        opened.push_back({index, rate, channels});
        if (!open_error.empty()) {
            *err = open_error;
            return nullptr;
        }
        // Closes the loop: the device now renders the very voice the click output triggers, and a
        // recorder on the same device hears it after the delay.
        dev_.voice = &voice;
        return std::make_unique<FakeStream>(reported_latency, &failure, &open_streams);
    }
    audio::LoopbackFacility* loopback() override { return lb_; }

private:
    FakeDevice& dev_;
    FakeLoopback* lb_;
};

audio::DeviceInfo output(int index, const std::string& name, int hostapi, int channels, double rate) {
    audio::DeviceInfo d;
    d.index = index;
    d.name = name;
    d.hostapi = hostapi;
    d.max_output_channels = channels;
    d.default_samplerate = rate;
    return d;
}

audio::LoopbackEndpoint endpoint(const std::string& name, bool loopback, const std::string& id) {
    audio::LoopbackEndpoint e;
    e.name = name;
    e.is_loopback = loopback;
    e.channels = 2;
    e.id = id;
    return e;
}

// Member order matters. `lb` takes a reference to `dev`, and the click output is given `cfg`,
// `time` and a callback writing to `lost`; being declared last, it is destroyed first, while these
// still exist. `audio` is a plain pointer to an object handed over to the click output, so it may
// be used only as long as `click` lives.
struct ClickRig {
    FakeTime time;
    Config cfg;
    FakeDevice dev;
    FakeLoopback lb{dev};
    FakeAudio* audio = nullptr;
    std::vector<ClickProblem> lost;
    std::unique_ptr<ClickOutput> click;

    explicit ClickRig(bool with_loopback = true) {
        auto a = std::make_unique<FakeAudio>(dev, with_loopback ? &lb : nullptr);
        audio = a.get();
        // The list holds the awkward cases: one name on two host APIs, a headset entry without
        // outputs ahead of a usable one of the same name, a fractional rate and a missing rate.
        audio->devices = {output(0, "Speakers", 0, 2, 48000.0), output(1, "Speakers", 1, 6, 44100.0),
                          output(2, "USB Headset", 0, 0, 48000.0), output(3, "USB Headset", 0, 1, 32000.7),
                          output(4, "No Rate", 0, 2, 0.0)};
        lb.capture = {endpoint("Speakers", true, "spk"), endpoint("USB Headset", true, "usb")};
        lb.outputs = {endpoint("Speakers", false, "spk"), endpoint("USB Headset", false, "usb")};
        cfg.click_device_name = "Speakers";
        cfg.click_hostapi_name = "ALSA";
        cfg.click_volume = 0.5;
        dev.delay_frames = 1200;  // 25 ms at 48 kHz
        click = std::make_unique<ClickOutput>(cfg, time, std::move(a), [this](ClickProblem p) { lost.push_back(p); });
    }
};

TEST(ClickOutput, OpensTheResolvedDeviceAtItsDefaultRateWithAllItsChannels) {
    struct Case {
        std::string name, hostapi;
        int index, rate, channels;
    };
    // The headset row must pass over index 2, which has no outputs, and its 32000.7 Hz is cut to
    // 32000 rather than rounded up. A default rate of 0 falls back to 44100.
    for (const Case& c : std::vector<Case>{{"Speakers", "ALSA", 0, 48000, 2},
                                           {"Speakers", "JACK Audio Connection Kit", 1, 44100, 6},
                                           {"Speakers", "", 0, 48000, 2},  // no preference: the first
                                           {"USB Headset", "ALSA", 3, 32000, 1},
                                           {"No Rate", "ALSA", 4, 44100, 2}}) {
        SCOPED_TRACE(c.name + " on '" + c.hostapi + "'");
        ClickRig r;
        r.cfg.click_device_name = c.name;
        r.cfg.click_hostapi_name = c.hostapi;
        // `start()` returns a problem when it fails, so an empty result is success.
        EXPECT_FALSE(r.click->start());
        ASSERT_EQ(r.audio->opened.size(), 1u);
        EXPECT_EQ(r.audio->opened[0].index, c.index);
        EXPECT_EQ(r.audio->opened[0].rate, c.rate);
        EXPECT_EQ(r.audio->opened[0].channels, c.channels);
        EXPECT_TRUE(r.click->stream_open());
        // The waveform lasts 30 ms at the opened rate: 1440 samples at 48000, 1323 at 44100 and
        // 960 at 32000. This shows that the voice was built for the device's rate and not for a
        // fixed one.
        EXPECT_EQ(r.click->voice().waveform(ClickVoice::Wave::High).size(), static_cast<std::size_t>(c.rate * 0.03));
        EXPECT_GE(r.audio->releases, 1) << "the enumeration is let go once the stream runs";
    }
}

TEST(ClickOutput, EveryWayOfNotStartingSaysWhyAndLeavesTheClickOff) {
    struct Case {
        const char* why;
        std::function<void(ClickRig&)> arrange;
        bool error;
        std::string title, text;
    };
    const std::vector<Case> cases = {
        {"a device that is not there", [](ClickRig& r) { r.cfg.click_device_name = "Bluetooth"; }, false,
         "Click output device not found", "The selected click output device is not available."},
        {"a device without outputs",
         [](ClickRig& r) {
             // Removes index 3, leaving only the headset entry with 0 output channels. The name
             // still exists, yet the lookup must treat the device as not found.
             r.audio->devices.erase(r.audio->devices.begin() + 3);
             r.cfg.click_device_name = "USB Headset";
         },
         false, "Click output device not found", "The selected click output device is not available."},
        {"no sound system", [](ClickRig& r) { r.audio->usable = false; }, false, "Click output device not found",
         "The selected click output device is not available."},
        {"a stream that does not open", [](ClickRig& r) { r.audio->open_error = "Invalid number of channels"; }, true,
         "Click output error", "Invalid number of channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ClickRig r;
        c.arrange(r);
        const auto problem = r.click->start();
        ASSERT_TRUE(problem);
        // Tells the two kinds of dialog apart: a device that cannot be found is not an error,
        // while a stream that fails to open is one and carries the sound system's own text.
        EXPECT_EQ(problem->error, c.error);
        EXPECT_EQ(problem->title, c.title);
        EXPECT_EQ(problem->text, c.text);
        EXPECT_FALSE(r.click->stream_open());
        EXPECT_EQ(r.audio->open_streams, 0);
        // A failed start must not store a latency, or a later successful start would take it from
        // the cache instead of measuring.
        EXPECT_TRUE(r.click->latency_cache().empty());
    }
}

TEST(ClickOutput, MeasuresTheLatencyOnceThenUsesTheCache) {
    ClickRig r;
    ASSERT_FALSE(r.click->start());
    // The delay is 1200 frames and the threshold is first passed two samples into the click, so
    // 1202 / 48000 is about 25.04 ms.
    EXPECT_NEAR(r.click->output_latency(), 1202 / 48000.0, 1e-9);  // its third sample is the first over the threshold
    EXPECT_EQ(r.click->latency_source(), "measured");
    EXPECT_EQ(r.lb.opens, 1);
    EXPECT_EQ(r.lb.last_rate, 48000) << "captured at the device's rate";
    EXPECT_FALSE(r.click->voice().playhead()) << "the test click has been played out";
    r.click->stop();
    EXPECT_FALSE(r.click->stream_open());
    EXPECT_EQ(r.audio->open_streams, 0);

    // Changes what a new measurement would give, so the unchanged value below can only come from
    // the cache, which outlives `stop()`.
    r.dev.delay_frames = 4800;  // a second measurement would find 100 ms
    ASSERT_FALSE(r.click->start());
    EXPECT_EQ(r.lb.opens, 1) << "no second test click";
    EXPECT_NEAR(r.click->output_latency(), 1202 / 48000.0, 1e-9);
    EXPECT_EQ(r.click->latency_source(), "cached");
    EXPECT_EQ(r.click->latency_cache().size(), 1u);
    EXPECT_EQ(r.click->latency_cache().count("Speakers"), 1u);
}

TEST(ClickOutput, ImpossibleOrImplausibleMeasurementsFallBackToTheReportedLatency) {
    struct Case {
        const char* why;
        std::function<void(ClickRig&)> arrange;
        double expected;
        const char* source;
    };
    const double reported = 0.0116;
    // The rows mark the limits of a usable result. A delay of 0 still gives 2 frames, which is
    // above zero and accepted, while a steady 0.5 is over the threshold at sample 0 and is
    // rejected. A delay of 19200 frames lies outside the 14400 examined. The 0.015 noise stays
    // under the 0.02 floor and does not move the onset.
    const std::vector<Case> cases = {
        // The first sample of the click over 0.3 x its peak is its third.
        {"a clean capture", [](ClickRig&) {}, 1202 / 48000.0, "measured"},
        {"a noise floor under the threshold", [](ClickRig& r) { r.dev.noise = 0.015f; }, 1202 / 48000.0, "measured"},
        {"a click right away", [](ClickRig& r) { r.dev.delay_frames = 0; }, 2 / 48000.0, "measured"},
        {"volume 0: nothing over 0.02", [](ClickRig& r) { r.cfg.click_volume = 0.0; }, reported, "reported"},
        {"a click beyond the examined 0.3 s", [](ClickRig& r) { r.dev.delay_frames = 48000 * 4 / 10; }, reported,
         "reported"},
        {"sound from the first sample on (0 s)", [](ClickRig& r) { r.dev.noise = 0.5f; }, reported, "reported"},
        {"no loopback endpoint of that name", [](ClickRig& r) { r.lb.capture = {endpoint("Other", true, "o")}; },
         reported, "reported"},
        {"an endpoint that is not a loopback", [](ClickRig& r) { r.lb.capture = {endpoint("Speakers", false, "spk")}; },
         reported, "reported"},
        {"a recorder that does not open", [](ClickRig& r) { r.lb.fail_open = true; }, reported, "reported"},
        {"a failing facility", [](ClickRig& r) { r.lb.fail_listing = true; }, reported, "reported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ClickRig r;
        c.arrange(r);
        ASSERT_FALSE(r.click->start());
        // One frame at 48 kHz is about 21 microseconds, so a tolerance of one microsecond still
        // catches an onset that is off by a single sample.
        EXPECT_NEAR(r.click->output_latency(), c.expected, 1e-6);
        EXPECT_EQ(r.click->latency_source(), c.source);
        EXPECT_NEAR(r.click->latency_cache().at("Speakers"), c.expected, 1e-6) << "the fallback is cached too";
    }
    ClickRig none(false);
    ASSERT_FALSE(none.click->start());
    EXPECT_NEAR(none.click->output_latency(), reported, 1e-9) << "no loopback facility at all";
}

// The capture windows of a measurement at 48 kHz with the first test click heard after 1202
// frames: 0.05 s settling, 0.3 s after the first test click, then 1202 frames + 0.1 s after each.
constexpr long FIRST_WINDOW = 2400, LATER_WINDOW = 1202 + 4800;
// Window 1 starts at 2400 + 14400 = 16800 and window 2 at 16800 + 6002 = 22802. The frames count
// from the start of the capture, as `heard_frames` does.
constexpr long window_start(int k) { return k == 0 ? FIRST_WINDOW : FIRST_WINDOW + 14400 + (k - 1) * LATER_WINDOW; }

// A 200 Hz tone of `level` over [from, to) frames.
std::function<float(long)> tone(float level, long from = 0, long to = 1L << 40) {
    // Captures by value, since the function is called long after this one returns. The phase
    // follows the absolute frame and not `from`, so a tone may begin in the middle of a swing; one
    // period is 240 frames.
    return [=](long f) {
        return f >= from && f < to
                   ? level * static_cast<float>(std::sin(static_cast<double>(f) * 2.0 * M_PI * 200.0 / 48000.0))
                   : 0.0f;
    };
}

// Each test click heard after its own delay, in frames.
std::function<void(ClickRig&)> delays(std::vector<unsigned long> d) {
    return [d](ClickRig& r) { r.dev.delays = d; };
}

TEST(ClickOutput, TheLatencyIsTheMedianOfTheTestClicksHeardAsTheClick) {
    struct Case {
        const char* why;
        std::function<void(ClickRig&)> arrange;
        double expected;  // seconds
        std::size_t heard;
        // How many test clicks were played: five in a normal run, three when loud music hides
        // them, one when the first capture is silent. A hopeless measurement therefore ends early.
        std::uint64_t test_clicks;
    };
    const double reported = 0.0116;
    // Each heard onset is its delay plus 2 frames. In the second row the delays sort to 1190,
    // 1200, 1200, 1210, 2400, so the median is 1202 frames although the first click was far off.
    // In the third row they sort to 1000, 1100, 1200, 1300, 1400, again giving 1202.
    const std::vector<Case> cases = {
        {"one late test click among steady ones", delays({1200, 1200, 2400, 1200, 1200}), 1202 / 48000.0, 5, 5},
        {"the first test click late", delays({2400, 1190, 1200, 1210, 1200}), 1202 / 48000.0, 5, 5},
        {"every test click a little different", delays({1000, 1400, 1100, 1300, 1200}), 1202 / 48000.0, 5, 5},
        {"another sound before two of the test clicks",
         [](ClickRig& r) {
             // The tones last 300 frames and end some 800 frames before the click is due in
             // windows 1 and 2. The onset found there belongs to the tone, so both windows are
             // discarded and three of the five clicks decide.
             auto a = tone(0.45f, window_start(1) + 100, window_start(1) + 400);
             auto b = tone(0.45f, window_start(2) + 100, window_start(2) + 400);
             r.dev.background = [a, b](long f) { return a(f) + b(f); };
         },
         1202 / 48000.0, 3, 5},
        {"quiet music under the click", [](ClickRig& r) { r.dev.background = tone(0.05f); }, 1202 / 48000.0, 5, 5},
        {"loud music on the device all along", [](ClickRig& r) { r.dev.background = tone(0.5f); }, reported, 0, 3},
        {"volume 0: one test click, nothing heard", [](ClickRig& r) { r.cfg.click_volume = 0.0; }, reported, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ClickRig r;
        c.arrange(r);
        ASSERT_FALSE(r.click->start());
        EXPECT_NEAR(r.click->output_latency(), c.expected, 1e-6);
        EXPECT_EQ(r.click->latency_source(), c.heard ? "measured" : "reported");
        EXPECT_EQ(r.click->heard().size(), c.heard);
        EXPECT_EQ(r.click->voice().triggers_taken(), c.test_clicks);
        EXPECT_FALSE(r.click->voice().playhead()) << "the last test click has been played out";
    }
}

TEST(ClickOutput, PlaysTheMetronomesClicksAtTheConfiguredVolume) {
    ClickRig r;
    r.click->play(true);  // no stream: nothing to play on, nothing breaks
    ASSERT_FALSE(r.click->start());
    // Changed after the stream was opened: the volume has to be read when a click is played, not
    // stored at the start.
    r.cfg.click_volume = 0.25;
    r.click->play(false);
    std::vector<float> out(64);
    r.dev.voice->render(out.data(), 64, 1);
    const auto& lo = r.click->voice().waveform(ClickVoice::Wave::Low);
    // Sample 0 of the output must already be sample 0 of the click, so a trigger takes effect at
    // the start of the next rendered block. The check is fatal to stop at the first mismatch.
    for (int i = 0; i < 64; ++i) ASSERT_FLOAT_EQ(out[i], lo[i] * 0.25f) << i;
    EXPECT_EQ(r.click->voice().current(), ClickVoice::Wave::Low);
    r.click->stop();
    EXPECT_FALSE(r.click->stream_open());
    r.dev.voice->render(out.data(), 64, 1);
    EXPECT_EQ(out, std::vector<float>(64, 0.0f)) << "stopping silences the click at once";
}

TEST(ClickOutput, AStreamThatStopsByItselfEndsTheClickWithAnError) {
    ClickRig r;
    ASSERT_FALSE(r.click->start());
    r.time.advance(2.0);
    EXPECT_TRUE(r.lost.empty());
    // The open stream reads this field through its pointer, so the next look at `failure()`
    // reports it, as if the device had gone while playing.
    r.audio->failure = "The output stream has stopped.";
    // One watch interval of simulated time is enough for the loss to be noticed.
    r.time.advance(ClickOutput::WATCH_MS / 1000.0);
    // Fatal because the checks below index the first entry.
    ASSERT_EQ(r.lost.size(), 1u);
    EXPECT_TRUE(r.lost[0].error);
    EXPECT_EQ(r.lost[0].title, "Click output error");
    EXPECT_EQ(r.lost[0].text, "The click output device 'Speakers' stopped: The output stream has stopped.");
    EXPECT_FALSE(r.click->stream_open());
    EXPECT_EQ(r.audio->open_streams, 0);
    r.time.advance(2.0);
    EXPECT_EQ(r.lost.size(), 1u) << "said once";
    EXPECT_EQ(r.time.pending(), 0u) << "nothing left watching";
}

TEST(ClickOutput, ConflictGoesThroughTheFacilityAndItsFailuresMeanNone) {
    ClickRig r;
    EXPECT_TRUE(r.click->conflicts_with_loopback("Speakers", "Speakers"));
    EXPECT_FALSE(r.click->conflicts_with_loopback("USB Headset", "Speakers"));
    // The names are the ones that gave true above, so the false below comes from the failed
    // listing alone. The rig without a facility repeats the same question for the same reason.
    r.lb.fail_listing = true;
    EXPECT_FALSE(r.click->conflicts_with_loopback("Speakers", "Speakers"));
    ClickRig none(false);
    EXPECT_FALSE(none.click->conflicts_with_loopback("Speakers", "Speakers"));
}

}  // namespace
}  // namespace ritmora::test
