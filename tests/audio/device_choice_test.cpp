// Choosing the click's output device among host APIs, and the rule that keeps the click off the
// output being captured through loopback.
#include <gtest/gtest.h>

#include "audio/device_choice.h"

namespace ritmora::test {
namespace {

using audio::DeviceInfo;
using audio::HostApiInfo;
using audio::LoopbackEndpoint;

// The index stored in an entry is what the lookup returns. One name contains "WASAPI", so a lookup
// without an exact match falls back to 2.
const std::vector<HostApiInfo> WINDOWS_APIS = {
    {0, "MME"}, {1, "Windows DirectSound"}, {2, "Windows WASAPI"}, {3, "Windows WDM-KS"}};
// Neither name contains "WASAPI", so a lookup that misses has nothing to fall back on and gives
// nullopt.
const std::vector<HostApiInfo> LINUX_APIS = {{0, "ALSA"}, {1, "JACK Audio Connection Kit"}};

TEST(PreferredHostApi, ExactNameElseWasapiElseNone) {
    struct Case {
        const std::vector<HostApiInfo>* apis;
        std::string name;
        std::optional<int> expected;
    };
    const std::vector<HostApiInfo> none;
    // The indices jump from 0 to 4, so a lookup returning the position in the list instead of the
    // stored index would fail here.
    const std::vector<HostApiInfo> two_wasapi = {{0, "MME"}, {4, "WASAPI loopback"}, {5, "Windows WASAPI"}};
    for (const Case& c : std::vector<Case>{
             {&WINDOWS_APIS, "Windows DirectSound", 1},
             {&WINDOWS_APIS, "MME", 0},
             {&WINDOWS_APIS, "", 2},                 // no name stored: WASAPI
             {&WINDOWS_APIS, "Windows WASAPI ", 2},  // no exact match: WASAPI
             {&WINDOWS_APIS, "mme", 2},              // names are case-sensitive
             {&two_wasapi, "", 4},                   // the first that contains it
             {&LINUX_APIS, "JACK Audio Connection Kit", 1},
             {&LINUX_APIS, "", std::nullopt},
             {&LINUX_APIS, "Windows WASAPI", std::nullopt},
             {&none, "ALSA", std::nullopt},
         }) {
        SCOPED_TRACE("'" + c.name + "'");
        EXPECT_EQ(audio::preferred_hostapi_index(*c.apis, c.name), c.expected);
    }
}

// outs decides whether a device can be chosen. ins serves to build entries that record but cannot
// play, such as devices 1 and 6 below.
DeviceInfo dev(int index, const std::string& name, int hostapi, int outs, int ins = 0) {
    DeviceInfo d;
    d.index = index;
    d.name = name;
    d.hostapi = hostapi;
    d.max_output_channels = outs;
    d.max_input_channels = ins;
    d.default_samplerate = 48000;
    return d;
}

TEST(ResolveClickDevice, PreferredHostApiElseFirstMatchOnAnyWithOutputChannels) {
    // One pair of speakers under three host APIs, a microphone of the same name, and a second
    // device listed twice under MME.
    const std::vector<DeviceInfo> devices = {
        dev(0, "Speakers", 0, 2), dev(1, "Speakers", 0, 0, 2), dev(2, "Headphones", 0, 2), dev(3, "Headphones", 0, 2),
        dev(4, "Speakers", 1, 2), dev(5, "Speakers", 2, 8),    dev(6, "Mic", 2, 0, 1),     dev(7, "Line", 3, 2),
    };
    struct Case {
        std::string name;
        std::optional<int> hostapi;
        std::optional<int> expected;
    };
    // The preference is tried first and dropped when it finds nothing. For "Speakers" with host
    // API 3, that API lists just "Line", so the whole list is searched and device 0 is expected.
    // "Mic" with host API 2 matches device 6 in both respects, but that has 0 outputs, so the
    // result is nullopt.
    for (const Case& c : std::vector<Case>{
             {"Speakers", 2, 5},  // the configured host API
             {"Speakers", 1, 4},
             {"Speakers", std::nullopt, 0},   // no preference: the first match
             {"Speakers", 3, 0},              // not under the preferred one: the first anywhere
             {"Headphones", 0, 2},            // the first of two with the same name
             {"Mic", 2, std::nullopt},        // inputs only never qualify
             {"Speakers ", 2, std::nullopt},  // names match exactly
             {"speakers", 2, std::nullopt},
             {"", 2, std::nullopt},
             {"Line", 0, 7},
         }) {
        SCOPED_TRACE("'" + c.name + "'");
        EXPECT_EQ(audio::resolve_output_device(devices, c.hostapi, c.name), c.expected);
    }
    EXPECT_EQ(audio::resolve_output_device({}, 0, "Speakers"), std::nullopt);
}

// The id ties a capture entry to the output it records; the name is where a lookup starts and may
// differ between the two lists.
LoopbackEndpoint ep(const std::string& name, bool loopback, const std::string& id) {
    LoopbackEndpoint e;
    e.name = name;
    e.is_loopback = loopback;
    e.channels = 2;
    e.id = id;
    return e;
}

// The strict matcher, passed in to decide which entry a name refers to; known_as below is the
// looser one.
bool by_name(const LoopbackEndpoint& e, const std::string& n) { return e.name == n; }

TEST(ClickConflict, SameEndpointIdentifierWhateverTheNames) {
    // Two entries carry {spk}, but just one of them is a loopback endpoint, so an equal id alone
    // must not count as a conflict.
    const std::vector<LoopbackEndpoint> capture = {
        ep("Microphone (USB)", false, "{mic}"),
        ep("Speakers (Realtek High Definition Audio)", true, "{spk}"),
        ep("Headphones (USB Audio)", true, "{hp}"),
        ep("Twin", true, "{twin-a}"),
        ep("Twin", true, "{twin-b}"),
        ep("Mic as loopback name", false, "{spk}"),
    };
    // The first two entries are one endpoint under two names. Comparing names would miss the
    // shortened one; comparing ids finds both.
    const std::vector<LoopbackEndpoint> outputs = {
        ep("Speakers (Realtek High Definition Audio)", false, "{spk}"),
        ep("Speakers (Realtek High Defini", false, "{spk}"),  // shortened by another host API
        ep("Headphones (USB Audio)", false, "{hp}"),
        ep("Twin", false, "{twin-a}"),
        ep("Twin", false, "{twin-b}"),
    };
    struct Case {
        std::string click, loopback;
        bool conflict;
    };
    // Each name is resolved to an entry and the two ids are compared. The shortened speaker name
    // leads to {spk}, as does the loopback name, so they conflict. "Twin" resolves to {twin-a} on
    // both sides. A name that finds no entry, the empty one included, means no conflict.
    for (const Case& c : std::vector<Case>{
             {"Speakers (Realtek High Definition Audio)", "Speakers (Realtek High Definition Audio)", true},
             {"Speakers (Realtek High Defini", "Speakers (Realtek High Definition Audio)", true},
             {"Headphones (USB Audio)", "Speakers (Realtek High Definition Audio)", false},
             {"Speakers (Realtek High Definition Audio)", "Headphones (USB Audio)", false},
             {"Twin", "Twin", true},                                                   // the first of each name
             {"Speakers (Realtek High Definition Audio)", "Microphone (USB)", false},  // not a loopback endpoint
             {"Speakers (Realtek High Definition Audio)", "Mic as loopback name", false},
             {"Unknown device", "Speakers (Realtek High Definition Audio)", false},
             {"Speakers (Realtek High Definition Audio)", "Unknown endpoint", false},
             {"", "Speakers (Realtek High Definition Audio)", false},
             {"Speakers (Realtek High Definition Audio)", "", false},
         }) {
        SCOPED_TRACE("click '" + c.click + "', loopback '" + c.loopback + "'");
        EXPECT_EQ(audio::output_conflicts_with_loopback(capture, outputs, c.click, c.loopback, by_name), c.conflict);
    }
    // With empty lists neither name can be resolved, so equal names alone do not make a conflict.
    EXPECT_FALSE(audio::output_conflicts_with_loopback({}, {}, "Twin", "Twin", by_name));
}

TEST(ClickConflict, OtherNamesOfAnEndpointCount) {
    // On Linux PortAudio lists a sink under its own name ("rig_out") while the loopback list shows
    // its description ("RigOut").
    const std::vector<LoopbackEndpoint> capture = {ep("RigOut", true, "rig_out"), ep("RigIn", true, "rig_in")};
    const std::vector<LoopbackEndpoint> outputs = {ep("RigOut", false, "rig_out"), ep("RigIn", false, "rig_in")};
    // Accepts the name or the id, so "rig_in" and "RigIn" find the same entry.
    const auto known_as = [](const LoopbackEndpoint& e, const std::string& n) { return e.name == n || e.id == n; };
    // "rig_out" finds an output by its id and "RigOut" a capture entry by its name; both carry the
    // id rig_out, so they conflict.
    EXPECT_TRUE(audio::output_conflicts_with_loopback(capture, outputs, "rig_out", "RigOut", known_as));
    EXPECT_FALSE(audio::output_conflicts_with_loopback(capture, outputs, "rig_in", "RigOut", known_as));
    // The matcher must not be applied to the loopback name: known_as would accept "rig_out"
    // through the id and report a conflict.
    EXPECT_FALSE(audio::output_conflicts_with_loopback(capture, outputs, "rig_out", "rig_out", known_as))
        << "the captured endpoint is named as the settings list shows it";
    // ASSERT rather than EXPECT, because the next line dereferences the returned pointer, which is
    // null when no endpoint is found.
    ASSERT_TRUE(audio::loopback_of_output(capture, "rig_in", known_as));
    EXPECT_EQ(audio::loopback_of_output(capture, "rig_in", known_as)->name, "RigIn");
    // by_name finds nothing because the entry is named "RigIn"; "rig_in" is its id.
    EXPECT_EQ(audio::loopback_of_output(capture, "rig_in", by_name), nullptr);
    EXPECT_EQ(audio::loopback_of_output(capture, "", known_as), nullptr);
}

}  // namespace
}  // namespace ritmora::test
