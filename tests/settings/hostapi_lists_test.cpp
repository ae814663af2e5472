// Host-API and device choices, the preferred host API and the start-up check of the stored
// input device, on sound cards described by hand.
#include <gtest/gtest.h>

#include "fake_catalog.h"
#include "settings/hostapi_lists.h"

namespace ritmora {
namespace {

using test::FakeCatalog;

// A Windows-like card: one microphone under three host APIs, speakers under two.
FakeCatalog windows_card() {
    // The numbers after a device name are its host API, input channels and output channels. A
    // device's index is its place in the order of these calls, so adding one in the middle shifts
    // the indices the tests expect.
    FakeCatalog c;
    c.api(0, "MME").api(1, "Windows DirectSound").api(2, "Windows WASAPI").api(3, "Windows WDM-KS");
    c.device("Microphone (USB)", 0, 2, 0);    // 0
    c.device("Speakers (Realtek)", 0, 0, 2);  // 1
    // The small m is deliberate: this spelling exists under DirectSound alone, which lets the
    // start-up check show that device names compare exactly.
    c.device("microphone (USB)", 1, 2, 0);    // 2
    c.device("Speakers (Realtek)", 1, 0, 2);  // 3
    c.device("Microphone (USB)", 2, 1, 0);    // 4
    c.device("Speakers (Realtek)", 2, 0, 8);  // 5
    c.device("Line (Other)", 3, 0, 2);        // 6: WDM-KS has no input
    return c;
}

std::vector<std::string> names(const std::vector<HostApiEntry>& v) {
    std::vector<std::string> out;
    for (const HostApiEntry& e : v) out.push_back(e.name);
    return out;
}

TEST(HostApiLists, InputAndOutputListsKeepPortAudiosOrderAndSkipApisWithoutSuchDevices) {
    FakeCatalog c = windows_card();
    EXPECT_EQ(names(_list_hostapis_with_input(c.pa, c.lb)),
              (std::vector<std::string>{"MME", "Windows DirectSound", "Windows WASAPI"}));
    EXPECT_EQ(names(_list_hostapis_with_output(c.pa)),
              (std::vector<std::string>{"MME", "Windows DirectSound", "Windows WASAPI", "Windows WDM-KS"}));
    // The index is the host API's own number in the snapshot, which the loopback entry does not
    // have.
    EXPECT_EQ(_list_hostapis_with_input(c.pa, c.lb)[2].index, 2);
}

TEST(HostApiLists, TheLoopbackEntryComesLastOnlyWhenTheFacilityListsALoopbackEndpoint) {
    const std::string lb_name = audio::loopback_hostapi_name();
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, bool>> endpoints;
        bool ok;
        bool listed;
    } cases[] = {
        {"no endpoints", {}, true, false},
        {"capture endpoints only", {{"Microphone", false}}, true, false},
        {"a loopback endpoint", {{"Microphone", false}, {"Speakers", true}}, true, true},
        {"the facility failed after listing one", {{"Speakers", true}}, false, false},
    };
    for (const Case& k : cases) {
        // A fresh card for each case, since loopback() adds to the catalog and endpoints would
        // otherwise pile up.
        FakeCatalog c = windows_card();
        for (const auto& [n, loop] : k.endpoints) c.loopback(n, loop);
        c.lb.ok = k.ok;
        auto apis = _list_hostapis_with_input(c.pa, c.lb);
        // The three APIs with inputs are there in every case; the loopback entry makes a fourth.
        // An ASSERT, because back() below relies on the list not being empty.
        ASSERT_EQ(apis.size(), k.listed ? 4u : 3u) << k.what;
        if (k.listed) {
            EXPECT_EQ(apis.back().name, lb_name) << k.what;
            EXPECT_FALSE(apis.back().index.has_value()) << k.what;
        }
    }
    // A failed enumeration keeps what was read before the failure.
    FakeCatalog partial = windows_card();
    // The devices still name APIs 2 and 3, which are now gone from the list; the result must hold
    // just the two APIs that were read.
    partial.pa.hostapis.resize(2);
    partial.pa.complete = false;
    EXPECT_EQ(names(_list_hostapis_with_input(partial.pa, partial.lb)),
              (std::vector<std::string>{"MME", "Windows DirectSound"}));
}

TEST(HostApiLists, PreferredHostApi) {
    FakeCatalog c = windows_card();
    struct Case {
        const char* preferred;
        std::optional<int> index;
    } cases[] = {
        {"Windows DirectSound", 1},  // an exact name
        {"MME", 0},
        {"", 2},                     // no name: the first containing "WASAPI"
        {"ALSA", 2},                 // no such API: WASAPI too
        {"windows directsound", 2},  // names compare exactly
    };
    for (const Case& k : cases) EXPECT_EQ(_preferred_hostapi_index(c.pa, k.preferred), k.index) << k.preferred;
    FakeCatalog linux_card;
    linux_card.api(0, "ALSA").api(1, "JACK Audio Connection Kit");
    // Without an exact match or a WASAPI entry there is no preference at all: the first API is not
    // taken in its place.
    EXPECT_EQ(_preferred_hostapi_index(linux_card.pa, ""), std::nullopt);
    EXPECT_EQ(_preferred_hostapi_index(linux_card.pa, "JACK Audio Connection Kit"), 1);
    EXPECT_EQ(_preferred_hostapi_index(linux_card.pa, "wasapi"), std::nullopt) << "the rule is case-sensitive";
    // An empty snapshot from a failed enumeration gives no index either, even for a name that is
    // usually present.
    EXPECT_EQ(_preferred_hostapi_index(audio::AudioSnapshot{{}, {}, false}, "MME"), std::nullopt);
}

TEST(HostApiLists, DeviceListsAreOneApisDevicesSortedByNameWithoutRegardToCase) {
    FakeCatalog c;
    c.api(0, "ALSA").api(1, "JACK");
    c.device("pulse", 0, 32, 32);                  // 0
    c.device("HDA Intel: ALC (hw:0,0)", 0, 2, 2);  // 1
    c.device("default", 0, 32, 32);                // 2
    c.device("rig_mic", 0, 2, 0);                  // 3
    c.device("Default", 0, 1, 0);                  // 4: equal names keep enumeration order
    c.device("system", 1, 2, 2);                   // 5
    c.device("rig_out", 0, 0, 2);                  // 6
    std::vector<std::string> got;
    for (const InputDeviceEntry& d : input_devices_for({0, "ALSA"}, c.pa, c.lb)) got.push_back(d.name);
    // Compared without case the order is default, default, hda, pulse, rig_mic. "default" was
    // enumerated as 2 and "Default" as 4, so they stay in that order. "system" belongs to JACK and
    // "rig_out" has no inputs, so neither appears.
    EXPECT_EQ(got, (std::vector<std::string>{"default", "Default", "HDA Intel: ALC (hw:0,0)", "pulse", "rig_mic"}));
    got.clear();
    for (const OutputDeviceEntry& d : output_devices_for({0, "ALSA"}, c.pa)) got.push_back(d.name);
    // "Default" has no output channels and drops out here, while "rig_out" comes in.
    EXPECT_EQ(got, (std::vector<std::string>{"default", "HDA Intel: ALC (hw:0,0)", "pulse", "rig_out"}));
    auto mics = input_devices_for({0, "ALSA"}, c.pa, c.lb);
    // The entry stands at place 4 of the sorted list but carries 3, its index in the enumeration;
    // the last field is its number of input channels.
    EXPECT_EQ(mics[4], (InputDeviceEntry{"rig_mic", 3, false, 2}));
    EXPECT_EQ(input_choice_text(mics[4]), QStringLiteral("rig_mic, 2"));

    c.loopback("Speakers (Realtek)", true, 2).loopback("Microphone", false, 1).loopback("HDMI", true, 8);
    // The loopback entry is chosen by its name and has no index. Its devices come from the
    // facility's endpoints: the capture endpoint "Microphone" is left out, and HDMI sorts before
    // Speakers although it was added later.
    auto lb = input_devices_for({std::nullopt, audio::loopback_hostapi_name()}, c.pa, c.lb);
    ASSERT_EQ(lb.size(), 2u);
    // Loopback endpoints have no PortAudio index, so they carry -1 and the loopback flag, and are
    // found again by name.
    EXPECT_EQ(lb[0], (InputDeviceEntry{"HDMI", -1, true, 8}));
    EXPECT_EQ(lb[1], (InputDeviceEntry{"Speakers (Realtek)", -1, true, 2}));
}

// The four input fields after the start-up check.
struct Fields {
    bool loopback;
    std::optional<std::int64_t> index;
    std::string name, api;
    bool operator==(const Fields&) const = default;
};
// Lets a failed comparison print the four fields in words, with "none" for a missing index.
std::ostream& operator<<(std::ostream& os, const Fields& f) {
    return os << "{loopback " << f.loopback << ", index " << (f.index ? std::to_string(*f.index) : "none") << ", '"
              << f.name << "', '" << f.api << "'}";
}

TEST(HostApiLists, StartUpCheckOfTheStoredInputDevice) {
    const std::string LB = audio::loopback_hostapi_name();
    const Fields defaults{false, std::nullopt, "", ""};
    // The two failure flags default to false, so a row names them just when it needs one. In the
    // first row the stored index 0 is the MME microphone; the name is looked up under WASAPI and
    // the index becomes 4. A name found under no API leaves the index as stored, here 7.
    struct Case {
        const char* what;
        Fields stored;
        Fields after;
        bool enumeration_fails = false;
        bool facility_fails = false;
    } cases[] = {
        {"the name under the stored API takes that API's index",
         {false, 0, "Microphone (USB)", "Windows WASAPI"},
         {false, 4, "Microphone (USB)", "Windows WASAPI"}},
        {"no API name prefers WASAPI", {false, 0, "Microphone (USB)", ""}, {false, 4, "Microphone (USB)", ""}},
        {"an exact API name wins over WASAPI",
         {false, 4, "Microphone (USB)", "MME"},
         {false, 0, "Microphone (USB)", "MME"}},
        {"a name found only under another API takes the first such device",
         {false, 9, "microphone (USB)", "Windows WASAPI"},
         {false, 2, "microphone (USB)", "Windows WASAPI"}},
        {"a name found nowhere keeps the stored index", {false, 7, "Gone", "MME"}, {false, 7, "Gone", "MME"}},
        {"an empty name keeps the stored index", {false, 3, "", ""}, {false, 3, "", ""}},
        {"an output-only device is not considered",
         {false, 5, "Speakers (Realtek)", ""},
         {false, 5, "Speakers (Realtek)", ""}},
        {"a failed enumeration clears the index",
         {false, 4, "Microphone (USB)", "Windows WASAPI"},
         {false, std::nullopt, "Microphone (USB)", "Windows WASAPI"},
         true},
        {"a listed loopback endpoint is kept",
         {true, -1, "Speakers (Realtek)", LB},
         {true, -1, "Speakers (Realtek)", LB}},
        {"a missing loopback endpoint resets the four fields", {true, -1, "Headphones", LB}, defaults},
        {"a capture endpoint of that name is no loopback endpoint", {true, -1, "Microphone", LB}, defaults},
        {"a failing facility resets the four fields", {true, -1, "Speakers (Realtek)", LB}, defaults, false, true},
    };
    for (const Case& k : cases) {
        FakeCatalog c = windows_card();
        c.loopback("Speakers (Realtek)", true).loopback("Microphone", false);
        if (k.enumeration_fails) {
            // The MME microphone at index 0 survives the cut and has the stored name, so a search
            // under any API would find it. The expected index is still empty: an incomplete
            // enumeration is not searched.
            c.pa.devices.resize(2);
            c.pa.complete = false;
        }
        // This flag belongs to the loopback facility and is separate from pa.complete, so each
        // source can fail alone.
        c.lb.ok = !k.facility_fails;
        Config cfg;
        cfg.audio_loopback = k.stored.loopback;
        cfg.audio_device_index = k.stored.index;
        cfg.audio_device_name = k.stored.name;
        cfg.audio_hostapi_name = k.stored.api;
        // Changes cfg in place. The name and API fields are compared as well, because a lost
        // PortAudio device keeps them, while a lost loopback endpoint resets all four.
        validate_saved_device(cfg, c.pa, c.lb);
        EXPECT_EQ((Fields{cfg.audio_loopback, cfg.audio_device_index, cfg.audio_device_name, cfg.audio_hostapi_name}),
                  k.after)
            << k.what;
    }
}

}  // namespace
}  // namespace ritmora
