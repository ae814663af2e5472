// The sender against real UDP receivers on 127.0.0.1: addresses, flags, defaults, values.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osc/osc_sender.h"
#include "osc_peers.h"

namespace ritmora {
namespace {

using test::HookLog;
using test::OscMsg;
using test::UdpPeer;

// Keys in drop are erased after the changes are merged. Dropping differs from setting null, which
// leaves the key present with a value of the wrong type, and the sender's defaults apply to
// missing keys.
Json udp_target(int port, const Json& changes = Json::object(), const std::vector<std::string>& drop = {}) {
    Json t = default_osc_target();
    t["port"] = port;
    t.update(changes);
    for (const auto& k : drop) t.erase(k);
    return t;
}

// The hooks hold a reference to log, so callers declare the log before the sender and it is
// destroyed after it. The sender is built directly in the caller's variable, with no move. Without
// a clock argument it runs on its own default time source.
OscSender make_sender(const Json& targets, HookLog& log) {
    return OscSender(
        targets, [&log](const std::string& l) { log.on_send(l); },
        [&log](const std::string& l, bool c) { log.on_status(l, c); });
}

// One of each message, in this order.
void short_session(OscSender& s) {
    s.send_beat();
    s.send_bar_beat(1);
    s.send_bpm(128.0);
    s.send_resync();
    s.send_confidence(0.5);
}

TEST(OscUdp, FlagsAddressesAndDefaultsDecideWhatEachTargetReceives) {
    // OscMsg compares floats exactly. That works here because 128 and 0.5 have exact float values,
    // and the expected 0.225f is the nearest float to 108 / 480.
    const auto beat = OscMsg::of_int("/beat", 1), bar = OscMsg::of_int("/beat/bar", 1),
               bpm = OscMsg::of_float("/bpm", 128.0f), resync = OscMsg::of_int("/resync", 1),
               conf = OscMsg::of_float("/ritmora/confidence", 0.5f);
    // beat_path and bpm_path are left out of this list because they have no default: the cases
    // that drop one of them lose that message. Dropping bar_path, resync_path or conf_path falls
    // back to the usual address.
    const std::vector<std::string> optional_keys = {
        "name",     "send_bpm", "send_beat", "send_resync", "resync_path",   "enabled",      "protocol",
        "bar_path", "send_bar", "conf_path", "send_conf",   "bpm_normalize", "bpm_norm_min", "bpm_norm_max"};
    struct Case {
        const char* what;
        Json changes;
        std::vector<std::string> drop;
        std::vector<OscMsg> expected;
    };
    // An unusable address (a number, an empty string, no leading slash, null) silences its own
    // message only. Flags accept numbers, with 0 as off and 1 as on, while a string counts as
    // missing: "no" for send_beat leaves the beat on, and "yes" for send_conf leaves confidence
    // off. Only the exact string "tcp" selects TCP.
    const std::vector<Case> cases = {
        {"every key at its default", Json::object(), {}, {beat, bar, bpm, resync}},
        {"confidence asked for", {{"send_conf", true}}, {}, {beat, bar, bpm, resync, conf}},
        {"only the required keys", Json::object(), optional_keys, {beat, bar, bpm, resync}},
        {"confidence asked for without conf_path",
         {{"send_conf", true}},
         {"conf_path"},
         {beat, bar, bpm, resync, conf}},
        {"every flag off",
         {{"send_beat", false}, {"send_bar", false}, {"send_bpm", false}, {"send_resync", false}},
         {},
         {}},
        {"only confidence",
         {{"send_beat", false}, {"send_bar", false}, {"send_bpm", false}, {"send_resync", false}, {"send_conf", true}},
         {},
         {conf}},
        {"own addresses",
         {{"beat_path", "/show/beat"},
          {"bar_path", "/show/bar"},
          {"bpm_path", "/show/tempo"},
          {"resync_path", "/show/sync"},
          {"conf_path", "/show/conf"},
          {"send_conf", true}},
         {},
         {OscMsg::of_int("/show/beat", 1), OscMsg::of_int("/show/bar", 1), OscMsg::of_float("/show/tempo", 128.0f),
          OscMsg::of_int("/show/sync", 1), OscMsg::of_float("/show/conf", 0.5f)}},
        {"no beat_path", Json::object(), {"beat_path"}, {bar, bpm, resync}},
        {"no bpm_path", Json::object(), {"bpm_path"}, {beat, bar, resync}},
        {"addresses of the wrong type or form",
         {{"beat_path", 5}, {"bar_path", ""}, {"bpm_path", "bpm"}, {"resync_path", nullptr}},
         {},
         {}},
        {"flags as numbers", {{"send_beat", 0}, {"send_conf", 1}}, {}, {bar, bpm, resync, conf}},
        {"flags of another type count as missing",
         {{"send_beat", "no"}, {"send_conf", "yes"}},
         {},
         {beat, bar, bpm, resync}},
        {"\"TCP\" in capitals is UDP", {{"protocol", "TCP"}}, {}, {beat, bar, bpm, resync}},
        {"any other protocol is UDP", {{"protocol", 7}}, {}, {beat, bar, bpm, resync}},
        {"disabled", {{"enabled", false}}, {}, {}},
        {"disabled by a number", {{"enabled", 0}}, {}, {}},
        {"normalised BPM", {{"bpm_normalize", true}}, {}, {beat, bar, OscMsg::of_float("/bpm", 0.225f), resync}},
        {"name is not a string", {{"name", 12}}, {}, {beat, bar, bpm, resync}},
        {"host name", {{"ip", "localhost"}}, {}, {beat, bar, bpm, resync}},
    };
    // A new peer, log and sender for each case keep a late datagram of one case from being counted
    // in the next.
    for (const Case& c : cases) {
        UdpPeer peer;
        HookLog log;
        OscSender s = make_sender(Json::array({udp_target(peer.port(), c.changes, c.drop)}), log);
        short_session(s);
        // receive_all() returns after 150 ms of silence, so a message that should have been held
        // back fails the comparison just as a missing one does. Order counts too.
        EXPECT_EQ(peer.receive_all(), c.expected) << c.what;
        // Connection statuses belong to TCP targets; a UDP target must not report any, even when
        // it is disabled or lacks an address.
        EXPECT_TRUE(log.statuses().empty()) << c.what;
    }
}

TEST(OscUdp, BpmValueIsSentAsIsOrMappedAndClamped) {
    struct Case {
        const char* what;
        Json changes;
        double bpm;
        // Empty means that nothing may go out for this value, neither a datagram nor a
        // notification.
        std::optional<float> sent;
    };
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const auto inf = std::numeric_limits<double>::infinity();
    // The mapping is (bpm - min) / (max - min), then limited to 0..1: 10 gives -10 / 480 and
    // becomes 0, 600 gives 580 / 480 and becomes 1. It also works reversed: (128 - 500) / (20 -
    // 500) = 0.775. A missing bound takes its default, but one of the wrong type stops the
    // message. Infinity is dropped rather than limited to 1, and 1e300 is beyond the largest
    // float, about 3.4e38.
    const std::vector<Case> cases = {
        {"plain", Json::object(), 128.0, 128.0f},
        {"plain, not rounded", Json::object(), 127.96, static_cast<float>(127.96)},
        {"plain, factor applied by the caller", Json::object(), 256.0, 256.0f},
        {"normalised 20..500", {{"bpm_normalize", true}}, 128.0, static_cast<float>(0.225)},
        {"below the range", {{"bpm_normalize", true}}, 10.0, 0.0f},
        {"above the range", {{"bpm_normalize", true}}, 600.0, 1.0f},
        {"range ends", {{"bpm_normalize", true}}, 500.0, 1.0f},
        {"own range", {{"bpm_normalize", true}, {"bpm_norm_min", 60}, {"bpm_norm_max", 180}}, 120.0, 0.5f},
        {"reversed range",
         {{"bpm_normalize", true}, {"bpm_norm_min", 500.0}, {"bpm_norm_max", 20.0}},
         128.0,
         static_cast<float>((128.0 - 500.0) / (20.0 - 500.0))},
        {"missing min takes 20",
         {{"bpm_normalize", true}, {"bpm_norm_max", 180.0}},
         128.0,
         static_cast<float>((128.0 - 20.0) / 160.0)},
        {"range bounds without normalisation", {{"bpm_normalize", false}, {"bpm_norm_min", 60}}, 128.0, 128.0f},
        {"max equal to min",
         {{"bpm_normalize", true}, {"bpm_norm_min", 100}, {"bpm_norm_max", 100}},
         128.0,
         std::nullopt},
        {"min not a number", {{"bpm_normalize", true}, {"bpm_norm_min", "20"}}, 128.0, std::nullopt},
        {"too large for float32", Json::object(), 1e300, std::nullopt},
        {"not a number", Json::object(), nan, std::nullopt},
        {"infinite", {{"bpm_normalize", true}}, inf, std::nullopt},
    };
    for (const Case& c : cases) {
        UdpPeer peer;
        HookLog log;
        OscSender s = make_sender(Json::array({udp_target(peer.port(), c.changes)}), log);
        s.send_bpm(c.bpm);
        std::vector<OscMsg> expected;
        if (c.sent) expected.push_back(OscMsg::of_float("/bpm", *c.sent));
        EXPECT_EQ(peer.receive_all(), expected) << c.what;
        // The datagram may arrive before its hook has run, so the queue is drained before the log
        // is counted.
        ASSERT_TRUE(s.drain());
        EXPECT_EQ(log.sends().size(), expected.size()) << c.what;
    }
}

TEST(OscUdp, BarCountsOneToFourWithOneOnTheDownbeat) {
    UdpPeer peer;
    HookLog log;
    OscSender s = make_sender(Json::array({udp_target(peer.port())}), log);
    // The bar position is passed in by the caller, and the closing 1 starts a new bar.
    for (int beat : {1, 2, 3, 4, 1}) s.send_bar_beat(beat);
    std::vector<OscMsg> expected;
    for (int beat : {1, 2, 3, 4, 1}) expected.push_back(OscMsg::of_int("/beat/bar", beat));
    EXPECT_EQ(peer.receive_all(), expected);
}

TEST(OscUdp, OnlyBeatBpmAndResyncNotifyAndEachTargetIsNamedByItsLabel) {
    UdpPeer a, b;
    HookLog log;
    // The first name has spaces around it, which the label loses. The second is empty, so its
    // label falls back to the ip.
    OscSender s = make_sender(Json::array({udp_target(a.port(), {{"name", " Desk "}, {"send_conf", true}}),
                                           udp_target(b.port(), {{"name", ""}})}),
                              log);
    s.send_bar_beat(2);
    s.send_confidence(0.9);
    // Without this drain the empty log would prove nothing, since the two messages might still be
    // waiting in the queue.
    ASSERT_TRUE(s.drain());
    EXPECT_TRUE(log.sends().empty());
    s.send_beat();
    s.send_bpm(120.0);
    s.send_resync();
    ASSERT_TRUE(s.drain());
    EXPECT_EQ(log.sends(), (std::vector<std::string>{"Desk", "127.0.0.1", "Desk", "127.0.0.1", "Desk", "127.0.0.1"}));
    // The first target asked for confidence and gets all five messages; the second did not and
    // gets four.
    EXPECT_EQ(a.receive_all().size(), 5u);
    EXPECT_EQ(b.receive_all().size(), 4u);
}

TEST(OscUdp, MalformedTargetsAreLeftOutAndTheOthersStillReceive) {
    // Each entry breaks one key. The ports cover wrong types, a fraction and values outside
    // 1..65535. The address "192.168.1" matters because some system parsers accept such short
    // forms, while the sender must refuse it.
    const std::vector<Json> bad = {
        {{"port", "8000"}},    {{"port", 0}},           {{"port", 70000}},     {{"port", -1}},
        {{"port", 8000.5}},    {{"port", true}},        {{"port", nullptr}},   {{"ip", 127}},
        {{"ip", "300.1.2.3"}}, {{"ip", "127.0.0.1.5"}}, {{"ip", "192.168.1"}}, {{"ip", "not an ip"}},
        {{"ip", ""}},          {{"ip", "::1:8000:x"}},
    };
    for (const Json& changes : bad) {
        UdpPeer good;
        HookLog log;
        // The name makes a wrongly accepted target visible: its label would turn up among the
        // sends even if its datagrams went nowhere.
        Json broken = udp_target(good.port(), changes);
        broken["name"] = "broken";
        // The good target comes last, behind entries that are not even objects, so it receives
        // only if the sender steps over each bad entry instead of stopping at the first.
        Json targets = Json::array(
            {broken, "not a target", 5, nullptr, Json::array(), udp_target(good.port(), {{"name", "good"}})});
        // The optional lets the construction be checked for exceptions inside the macro while the
        // sender remains usable after it.
        std::optional<OscSender> s;
        ASSERT_NO_THROW(s.emplace(
            targets, [&log](const std::string& l) { log.on_send(l); },
            [&log](const std::string& l, bool c) { log.on_status(l, c); }))
            << changes.dump();
        ASSERT_NO_THROW(short_session(*s));
        ASSERT_TRUE(s->drain());
        // Beat, BPM and resync notify, which gives three entries. The bar beat is the fourth
        // datagram counted below, and confidence is off by default.
        EXPECT_EQ(log.sends(), (std::vector<std::string>{"good", "good", "good"})) << changes.dump();
        EXPECT_EQ(good.receive_all().size(), 4u) << changes.dump();
    }
    // A missing ip or port, and targets that are no list at all.
    UdpPeer good;
    Json no_ip = udp_target(good.port(), Json::object(), {"ip"});
    Json no_port = udp_target(good.port(), Json::object(), {"port"});
    // A list with only incomplete targets, an object, null and a string must each give a sender
    // that accepts every call and sends nothing. Both hooks are null here, so it also has to work
    // without them.
    for (const Json& targets : {Json::array({no_ip, no_port}), Json::object(), Json(), Json("x")}) {
        std::optional<OscSender> s;
        ASSERT_NO_THROW(s.emplace(targets, nullptr, nullptr)) << targets.dump();
        ASSERT_NO_THROW(short_session(*s));
    }
    // One peer serves all four senders, so this single check covers every round of the loop.
    EXPECT_TRUE(good.receive_all().empty());
}

TEST(OscUdp, ConfidenceThatIsNotANumberIsNotSent) {
    UdpPeer peer;
    OscSender s(Json::array({udp_target(peer.port(), {{"send_conf", true}})}), nullptr, nullptr);
    s.send_confidence(std::numeric_limits<double>::quiet_NaN());
    s.send_confidence(std::numeric_limits<double>::infinity());
    // The valid value goes last: once it has arrived, the two before it have been handled and were
    // left out, and they did not stop later sends.
    s.send_confidence(0.75);
    EXPECT_EQ(peer.receive_all(), (std::vector<OscMsg>{OscMsg::of_float("/ritmora/confidence", 0.75f)}));
}

TEST(OscUdp, BeatsHandedAheadGoOutAtTheirInstantOnceEachAndCanBeMovedOrCancelled) {
    UdpPeer peer;
    test::FakeClock clock(1000.0);
    // The clock is captured by reference and declared first, so it outlives the sender that reads
    // it.
    OscSender s(Json::array({udp_target(peer.port())}), nullptr, nullptr, [&clock] { return clock(); });
    auto beat_and_bar = [](int bar) {
        return std::vector<OscMsg>{OscMsg::of_int("/beat", 1), OscMsg::of_int("/beat/bar", bar)};
    };
    // What the worker sends when the clock moves on to t, once it has taken everything handed
    // so far (drain() wakes it, and it looks at the clock before it answers).
    auto at = [&](double t) {
        // This first drain must come before the clock moves. Otherwise the worker might take a
        // beat only after its instant had passed and send it as a late one, which would hide a
        // timing error.
        EXPECT_TRUE(s.drain());
        clock.set(t);
        EXPECT_TRUE(s.drain());
        return peer.receive_all();
    };
    s.send_beat_at(1000.5, 1, 1);
    s.send_beat_at(1001.0, 2, 2);
    // Just 10 ms short of the first beat, so nothing may go out yet.
    EXPECT_TRUE(at(1000.49).empty());
    EXPECT_EQ(at(1000.5), beat_and_bar(1));
    s.send_beat_at(1000.6, 1, 1);  // gone out already: ignored
    // Handing over a waiting beat again with the same numbers replaces its instant: beat 2 moves
    // from 1001.0 to 1002.0. The empty result at 1001.5 shows both that the old instant no longer
    // counts and that beat 1 was not repeated at 1000.6.
    s.send_beat_at(1002.0, 2, 2);  // moved later
    EXPECT_TRUE(at(1001.5).empty());
    EXPECT_EQ(at(1002.0), beat_and_bar(2));
    s.send_beat_at(1003.0, 3, 3);
    s.cancel_beats();
    // A full second past the cancelled beat's instant, so silence here means that it is gone and
    // not merely waiting.
    EXPECT_TRUE(at(1004.0).empty());
    // An instant that has passed goes out at once, in order with the messages around it.
    s.send_bpm(120.0);
    // 900.0 lies 104 s behind the clock, which already stands at 1004.0; the call below sets it to
    // the same value again. The beat must still keep its place between the BPM and the resync
    // instead of overtaking them.
    s.send_beat_at(900.0, 4, 4);
    s.send_resync();
    EXPECT_EQ(at(1004.0), (std::vector<OscMsg>{OscMsg::of_float("/bpm", 120.0f), OscMsg::of_int("/beat", 1),
                                               OscMsg::of_int("/beat/bar", 4), OscMsg::of_int("/resync", 1)}));
    // The cancelled beat and the ignored repeat do not count as dropped messages.
    EXPECT_EQ(s.dropped(), 0u);
}

TEST(OscUdp, EachTargetGetsItsBeatsAtItsOwnOffsetWithinTheLimits) {
    struct Case {
        Json offset;       // "beat_offset_ms" as written, null: key missing
        double due_after;  // s after the beat
    };
    // Offsets are limited to 250 ms either way, so -400 acts as -250 and 1000 as 250. A value that
    // is not a number counts as 0, and fractions are kept: 12.5 ms is 0.0125 s.
    const std::vector<Case> cases = {
        {nullptr, 0.0}, {-40, -0.040}, {30, 0.030},   {-250, -0.250},
        {-400, -0.250}, {1000, 0.250}, {"fast", 0.0}, {12.5, 0.0125},
    };
    // Held by pointer because a UdpPeer cannot be copied or moved, which a growing vector would
    // need.
    std::vector<std::unique_ptr<UdpPeer>> peers;
    Json targets = Json::array();
    for (const Case& c : cases) {
        peers.push_back(std::make_unique<UdpPeer>());
        Json t = udp_target(peers.back()->port());
        if (c.offset.is_null())
            t.erase("beat_offset_ms");  // a file from before the key
        else
            t["beat_offset_ms"] = c.offset;
        targets.push_back(t);
    }
    test::FakeClock clock(1000.0);
    OscSender s(targets, nullptr, nullptr, [&clock] { return clock(); });
    const double beat = 1001.0;
    // Handed over a full second ahead, so even the target that is 250 ms early has its instant
    // still to come.
    s.send_beat_at(beat, 3, 1);
    s.send_bpm(99.0);  // unaffected by the offsets
    ASSERT_TRUE(s.drain());
    // This also empties the sockets of the BPM message. The scan below takes the first datagram it
    // finds for the beat, so a leftover would give a false early time.
    for (std::size_t k = 0; k < cases.size(); ++k)
        EXPECT_EQ(peers[k]->receive_all(20), (std::vector<OscMsg>{OscMsg::of_float("/bpm", 99.0f)})) << k;
    // Step the clock over the window; each target hears the beat first at its own instant.
    std::vector<double> heard(cases.size(), 0.0);
    // Steps of 2.5 ms from 300 ms before to 300 ms after the beat, wide enough for both limits.
    // The drain makes the worker look at the new time before the sockets are read, so a beat is
    // noted at the first step that reaches its instant.
    for (double t = beat - 0.3; t <= beat + 0.3; t += 0.0025) {
        clock.set(t);
        ASSERT_TRUE(s.drain());
        for (std::size_t k = 0; k < cases.size(); ++k)
            if (heard[k] == 0.0 && !peers[k]->receive_all(1).empty()) heard[k] = t;
    }
    // Rounding in the summed steps can put a beat one step late, 2.5 ms, which the 3 ms tolerance
    // covers. A target that heard nothing still holds 0.0, which gives a difference of about -1001
    // and fails.
    for (std::size_t k = 0; k < cases.size(); ++k)
        EXPECT_NEAR(heard[k] - beat, cases[k].due_after, 0.003) << "offset " << cases[k].offset.dump();
}

}  // namespace
}  // namespace ritmora
