// Encoding of single messages and the target label.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lo/lo.h>

#include "osc/osc_message.h"
#include "osc/osc_sender.h"
#include "osc_peers.h"

namespace ritmora {
namespace {

using test::OscMsg;

// Joins the two parts as they would go on the wire. A refused path is recorded as a failure and
// gives an empty prefix, so the caller's comparison still runs without reading an empty optional.
std::vector<unsigned char> whole_message(const std::string& path, OscArg type, const OscArgBytes& arg) {
    auto prefix = encode_prefix(path, type);
    EXPECT_TRUE(prefix) << path;
    std::vector<unsigned char> out = prefix.value_or(std::vector<unsigned char>{});
    out.insert(out.end(), arg.begin(), arg.end());
    return out;
}

// The reference encoding; only the value matching the type is used, so callers pass zero for the
// other.
std::vector<unsigned char> liblo_message(const std::string& path, OscArg type, int i, float f) {
    lo_message m = lo_message_new();
    if (type == OscArg::int32)
        lo_message_add_int32(m, i);
    else
        lo_message_add_float(m, f);
    std::size_t len = 0;
    // Given a null buffer, liblo allocates the result with malloc, which is why it is copied out
    // and then released with free.
    auto* data = static_cast<unsigned char*>(lo_message_serialise(m, path.c_str(), nullptr, &len));
    std::vector<unsigned char> out(data, data + len);
    std::free(data);
    lo_message_free(m);
    return out;
}

TEST(OscMessage, PrefixPlusArgumentIsTheWholeLibloMessageForEveryPaddingLength) {
    // Address lengths 1 to 9 cover every amount of OSC string padding.
    for (std::string path : {"/", "/b", "/bp", "/bpm", "/beat", "/beat/", "/resync", "/beat/ba", "/beat/bar"}) {
        // Includes a negative number and the largest int32, so sign and all four bytes are
        // exercised. Each result is checked as bytes against liblo and again by decoding it.
        for (int v : {1, 4, -7, 2147483647}) {
            auto ours = whole_message(path, OscArg::int32, osc_int32(v));
            EXPECT_EQ(ours, liblo_message(path, OscArg::int32, v, 0.0f)) << path << " i " << v;
            EXPECT_EQ(test::decode_osc(ours.data(), ours.size()), OscMsg::of_int(path, v));
        }
        for (float v : {0.225f, 128.0f, -1.5f, 0.0f}) {
            auto ours = whole_message(path, OscArg::float32, osc_float32(v));
            EXPECT_EQ(ours, liblo_message(path, OscArg::float32, 0, v)) << path << " f " << v;
            EXPECT_EQ(test::decode_osc(ours.data(), ours.size()), OscMsg::of_float(path, v));
        }
    }
}

TEST(OscMessage, AddressesThatAreNotOscAddressesAreRefused) {
    // The explicit length of 4 keeps the embedded NUL and the m after it; without it the string
    // would end at "/b", a valid address.
    for (std::string bad : {std::string(), std::string("bpm"), std::string(" /bpm"), std::string("/b\0m", 4)})
        EXPECT_FALSE(encode_prefix(bad, OscArg::float32)) << bad;
}

TEST(OscMessage, StreamSizeIsBigEndian) {
    // Four different bytes, so any swapped pair shows up.
    EXPECT_EQ(osc_stream_size(0x01020304), (OscArgBytes{1, 2, 3, 4}));
    EXPECT_EQ(osc_stream_size(16), (OscArgBytes{0, 0, 0, 16}));
}

TEST(TargetLabel, NameTrimmedElseAddressElseDash) {
    struct Case {
        const char* target;
        const char* label;
    };
    // Trimming covers tabs, newlines and the Unicode spaces U+00A0 and U+3000. A name that is
    // blank, missing or not a string falls back to the ip, which is used as it stands even when
    // empty; the dash appears when there is no ip or the target isn't an object.
    const Case cases[] = {
        {R"({"name": "  Desk  ", "ip": "10.0.0.5"})", "Desk"},
        {R"({"name": "\t Stage Left \n", "ip": "10.0.0.5"})", "Stage Left"},
        {R"({"name": "\u00a0Büro\u3000", "ip": "10.0.0.5"})", "Büro"},
        {R"({"name": "", "ip": "10.0.0.5"})", "10.0.0.5"},
        {R"({"name": "   ", "ip": "10.0.0.5"})", "10.0.0.5"},
        {R"({"ip": "lights.local"})", "lights.local"},
        {R"({"name": 42, "ip": "10.0.0.5"})", "10.0.0.5"},
        {R"({"name": "   "})", "—"},
        {R"({"port": 8000})", "—"},
        {R"({"ip": ""})", ""},
        {R"("not an object")", "—"},
    };
    // Parsing from text lets a case hold wrong types, such as a number for the name or a bare
    // string for the target.
    for (const Case& c : cases) EXPECT_EQ(target_label(Json::parse(c.target)), c.label) << c.target;
}

}  // namespace
}  // namespace ritmora
