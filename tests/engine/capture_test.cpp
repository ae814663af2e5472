// The capture paths: device candidates, the device path's block handler, the loopback path with a
// facility that records from memory, and the lifecycle.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/bpm_engine.h"
#include "engine/capture.h"
#include "fixtures.h"

using namespace ritmora;
using namespace ritmora::engine;
using ritmora::test::click_train;
using ritmora::test::Recorded;
using ritmora::test::Recorder;
using ritmora::test::SimFeed;

namespace {

// Checks how captured audio reaches the engine, mostly by comparing recorded events with a run on
// file blocks. The device tests call the callback from device_block_handler directly. The loopback
// tests let the engine's thread record from MemoryLoopback, whose Shared state the test sets
// before start() and then uses to talk to that thread: drained says that a read found nothing
// left, released lets a waiting read return, thread_exits that the thread is done. These tests
// look at the recorded events only once stop() has returned. Device choice, rates and channel
// counts are checked as plain functions.
audio::DeviceInfo dev(int index, const std::string& name, int in, int out = 0) {
    audio::DeviceInfo d;
    d.index = index;
    d.name = name;
    d.max_input_channels = in;
    d.max_output_channels = out;
    return d;
}

TEST(DeviceCandidates, SameNamePrefixesAndExtensionsInIndexOrder) {
    const std::vector<audio::DeviceInfo> devices = {
        dev(0, "USB Audio", 2),              // prefix of the configured name
        dev(1, "USB Audio (hw:1,0)", 2),     // the configured device
        dev(2, "USB Audio (hw:1,0)", 0, 2),  // same name, output only: never tried
        dev(3, "USB Audio (hw:1,0) #2", 2),  // begins with the configured name
        dev(4, "Other", 2),
        dev(5, "USB Audio (hw:1,0)", 1),
    };
    // The configured device comes first whatever its index; the others follow by index: 0 as a
    // prefix, 3 as an extension, 5 with the same name. Device 2 has no input and 4 shares nothing
    // with the name.
    EXPECT_EQ(device_candidates(1, devices), (std::vector<std::optional<int>>{1, 0, 3, 5}));
    EXPECT_EQ(device_candidates(4, devices), (std::vector<std::optional<int>>{4}));
    // No index: only the default device. An index the lookup does not know: only that index.
    EXPECT_EQ(device_candidates(std::nullopt, devices), (std::vector<std::optional<int>>{std::nullopt}));
    EXPECT_EQ(device_candidates(42, devices), (std::vector<std::optional<int>>{42}));
}

TEST(DeviceRate, DefaultRateTruncatedOr44100) {
    audio::DeviceInfo d = dev(0, "x", 1);
    d.default_samplerate = 48000.0;
    EXPECT_EQ(device_stream_rate(d), 48000.0);
    // 44100.9 is cut, not rounded; a rate of zero and a missing device both fall back to 44100.
    d.default_samplerate = 44100.9;
    EXPECT_EQ(device_stream_rate(d), 44100.0);
    d.default_samplerate = 0.0;
    EXPECT_EQ(device_stream_rate(d), 44100.0);
    EXPECT_EQ(device_stream_rate(std::nullopt), 44100.0);
}

TEST(DeviceChannels, SoundServerDevicesOpenTheServersChannelsHardwareAllOfItsOwn) {
    struct Row {
        const char* name;
        bool alsa;
        int max_in, server, expected;
    };
    // For the ALSA names default, pulse, sysdefault and pipewire the server's count is used, or 2
    // where it gives none (0), capped at max_in: 32 offered and 6 recorded gives 6, 1 offered
    // gives 1. Other names open max_in channels, but at least 1, even when the device claims 0.
    // The name must match as a whole, so pulse_monitor counts as hardware.
    const Row rows[] = {
        {"default", true, 32, 0, 2},  // the plugin's 32 would be up-mixed stereo
        {"pulse", true, 32, 0, 2},
        {"sysdefault", true, 32, 0, 2},
        {"pipewire", true, 64, 0, 2},
        {"pulse", true, 32, 6, 6},      // a server that says it records six
        {"pulse", true, 1, 0, 1},       // never more than the device offers
        {"default", false, 32, 0, 32},  // another host API's "default" is a real device
        {"HDA Intel PCH: ALC892 Analog (hw:0,0)", true, 4, 0, 4},
        {"USB Audio (hw:1,0)", true, 0, 0, 1},
        {"pulse_monitor", true, 32, 0, 32},
    };
    for (const Row& r : rows)
        EXPECT_EQ(audio::stream_channel_count(r.name, r.alsa, r.max_in, r.server), r.expected)
            << r.name << (r.alsa ? " (ALSA)" : "") << " " << r.max_in;
}

// Drops the level events and keeps the rest in order, so two runs can be compared on their other
// results alone.
std::vector<Recorded> without_levels(const std::vector<Recorded>& ev) {
    std::vector<Recorded> out;
    for (const Recorded& r : ev)
        if (r.kind != "level") out.push_back(r);
    return out;
}

// The device path's sink into `engine`; with_age passes each block's age on.
CaptureSink engine_sink(const std::atomic<bool>& running, BPMEngine& engine, bool with_age) {
    // The sink keeps a pointer to running and a reference to engine, so both must outlive it and
    // the handler made from it.
    CaptureSink sink;
    sink.running = &running;
    sink.block = [&engine, with_age](const float* b, unsigned long frames, int ch, double rate,
                                     std::optional<double> adc, double age) {
        engine.process_block(b, frames, ch, rate, adc, with_age ? age : 0.0);
    };
    return sink;
}

TEST(DevicePath, StreamBlocksGiveTheSameResultsAsFileBlocks) {
    std::vector<float> x = click_train(126.0, 15.0, 44100);
    // Integer division cuts the signal to whole blocks: 15 s are 661500 samples, and 661500 / 256
    // * 256 leaves 661248, or 2583 blocks. Both runs then end on the same sample.
    x.resize(x.size() / 256 * 256);
    std::vector<float> stereo(2 * x.size());
    for (std::size_t i = 0; i < x.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = x[i];
    EngineParams p;

    // File blocks through process_block, on simulated time.
    Recorder file_rec;
    SimFeed file_feed(44100, p.hop_size);
    BPMEngine file_engine(p, file_rec.callbacks(), file_feed.clock());
    file_feed.feed(file_engine, stereo, 2, &file_rec);

    // The same samples as stream blocks with ADC time stamps, through the device path's callback.
    Recorder live_rec;
    SimFeed live_clock(44100, p.hop_size);
    BPMEngine live_engine(p, live_rec.callbacks(), live_clock.clock());
    std::atomic<bool> running{true};
    const CaptureSink sink = engine_sink(running, live_engine, false);
    const audio::InputCallback handler = device_block_handler(sink);
    const std::size_t hop = static_cast<std::size_t>(p.hop_size);
    for (std::size_t off = 0; off + hop <= x.size(); off += hop) {
        // The clock moves before the call, since a block arrives when its last sample has been
        // recorded. The recorder's block number is moved by hand here, because no feed does it;
        // the events carry it and would differ otherwise.
        live_clock.advance(static_cast<long long>(hop));
        ++live_rec.block;
        audio::InputBlock b;
        b.interleaved = stereo.data() + 2 * off;
        b.frames = hop;
        b.channels = 2;
        b.rate = 44100.0;
        // The stamp is that of the block's first sample: block 100, counted from 0, starts at
        // frame 25600 and gets 5000.58 s.
        b.adc_time = 5000.0 + static_cast<double>(off) / 44100.0;
        handler(b);
    }
    ASSERT_FALSE(file_rec.bpms().empty());
    EXPECT_EQ(live_rec.events, file_rec.events);
}

// Blocks that a sound server hands over several at once, each with its age, give the results of
// blocks that came one at a time: their onsets and beat phase keep the times of their capture.
TEST(DevicePath, BlocksHandedOverTogetherAreDatedByTheirAge) {
    constexpr std::size_t HOP = 256, TOGETHER = 3;
    std::vector<float> x = click_train(126.0, 15.0, 44100);
    x.resize(x.size() / (HOP * TOGETHER) * (HOP * TOGETHER));
    EngineParams p;
    p.hop_size = static_cast<int>(HOP);
    Recorder one_rec;
    SimFeed one_feed(44100, p.hop_size);
    BPMEngine one_engine(p, one_rec.callbacks(), one_feed.clock());
    one_feed.feed(one_engine, x, 1, &one_rec);

    for (const bool dated : {true, false}) {
        Recorder rec;
        SimFeed clock(44100, p.hop_size);
        BPMEngine engine(p, rec.callbacks(), clock.clock());
        std::atomic<bool> running{true};
        const CaptureSink sink = engine_sink(running, engine, dated);
        const audio::InputCallback handler = device_block_handler(sink);
        for (std::size_t off = 0; off < x.size(); off += HOP * TOGETHER) {
            // One step of 768 frames, then three calls at the same clock reading: this is the
            // burst. By arrival alone, the three blocks would get one and the same time.
            clock.advance(static_cast<long long>(HOP * TOGETHER));
            for (std::size_t k = 0; k < TOGETHER; ++k) {
                ++rec.block;
                audio::InputBlock b;
                b.interleaved = x.data() + off + k * HOP;
                b.frames = HOP;
                b.rate = 44100.0;
                // How long ago the block's last sample was recorded: the first of three is 512
                // frames old (11.6 ms), the second 256 (5.8 ms), the newest 0.
                b.age = static_cast<double>((TOGETHER - 1 - k) * HOP) / 44100.0;
                handler(b);
            }
        }
        std::vector<double> want, got;
        for (const Recorded& r : one_rec.events)
            if (r.kind == "phase" && r.value) want.push_back(*r.value);
        for (const Recorded& r : rec.events)
            if (r.kind == "phase" && r.value) got.push_back(*r.value);
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(got.size(), want.size());
        double worst = 0.0;
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
        if (dated)
            EXPECT_LT(worst, 1e-6) << "a block's beat phase is dated by its arrival";
        else
            EXPECT_GT(worst, 1e-3) << "the burst makes no difference: the test shows nothing";
    }
}

TEST(DevicePath, ACallbackThatThrowsDoesNotEscapeTheStreamThread) {
    std::atomic<bool> running{true};
    CaptureSink sink;
    sink.running = &running;
    int calls = 0;
    sink.block = [&](const float*, unsigned long, int, double, std::optional<double>, double) {
        ++calls;
        throw std::runtime_error("controller bug");
    };
    const audio::InputCallback handler = device_block_handler(sink);
    audio::InputBlock b;
    float s[4] = {};
    b.interleaved = s;
    b.frames = 4;
    EXPECT_NO_THROW(handler(b));
    // The second call matters: the handler has to swallow the exception and still pass on the next
    // block, so calls ends at 2.
    EXPECT_NO_THROW(handler(b));
    EXPECT_EQ(calls, 2);
}

// A loopback facility that records from memory.
class MemoryLoopback : public audio::LoopbackFacility {
public:
    // Held by shared_ptr in the facility, its recorders and the test, because a stuck engine
    // thread can outlive the engine. The settings are filled in before start(); after that m
    // guards the read position and the signals, and cv announces changes of drained, released and
    // thread_exits. The position is kept here, not in the recorder, so a recorder opened at
    // another rate goes on where the last one stopped.
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::vector<float> samples;  // interleaved
        int channels = 2;
        std::size_t pos = 0;             // frames handed out
        std::vector<int> refused_rates;  // open() fails at these
        int fail_after_frames = -1;      // read() fails once this many frames were read (then never again)
        bool block_forever = false;      // read() blocks until released
        bool released = false;
        bool enum_fails = false;
        std::vector<int> opened;
        int thread_inits = 0, thread_exits = 0;
        bool drained = false;
    };
    explicit MemoryLoopback(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    std::vector<audio::LoopbackEndpoint> capture_endpoints(audio::LoopbackError* err) override {
        if (s_->enum_fails) {
            *err = {"OSError", "enumeration failed"};
            return {};
        }
        // Two endpoints are called Speakers, and only the second is a loopback: a choice by name
        // alone could take id a, which open() reports as a test failure.
        return {{"Speakers", false, 2, "a"}, {"Speakers", true, s_->channels, "b"}, {"HDMI", true, 2, "c"}};
    }
    std::vector<audio::LoopbackEndpoint> output_endpoints(audio::LoopbackError*) override { return {}; }
    std::unique_ptr<audio::LoopbackRecorder> open(const audio::LoopbackEndpoint& ep, int rate,
                                                  audio::LoopbackError* err) override;
    bool thread_init(audio::LoopbackError*) override {
        std::lock_guard lock(s_->m);
        ++s_->thread_inits;
        return true;
    }
    void thread_exit() override {
        std::lock_guard lock(s_->m);
        ++s_->thread_exits;
        s_->cv.notify_all();
    }

private:
    std::shared_ptr<Shared> s_;
};

// Plays Shared::samples in whole blocks. read() first looks for the ordered failure, then for the
// end of the samples; past the end it waits until released and then hands out silence, so the
// engine can keep running until it is stopped.
class MemoryRecorder : public audio::LoopbackRecorder {
public:
    explicit MemoryRecorder(std::shared_ptr<MemoryLoopback::Shared> s) : s_(std::move(s)) {}
    bool read(float* out, unsigned long frames, audio::LoopbackError* err) override {
        std::unique_lock lock(s_->m);
        // With 512 and blocks of 256, two reads succeed and the third fails at pos 512. Setting
        // the field to -1 makes this happen once, so the next recorder can read on.
        if (s_->fail_after_frames >= 0 && s_->pos >= static_cast<std::size_t>(s_->fail_after_frames)) {
            s_->fail_after_frames = -1;
            *err = {"RuntimeError", "device unplugged"};
            return false;
        }
        const std::size_t ch = static_cast<std::size_t>(s_->channels);
        const std::size_t total = s_->samples.size() / ch;
        // A rest shorter than a block isn't delivered: of 661500 frames the last 252 stay unread.
        // drained is set under the lock, which only the wait below gives up, so a test that sees
        // it knows that the thread is in this read.
        if (s_->block_forever || s_->pos + frames > total) {
            s_->drained = true;
            s_->cv.notify_all();
            // Nothing more to record: wait like a silent device would, until released.
            s_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return s_->released; });
            // Reached on release or after 10 s, whichever comes first; either way the read
            // succeeds with zeros. released stays true, so later reads return at once.
            std::fill(out, out + frames * ch, 0.0f);
            return true;
        }
        std::copy(s_->samples.begin() + static_cast<long>(s_->pos * ch),
                  s_->samples.begin() + static_cast<long>((s_->pos + frames) * ch), out);
        s_->pos += frames;
        return true;
    }
    int channels() const override { return s_->channels; }

private:
    std::shared_ptr<MemoryLoopback::Shared> s_;
};

std::unique_ptr<audio::LoopbackRecorder> MemoryLoopback::open(const audio::LoopbackEndpoint& ep, int rate,
                                                              audio::LoopbackError* err) {
    EXPECT_TRUE(ep.is_loopback);
    EXPECT_EQ(ep.id, "b");
    // The rate is noted before it may be refused, so opened also lists rates that failed.
    s_->opened.push_back(rate);
    for (int r : s_->refused_rates)
        if (r == rate) {
            *err = {"OSError", "rate " + std::to_string(rate) + " refused"};
            return nullptr;
        }
    return std::make_unique<MemoryRecorder>(s_);
}

// One engine on a MemoryLoopback together with what its callbacks touch. The callbacks and the
// clock hold this, so the object must stay in place and outlive the last callback. The usual order
// is start(), wait_drained(), finish(), and only then a look at rec.
struct LoopbackRun {
    std::shared_ptr<MemoryLoopback::Shared> shared = std::make_shared<MemoryLoopback::Shared>();
    Recorder rec;
    std::mutex errors_m;
    std::vector<std::string> errors;
    std::unique_ptr<BPMEngine> engine;
    long long frames = 0;

    void start(const std::string& name = "Speakers", double rate_for_clock = 44100.0) {
        EngineParams p;
        p.loopback = true;
        p.sc_device_name = name;
        EngineCallbacks cb = rec.callbacks();
        cb.on_error = [this](const std::string& t) {
            std::lock_guard lock(errors_m);
            errors.push_back(t);
        };
        auto level = cb.on_level;
        cb.on_level = [this, level, p](std::span<const float> l) {
            // A level callback stands for one block of hop_size frames and moves both the clock
            // and the block number on. The clock divides by rate_for_clock, whatever rate was
            // opened: 44100 frames are one second by default.
            frames += p.hop_size;  // the simulated clock counts recorded frames
            ++rec.block;
            level(l);
        };
        engine = std::make_unique<BPMEngine>(
            p, cb, [this, rate_for_clock] { return SimFeed::EPOCH + static_cast<double>(frames) / rate_for_clock; },
            std::make_unique<MemoryLoopback>(shared));
        engine->start();
    }
    bool wait_drained() {
        std::unique_lock lock(shared->m);
        return shared->cv.wait_for(lock, std::chrono::seconds(20), [&] { return shared->drained; });
    }
    void release() {
        std::lock_guard lock(shared->m);
        shared->released = true;
        shared->cv.notify_all();
    }
    void finish() {
        // Release first: with the thread still waiting in read(), stop() would run into its own
        // time limit of about two seconds.
        release();
        engine->stop();
    }
    void wait_for_error() {
        // Looks every 10 ms for about 2 s and returns either way, so the caller has to check
        // errors itself. The inner braces free the lock before the sleep, or on_error couldn't get
        // in meanwhile.
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(errors_m);
                if (!errors.empty()) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

TEST(LoopbackPath, RecordsTheNamedEndpointWithTheSameResultsAsFileBlocks) {
    const std::vector<float> x = click_train(128.0, 15.0, 44100);
    std::vector<float> stereo(2 * x.size());
    for (std::size_t i = 0; i < x.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = x[i];

    LoopbackRun lb;
    lb.shared->samples = stereo;
    lb.start();
    ASSERT_TRUE(lb.wait_drained());
    lb.finish();
    EXPECT_TRUE(lb.errors.empty());
    EXPECT_EQ(lb.shared->opened, std::vector<int>{44100});
    EXPECT_EQ(lb.shared->thread_inits, 1);
    EXPECT_EQ(lb.shared->thread_exits, 1);

    Recorder file_rec;
    SimFeed feed(44100, 256);
    BPMEngine file_engine(EngineParams{}, file_rec.callbacks(), feed.clock());
    const std::size_t whole = (x.size() / 256) * 256;
    feed.feed(file_engine, std::vector<float>(stereo.begin(), stereo.begin() + static_cast<long>(2 * whole)), 2,
              &file_rec);
    ASSERT_FALSE(file_rec.bpms().empty());
    // The loopback run went on with silence after the samples: compare the part both saw.
    std::vector<Recorded> lb_part;
    for (const Recorded& r : lb.rec.events)
        if (r.block <= file_rec.block) lb_part.push_back(r);
    EXPECT_EQ(without_levels(lb_part), without_levels(file_rec.events));
}

TEST(LoopbackPath, RefusedRateFallsBackSilently) {
    LoopbackRun lb;
    lb.shared->samples = std::vector<float>(2 * 256 * 10, 0.1f);
    lb.shared->refused_rates = {44100};
    lb.start();
    ASSERT_TRUE(lb.wait_drained());
    lb.finish();
    EXPECT_TRUE(lb.errors.empty());
    EXPECT_EQ(lb.shared->opened, (std::vector<int>{44100, 48000}));
    EXPECT_GE(lb.rec.of("level").size(), 10u);
}

TEST(LoopbackPath, FailureWhileRecordingMovesToTheNextRate) {
    LoopbackRun lb;
    lb.shared->samples = std::vector<float>(2 * 256 * 10, 0.1f);
    lb.shared->fail_after_frames = 512;
    lb.start();
    ASSERT_TRUE(lb.wait_drained());
    lb.finish();
    EXPECT_TRUE(lb.errors.empty());
    EXPECT_EQ(lb.shared->opened, (std::vector<int>{44100, 48000}));
}

TEST(LoopbackPath, EveryRateFailing) {
    LoopbackRun lb;
    lb.shared->refused_rates = {44100, 48000, 96000, 192000};
    lb.start();
    lb.wait_for_error();
    lb.engine->stop();
    ASSERT_EQ(lb.errors.size(), 1u);
    // Four rates fail but only one error is reported, with the text of the last attempt.
    EXPECT_EQ(lb.errors[0],
              "Loopback recording failed \u2014 try a different device in Settings.\n(OSError: rate 192000 refused)");
    EXPECT_EQ(lb.shared->thread_exits, 1);
    EXPECT_TRUE(lb.rec.events.empty());
}

TEST(LoopbackPath, UnknownEndpointName) {
    LoopbackRun lb;
    lb.start("Headphones");
    lb.wait_for_error();
    lb.engine->stop();
    ASSERT_EQ(lb.errors.size(), 1u);
    EXPECT_EQ(lb.errors[0], "Loopback device not found: 'Headphones'");
    // The name is looked up before anything is opened, and the thread's clean-up has to run on
    // this early way out too.
    EXPECT_TRUE(lb.shared->opened.empty());
    EXPECT_EQ(lb.shared->thread_exits, 1);
}

TEST(LoopbackPath, EnumerationFailureReportsItsText) {
    LoopbackRun lb;
    lb.shared->enum_fails = true;
    lb.start();
    lb.wait_for_error();
    lb.engine->stop();
    ASSERT_EQ(lb.errors.size(), 1u);
    EXPECT_EQ(lb.errors[0], "enumeration failed");
    EXPECT_EQ(lb.shared->thread_exits, 1);
}

// The endpoint goes away and its reads stop returning: the run ends with one error after a
// second, while the engine thread still sits in the read.
TEST(LoopbackPath, AReadThatStopsReturningEndsTheRunWithOneError) {
    LoopbackRun lb;
    lb.shared->samples = std::vector<float>(2 * 256 * 10, 0.1f);
    lb.start();
    ASSERT_TRUE(lb.wait_drained());
    // The ten blocks are through and the eleventh read waits, so the time is measured from just
    // after the last block. The lower limit of 0.9 s below leaves room for this late start.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(lb.errors_m);
        if (!lb.errors.empty()) break;
    }
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    lb.release();  // the read returns at last: nothing more is reported
    // Gives the read that has just returned time to cause a second error, which the count below
    // would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lb.engine->stop();
    ASSERT_EQ(lb.errors.size(), 1u);
    EXPECT_EQ(lb.errors[0].rfind("Audio input stopped: ", 0), 0u) << lb.errors[0];
    EXPECT_GE(after, 0.9);
    EXPECT_EQ(lb.shared->opened, std::vector<int>{44100}) << "a lost endpoint is not reopened at other rates";
}

TEST(Lifecycle, StopReturnsWithinAboutTwoSecondsWhenTheThreadIsStuckAndNoCallbackFollows) {
    LoopbackRun lb;
    lb.shared->block_forever = true;
    lb.start();
    ASSERT_TRUE(lb.wait_drained());  // the engine thread now sits in a read that does not return
    const auto t0 = std::chrono::steady_clock::now();
    lb.engine->stop();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // stop() waits about two seconds for the thread and then gives up; less than 1.9 s would mean
    // that it didn't wait, 2.5 s or more that the read held it.
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 2.5);
    const std::size_t events = lb.rec.events.size();
    lb.engine.reset();  // the stuck thread keeps the engine's state alive until it ends
    lb.release();       // the read returns a block: it must reach no callback
    {
        // Only after thread_exit() is the abandoned thread past its last block, so the comparison
        // of the event counts must wait for it.
        std::unique_lock lock(lb.shared->m);
        ASSERT_TRUE(
            lb.shared->cv.wait_for(lock, std::chrono::seconds(20), [&] { return lb.shared->thread_exits == 1; }));
    }
    EXPECT_EQ(lb.rec.events.size(), events);
}

TEST(Lifecycle, StartStopWithoutBlocksAndTwice) {
    LoopbackRun lb;
    lb.start();
    lb.engine->start();  // already running: nothing happens
    ASSERT_TRUE(lb.wait_drained());
    lb.finish();
    lb.engine->stop();  // stopping again is harmless
    EXPECT_EQ(lb.shared->thread_inits, 1);
}

TEST(DevicePath, UnopenableDeviceReportsOneError) {
    Recorder rec;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> errors;
    EngineParams p;
    p.device_index = 9999;
    EngineCallbacks cb = rec.callbacks();
    cb.on_error = [&](const std::string& t) {
        std::lock_guard lock(m);
        errors.push_back(t);
        cv.notify_all();
    };
    BPMEngine e(p, cb);
    e.start();
    {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return !errors.empty(); });
    }
    e.stop();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_FALSE(errors[0].empty());
    EXPECT_TRUE(rec.of("level").empty());
}

}  // namespace
