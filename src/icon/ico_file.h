#pragma once
// Windows icon (ICO) files with PNG-encoded entries. Thread-safe (pure functions).

#include <array>
#include <vector>

#include <QByteArray>
#include <QImage>

namespace ritmora::icon {

inline constexpr std::array<int, 4> ICO_SIZES{16, 32, 48, 256};  // smallest first

// One ICO container holding each image as a PNG entry, in the given order. Images wider or
// taller than 256 px cannot be described by the format and are refused (empty result).
QByteArray encode_ico(const std::vector<QImage>& images);

// The application icon drawn at each of ICO_SIZES on its own pixel grid.
QByteArray make_ico_bytes();

}  // namespace ritmora::icon
