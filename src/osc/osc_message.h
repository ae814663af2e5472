#pragma once
// OSC 1.0 messages with one int32 or float32 argument, encoded by liblo ahead of time so that a
// send only appends the 4 argument bytes (no allocation, no encoder on the send path).
// Thread contract: encode_prefix allocates (construction time); the rest is plain value code.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ritmora {

enum class OscArg { int32, float32 };

using OscArgBytes = std::array<unsigned char, 4>;

// The encoded address and type tag of a one-argument message: the whole message minus its last
// 4 bytes. Nothing for an address that is not a usable OSC address (empty, no leading '/',
// an embedded NUL).
std::optional<std::vector<unsigned char>> encode_prefix(const std::string& address, OscArg type);

// Big-endian argument bytes.
OscArgBytes osc_int32(std::int32_t v);
OscArgBytes osc_float32(float v);
// The big-endian 4-byte size that precedes each message on a TCP stream.
OscArgBytes osc_stream_size(std::size_t message_size);

}  // namespace ritmora
