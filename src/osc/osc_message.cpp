/*
 * Builds the fixed front part of a message once through liblo and the changing 4 argument bytes by
 * plain shifts. Prefix and argument put together give the complete message, so a send needs no
 * encoder.
 */
#include "osc/osc_message.h"

#include <cstdlib>
#include <cstring>

#include <lo/lo.h>

namespace ritmora {

namespace {

OscArgBytes big_endian(std::uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

}  // namespace

std::optional<std::vector<unsigned char>> encode_prefix(const std::string& address, OscArg type) {
    // An embedded NUL would cut the address short at c_str().
    if (address.empty() || address.front() != '/' || address.find('\0') != std::string::npos) return std::nullopt;
    lo_message m = lo_message_new();
    if (!m) return std::nullopt;
    int added = type == OscArg::int32 ? lo_message_add_int32(m, 0) : lo_message_add_float(m, 0.0f);
    std::size_t len = 0;
    // The argument's value is a placeholder that is cut off below. For "/beat" with an int32 the
    // message has 16 bytes: 8 address, 4 type tag, 4 argument; the prefix keeps 12.
    void* data = added == 0 ? lo_message_serialise(m, address.c_str(), nullptr, &len) : nullptr;
    lo_message_free(m);
    if (!data) return std::nullopt;
    std::vector<unsigned char> prefix;
    if (len > 4) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        prefix.assign(bytes, bytes + len - 4);
    }
    // liblo allocated this buffer, and the caller must free it.
    std::free(data);
    if (prefix.empty()) return std::nullopt;
    return prefix;
}

OscArgBytes osc_int32(std::int32_t v) { return big_endian(static_cast<std::uint32_t>(v)); }

OscArgBytes osc_float32(float v) {
    std::uint32_t bits = 0;
    static_assert(sizeof(bits) == sizeof(v));
    // Copies the bit pattern; a cast would convert the number instead.
    std::memcpy(&bits, &v, sizeof(bits));
    return big_endian(bits);
}

OscArgBytes osc_stream_size(std::size_t message_size) { return big_endian(static_cast<std::uint32_t>(message_size)); }

}  // namespace ritmora
