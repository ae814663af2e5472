// PortAudio start-up, device listing and failures to open, with and without devices.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audio/input_stream.h"
#include "audio/loopback.h"
#include "audio/portaudio_system.h"
#include "test_support.h"

namespace ritmora::test {
namespace {

// Sets environment variables for the life of the object and restores them after.
class ScopedEnv {
public:
    // A variable that did not exist before is removed again, not left as an empty string.
    ~ScopedEnv() {
        for (auto& [name, old] : saved_) {
            if (old)
                setenv(name.c_str(), old->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        // The old value has to be read before setenv overwrites it.
        remember(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        // Only the first call for a name saves anything. If a variable is set to A and then to B,
        // a second save would record A and the destructor would restore that instead of the
        // original.
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    // nullopt records that the variable was not set, which differs from being set to an empty
    // string.
    std::map<std::string, std::optional<std::string>> saved_;
};

// An ALSA configuration for PortAudio to read instead of the system's, and no JACK server.
class AlsaConfig {
public:
    // The environment belongs to the whole process and is read when PortAudio starts, so this
    // object must exist before the session that should see it.
    explicit AlsaConfig(const std::string& text) {
        write_text(dir_.path() / "asound.conf", text);
        env_.set("ALSA_CONFIG_PATH", (dir_.path() / "asound.conf").string());
        env_.set("JACK_NO_START_SERVER", "1");
        env_.unset("PULSE_SERVER");
    }

private:
    // Declared before env_, so it is destroyed after it: the variables are restored while the
    // directory they point into still exists.
    TempDir dir_;
    ScopedEnv env_;
};

// The machine with no sound device at all: the only PCM is one that cannot be opened.
constexpr const char* NO_DEVICE_CONFIG = "pcm.default { type hw card 99 }\n";

const std::string INVALID_DEVICE = "Invalid device";  // PortAudio's text for paInvalidDevice

// Runs `fn` with file descriptor 2 sent to a file; returns what was written there.
template <typename Fn>
std::string stderr_of(Fn fn) {
    TempDir dir;
    auto path = dir.path() / "stderr.txt";
    // Flushes text buffered earlier, which would otherwise end up in the file.
    std::fflush(stderr);
    // Keeps a second descriptor for the real stderr, so that it can be put back below. Working on
    // the descriptor also catches output from C libraries that write to it directly.
    int saved = dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    ::close(fd);
    fn();
    // Anything fn left in the buffer must reach the file before descriptor 2 is switched back.
    std::fflush(stderr);
    dup2(saved, 2);
    ::close(saved);
    // The text is read into the return value before dir is destroyed.
    return read_text(path);
}

TEST(PortAudioSession, StartsWithoutWritingToStderr) {
    std::string written = stderr_of([] {
        audio::PortAudioSession pa;
        EXPECT_TRUE(pa.ok()) << pa.error();
        EXPECT_FALSE(audio::list_hostapis().empty());
    });
    EXPECT_EQ(written, "");
}

TEST(PortAudioSession, StaysInitialisedUntilTheLastSessionEnds) {
    // Holds only if no other session is alive in the process at this point.
    EXPECT_TRUE(audio::list_hostapis().empty()) << "PortAudio is not initialised without a session";
    {
        audio::PortAudioSession outer;
        ASSERT_TRUE(outer.ok()) << outer.error();
        auto apis = audio::list_hostapis();
        ASSERT_FALSE(apis.empty());
        {
            audio::PortAudioSession inner;
            EXPECT_TRUE(inner.ok());
        }
        // The inner session has ended here; an unchanged list shows that its end did not shut
        // PortAudio down for the outer one.
        EXPECT_EQ(audio::list_hostapis().size(), apis.size());
        for (const auto& d : audio::list_devices()) {
            ASSERT_GE(d.hostapi, 0);
            // hostapi is used as an index into the list of host APIs, so it has to be checked
            // before the lookup.
            ASSERT_LT(static_cast<size_t>(d.hostapi), apis.size());
            EXPECT_EQ(d.hostapi_name, apis[static_cast<size_t>(d.hostapi)].name);
            auto again = audio::device_info(d.index);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->name, d.name);
        }
        EXPECT_FALSE(audio::device_info(-1));
        // Valid indices run from 0 to size - 1, so the size itself is the first one past the end.
        EXPECT_FALSE(audio::device_info(static_cast<int>(audio::list_devices().size())));
    }
    EXPECT_TRUE(audio::list_hostapis().empty());
    EXPECT_TRUE(audio::list_devices().empty());
}

TEST(PortAudioSession, ConcurrentSessionsFromManyThreads) {
    // The environment is changed before any thread exists and restored after all are joined,
    // because setenv is not safe alongside threads that read it.
    AlsaConfig hide(NO_DEVICE_CONFIG);  // a quick device scan
    constexpr int THREADS = 6, ROUNDS = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&failures] {
            for (int r = 0; r < ROUNDS; ++r) {
                // Six threads run eight rounds each, so 48 sessions start and end with overlaps,
                // and the count of live sessions may reach zero many times.
                audio::PortAudioSession pa;
                // While this session lives nobody may terminate PortAudio under us.
                if (!pa.ok() || audio::list_hostapis().empty()) failures.fetch_add(1);
            }
        });
    }
    // The final checks need every session to have ended, which the joins guarantee.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(audio::list_hostapis().empty());
}

TEST(NoAudioDevice, OpeningFailsWithPortAudioText) {
    AlsaConfig hide(NO_DEVICE_CONFIG);
    {
        // This session ends with its block, so each open below starts without one and the last
        // check can tell whether a failed open left PortAudio running.
        audio::PortAudioSession pa;
        ASSERT_TRUE(pa.ok()) << pa.error();
        if (!audio::list_devices().empty())
            GTEST_SKIP() << "PortAudio still sees " << audio::list_devices().size()
                         << " device(s) (a running JACK server or an OSS device)";
        EXPECT_FALSE(audio::default_input_device());
        EXPECT_FALSE(audio::default_output_device());
    }
    struct Case {
        std::optional<int> index;
        std::string mentions;
    };
    // Covers the default device, an index into an empty list, a negative one and a very large one;
    // 1 << 20 is the 1048576 in the expected text.
    const std::vector<Case> cases = {
        {std::nullopt, "no default audio input device"},
        {0, "index 0"},
        {-3, "index -3"},
        {1 << 20, "index 1048576"},
    };
    for (const auto& c : cases) {
        audio::InputStream in;
        bool called = false;
        auto err = in.open(c.index, 256, [&called](const audio::InputBlock&) { called = true; });
        ASSERT_TRUE(err) << c.mentions;
        // rfind from position 0 can match only at the start, so this is a prefix test: PortAudio's
        // text comes first and the detail follows.
        EXPECT_EQ(err->rfind(INVALID_DEVICE, 0), 0u) << *err;
        EXPECT_NE(err->find(c.mentions), std::string::npos) << *err;
        EXPECT_FALSE(in.is_open());
        EXPECT_FALSE(called);
        in.close();  // harmless when nothing is open
    }
    EXPECT_TRUE(audio::list_hostapis().empty()) << "a failed open must not keep PortAudio initialised";
}

TEST(NoAudioDevice, AlsaConfigurationWithoutDefaultDeviceFailsCleanly) {
    // PortAudio itself would abort the process on either of these.
    for (const char* config : {"", "pcm.only_null { type null }\n"}) {
        // Built anew on each pass and before the session, so that PortAudio starts with this
        // configuration.
        AlsaConfig broken(config);
        audio::PortAudioSession pa;
        EXPECT_FALSE(pa.ok());
        EXPECT_NE(pa.error().find("ALSA"), std::string::npos) << pa.error();
        audio::InputStream in;
        auto err = in.open(std::nullopt, 256, [](const audio::InputBlock&) {});
        ASSERT_TRUE(err);
        // The stream must hand on the session's own start-up error unchanged.
        EXPECT_EQ(*err, pa.error());
    }
}

TEST(InputStream, RejectsMissingCallbackAndEmptyBlocks) {
    audio::InputStream in;
    // The braces make an empty callback, which must be refused at open and not when a block
    // arrives.
    auto no_callback = in.open(std::nullopt, 256, {});
    ASSERT_TRUE(no_callback);
    auto no_frames = in.open(std::nullopt, 0, [](const audio::InputBlock&) {});
    ASSERT_TRUE(no_frames);
    EXPECT_FALSE(in.is_open());
}

TEST(Loopback, WithoutASoundServerListsNothingAndSaysWhy) {
    // A server address where nothing listens: every call fails at once with a text, none hangs.
    TempDir dir;
    const char* old = std::getenv("PULSE_SERVER");
    // Copied because the pointer from getenv may no longer be valid once setenv changes the
    // variable.
    const std::string saved = old ? old : "";
    setenv("PULSE_SERVER", ("unix:" + (dir.path() / "no-server.sock").string()).c_str(), 1);
    auto lb = audio::make_system_loopback();
    ASSERT_TRUE(lb);
    audio::LoopbackError err;
    // Thread set-up succeeds without a server; the missing server shows only in the calls that
    // follow.
    EXPECT_TRUE(lb->thread_init(&err));
    EXPECT_TRUE(lb->capture_endpoints(&err).empty());
    EXPECT_FALSE(err.text.empty());
    // Cleared so that each call has to supply its own text.
    err = {};
    EXPECT_TRUE(lb->output_endpoints(&err).empty());
    EXPECT_FALSE(err.text.empty());
    err = {};
    audio::LoopbackEndpoint ep;
    ep.name = ep.id = "x";
    ep.is_loopback = true;
    ep.channels = 2;
    EXPECT_FALSE(lb->open(ep, 44100, &err));
    EXPECT_FALSE(err.text.empty());
    lb->thread_exit();
    // Here old only tells whether the variable was set; the value comes from the copy.
    if (old)
        setenv("PULSE_SERVER", saved.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace ritmora::test
