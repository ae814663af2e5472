// The analyzer: its output format, and the program on real files.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "audio_file.h"
#include "fixtures.h"
#include "test_support.h"
#include "timeline.h"

using namespace ritmora;
using ritmora::analyze::Event;

namespace {

// Pins the analyzer's output from three sides: the text of single JSON lines, the timelines that
// analyze_file and analyze_app_file return in process, and the built program run through a shell.
// Audio input is made on the spot: click trains of known tempo are written as WAV files into a
// temporary directory, so expected times and tempos follow from arithmetic. analyze_file yields
// the engine's own events, analyze_app_file only what would be sent out, and the program offers
// both, with the application path as its default. A sine checks the resampler on its own.
TEST(AnalyzeFormat, JsonLinesAreStable) {
    // Times are rounded to four decimals and trailing zeros dropped, but one decimal stays:
    // 12.190476 becomes 12.1905, 12.19 stays short and 30 is written 30.0.
    EXPECT_EQ(analyze::json_line({Event::Kind::Bpm, 12.190476, 126.02, {}}),
              R"({"t": 12.1905, "event": "bpm", "bpm": 126.02})");
    EXPECT_EQ(analyze::json_line({Event::Kind::Bpm, 12.19, std::nullopt, {}}),
              R"({"t": 12.19, "event": "bpm", "bpm": null})");
    EXPECT_EQ(analyze::json_line({Event::Kind::Acf, 12.19, 0.83, ""}),
              R"({"t": 12.19, "event": "acf", "conf": 0.83, "fix": ""})");
    EXPECT_EQ(analyze::json_line({Event::Kind::Acf, 12.19, 1.0, "\u00F72"}),
              "{\"t\": 12.19, \"event\": \"acf\", \"conf\": 1.0, \"fix\": \"\u00F72\"}");
    EXPECT_EQ(analyze::json_line({Event::Kind::Onset, 3.2, std::nullopt, {}}), R"({"t": 3.2, "event": "onset"})");
    EXPECT_EQ(analyze::json_line({Event::Kind::BeatPhase, 12.19, 12.41, {}}),
              R"({"t": 12.19, "event": "beat_phase", "beat": 12.41})");
    analyze::Timeline tl;
    tl.duration = 30.0;
    tl.final_bpm = 126.0;
    EXPECT_EQ(analyze::json_end(tl), R"({"t": 30.0, "event": "end", "bpm": 126.0})");
    tl.final_bpm.reset();
    EXPECT_EQ(analyze::json_end(tl), R"({"t": 30.0, "event": "end", "bpm": null})");
    // Rounding to four decimals would leave a negative zero; the sign must go, so that the output
    // reads 0.0.
    EXPECT_EQ(analyze::json_number(-0.00001, 4), "0.0");
    EXPECT_EQ(analyze::json_number(120.115, 2), "120.12");  // 120.115 x 100 rounds up here
}

// Copies the mono signal into each channel and stores floats, so the samples aren't quantised to
// integers. An empty signal gives a file with a header and no frames, which the error tests need.
// The function returns void because ASSERT_NE needs that, and a failure there leaves only this
// helper: the calling test goes on.
void write_wav(const std::filesystem::path& p, const std::vector<float>& mono, int rate, int channels = 1) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> inter(mono.size() * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < mono.size(); ++i)
        for (int c = 0; c < channels; ++c)
            inter[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = mono[i];
    sf_writef_float(f, inter.data(), static_cast<sf_count_t>(mono.size()));
    sf_close(f);
}

TEST(AnalyzeFile, TimelineOfAClickTrainOnSimulatedTime) {
    test::TempDir dir;
    const std::filesystem::path wav = dir.path() / "clicks.wav";
    write_wav(wav, test::click_train(124.0, 16.0, 44100), 44100, 2);
    analyze::Options designed;
    designed.mends = EngineMends::none();  // the first design's cadence
    const analyze::Timeline tl = analyze::analyze_file(wav, designed);
    EXPECT_NEAR(tl.duration, 16.0, 1e-9);
    ASSERT_TRUE(tl.final_bpm);
    EXPECT_NEAR(*tl.final_bpm, 124.0, 0.5);
    const Event* first_bpm = nullptr;
    int onsets = 0;
    for (const Event& e : tl.events) {
        if (e.kind == Event::Kind::Bpm && !first_bpm) first_bpm = &e;
        onsets += e.kind == Event::Kind::Onset;
    }
    ASSERT_NE(first_bpm, nullptr);
    // 2100 blocks of 256 frames are 537600 frames, or 12.19 s at 44100 Hz.
    EXPECT_NEAR(first_bpm->t, 2100 * 256 / 44100.0, 1e-9);  // the end of the block of the first update
    EXPECT_NEAR(onsets, 16.0 * 124.0 / 60.0, 3);
    // Other buffer sizes give their own cadence.
    analyze::Options o = designed;
    o.buffer_size = 1024;
    const analyze::Timeline t2 = analyze::analyze_file(wav, o);
    for (const Event& e : t2.events)
        if (e.kind == Event::Kind::Bpm) {
            // Here the blocks are 512 frames, half the buffer, and 1050 of them again make 537600
            // frames: the first report comes at the same 12.19 s. Only that first one is checked.
            EXPECT_NEAR(e.t, 1050 * 512 / 44100.0, 1e-9);
            break;
        }
    // By default the mends are on: the early estimate reports within about 5 s, at the same tempo.
    const analyze::Timeline mended = analyze::analyze_file(wav, {});
    ASSERT_TRUE(mended.final_bpm);
    EXPECT_NEAR(*mended.final_bpm, 124.0, 0.5);
    for (const Event& e : mended.events)
        if (e.kind == Event::Kind::Bpm) {
            EXPECT_LT(e.t, 5.0);
            break;
        }
}

TEST(AnalyzeOptions, MendsByName) {
    EngineMends m;
    ASSERT_TRUE(analyze::parse_mends("none", &m));
    EXPECT_FALSE(m.confidence_floor);
    EXPECT_FALSE(m.early_estimate);
    ASSERT_TRUE(analyze::parse_mends("inertia_refill,beat_phase_delay", &m));
    EXPECT_TRUE(m.inertia_refill);
    EXPECT_TRUE(m.beat_phase_delay);
    EXPECT_FALSE(m.octave_rescale);
    ASSERT_TRUE(analyze::parse_mends("all", &m));
    EXPECT_TRUE(m.octave_rescale);
    EngineMends kept = EngineMends::none();
    // The first name is valid, so a parser that wrote into its target name by name would have set
    // inertia_refill before it met the bad one.
    EXPECT_FALSE(analyze::parse_mends("inertia_refill,nonsense", &kept));
    EXPECT_FALSE(analyze::parse_mends("", &kept));
    EXPECT_FALSE(kept.inertia_refill);                             // a refused list changes nothing
    EXPECT_EQ(analyze::mend_names().size(), ENGINE_MENDS.size());  // every row of the table, by name
}

TEST(AnalyzeFile, ClearErrorsForMissingUnreadableAndEmptyFiles) {
    test::TempDir dir;
    EXPECT_THROW(analyze::analyze_file(dir.path() / "missing.wav", {}), std::runtime_error);
    test::write_text(dir.path() / "text.wav", "this is not audio");
    try {
        // The name ends in .wav but the content is text. A plain EXPECT_THROW couldn't look at the
        // message, which has to name the file, hence the try; ADD_FAILURE is reached only when
        // nothing was thrown.
        analyze::analyze_file(dir.path() / "text.wav", {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("text.wav"), std::string::npos);
    }
    write_wav(dir.path() / "empty.wav", {}, 44100);
    try {
        analyze::analyze_file(dir.path() / "empty.wav", {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no audio"), std::string::npos);
    }
}

std::filesystem::path analyzer() { return std::filesystem::path(RITMORA_BINARY_DIR) / "tools/analyze/ritmora-analyze"; }

// Runs a command; returns its exit status and standard output.
int run(const std::string& cmd, std::string* out) {
    // The shell runs the command with its error output discarded, so messages of the failing cases
    // don't clutter the test log. The output is appended to out and never cleared: a string whose
    // content is checked has to start empty.
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    // pclose gives a wait status, not an exit code. A program ended by a signal yields -1, like a
    // failed popen.
    const int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(AnalyzeProgram, JsonOutputAndExitCodes) {
    // Without this the shell would answer 127 for a missing program, and the cases that expect
    // failure would pass for the wrong reason.
    if (!std::filesystem::exists(analyzer())) GTEST_SKIP() << "ritmora-analyze is not built";
    test::TempDir dir;
    const std::filesystem::path wav = dir.path() / "clicks.wav";
    write_wav(wav, test::click_train(131.0, 14.0, 48000), 48000);
    std::string out;
    ASSERT_EQ(run(analyzer().string() + " --json --engine-only " + wav.string(), &out), 0);
    std::istringstream lines(out);
    std::string line, last;
    const std::regex object(R"re(^\{"t": [0-9.]+, "event": "(bpm|acf|onset|beat_phase|tempo_change|end)"(, .*)?\}$)re");
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, object)) << line;
        last = line;
        ++count;
    }
    EXPECT_GT(count, 20);
    // The last line read must be the end event at the 14 s length of the file, with a tempo from
    // 130.0 up to just under 132.
    EXPECT_TRUE(std::regex_match(last, std::regex(R"re(^\{"t": 14\.0, "event": "end", "bpm": 13[01]\.[0-9]+\}$)re")))
        << last;

    std::string ignored;
    EXPECT_EQ(run(analyzer().string() + " --buffer-size 1024 --as-specified " + wav.string(), &ignored), 0);
    EXPECT_NE(run(analyzer().string() + " " + (dir.path() / "missing.flac").string(), &ignored), 0);
    write_wav(dir.path() / "empty.wav", {}, 44100);
    EXPECT_NE(run(analyzer().string() + " " + (dir.path() / "empty.wav").string(), &ignored), 0);
    EXPECT_NE(run(analyzer().string() + " --buffer-size abc " + wav.string(), &ignored), 0);
    EXPECT_NE(run(analyzer().string() + " --buffer-size 0 " + wav.string(), &ignored), 0);
    EXPECT_NE(run(analyzer().string() + " --frobnicate " + wav.string(), &ignored), 0);
    EXPECT_NE(run(analyzer().string() + " --mends nonsense " + wav.string(), &ignored), 0);
    std::string none, specified;
    EXPECT_EQ(run(analyzer().string() + " --json --mends none " + wav.string(), &none), 0);
    EXPECT_EQ(run(analyzer().string() + " --json --as-specified " + wav.string(), &specified), 0);
    EXPECT_EQ(none, specified);
    EXPECT_NE(run(analyzer().string(), &ignored), 0);

    // The application path by default: only what is sent, and the last "/bpm" at the end.
    std::string sent;
    ASSERT_EQ(run(analyzer().string() + " --json --rate 44100 --preset Auto " + wav.string(), &sent), 0);
    std::istringstream sent_lines(sent);
    // A line has exactly one number after the event name, and null doesn't match: the end line
    // therefore needs a tempo.
    const std::regex sent_object(R"re(^\{"t": [0-9.]+, "event": "(/bpm|/beat|end)", "(bpm|bar)": [0-9.]+\}$)re");
    while (std::getline(sent_lines, line)) EXPECT_TRUE(std::regex_match(line, sent_object)) << line;
    EXPECT_NE(run(analyzer().string() + " --preset Nonesuch " + wav.string(), &ignored), 0);
    for (const char* bad : {"0", "abc", "1e9", ""})
        EXPECT_NE(run(analyzer().string() + " --rate '" + bad + "' " + wav.string(), &ignored), 0) << bad;
}

// What the application sends from a steady click train: "/bpm" at the tempo, never twice the
// same value within the keep-alive, and "/beat" once a period, on the clicks, counting the bar.
TEST(AnalyzeApp, SentStreamOfAClickTrain) {
    test::TempDir dir;
    const std::filesystem::path wav = dir.path() / "clicks.wav";
    constexpr double BPM = 124.0, SECS = 20.0;
    write_wav(wav, test::click_train(BPM, SECS, 44100), 44100, 2);
    for (const std::optional<double> rate : {std::optional<double>(), std::optional<double>(48000.0)}) {
        analyze::Options o;
        o.rate = rate;
        const analyze::Timeline tl = analyze::analyze_app_file(wav, o);
        ASSERT_TRUE(tl.final_bpm);
        EXPECT_NEAR(*tl.final_bpm, BPM, 0.01 * BPM);
        std::vector<double> beats;
        std::vector<int> bars;
        std::optional<double> last_bpm;
        for (const Event& e : tl.events) {
            if (e.kind == Event::Kind::SentBpm) {
                if (last_bpm) {
                    // Neighbouring tempos must differ by at least 0.05; the 1e-9 lets a step of
                    // just 0.05 pass despite binary rounding.
                    EXPECT_GE(std::abs(*e.value - *last_bpm), 0.05 - 1e-9);
                }
                last_bpm = e.value;
            } else if (e.kind == Event::Kind::SentBeat) {
                beats.push_back(e.t);
                bars.push_back(static_cast<int>(*e.value));
            }
            EXPECT_TRUE(e.kind == Event::Kind::SentBpm || e.kind == Event::Kind::SentBeat);
        }
        ASSERT_GT(beats.size(), 20u);
        const double period = 60.0 / BPM;
        // The bar count runs 1, 2, 3, 4 and back to 1: 3 % 4 + 1 is 4, 4 % 4 + 1 is 1. Only
        // neighbours are compared, so the first beat may have any count.
        for (std::size_t i = 1; i < bars.size(); ++i) EXPECT_EQ(bars[i], bars[i - 1] % 4 + 1);
        // The clicks sit at whole periods from 0. The metronome leaves errors up to 30 ms alone and
        // its whole-millisecond period drifts between corrections: the later beats land within 50 ms.
        for (std::size_t i = beats.size() / 2; i < beats.size(); ++i) {
            // The distance to the nearest whole beat, as a fraction of a period. With a period of
            // 0.4839 s, a beat at 10.18 s is 21.039 periods, so off is 0.039, or about 19 ms,
            // within the limit.
            const double off = beats[i] / period - std::round(beats[i] / period);
            EXPECT_LT(std::abs(off * period), 0.05) << beats[i];
        }
    }
}

// The resampler keeps a tone's frequency and level, and the length in seconds.
TEST(AnalyzeAudio, ResamplingKeepsToneAndDuration) {
    analyze::Audio a;
    a.channels = 1;
    a.rate = 44100.0;
    constexpr double F = 997.0;
    for (int i = 0; i < 44100; ++i)
        a.samples.push_back(static_cast<float>(0.5 * std::sin(2.0 * M_PI * F * i / 44100.0)));
    for (const double rate : {48000.0, 22050.0, 44099.5}) {
        const analyze::Audio b = analyze::resample(a, rate);
        EXPECT_EQ(b.rate, rate);
        EXPECT_NEAR(static_cast<double>(b.frames()), rate, 1.0);
        double err = 0.0;
        const std::size_t from = b.frames() / 10, to = b.frames() * 9 / 10;  // away from the edges
        // The comparison is sample by sample against the ideal sine, so it also catches a delay:
        // at 48000 Hz one sample of shift alone gives an error near 0.065, far over the limit.
        for (std::size_t i = from; i < to; ++i)
            err =
                std::max(err, std::abs(b.samples[i] - 0.5 * std::sin(2.0 * M_PI * F * static_cast<double>(i) / rate)));
        EXPECT_LT(err, 2e-3) << rate;
    }
    EXPECT_EQ(analyze::resample(a, 44100.0).samples, a.samples);
}

}  // namespace
