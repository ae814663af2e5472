/*
 * Builds an icon container in memory: a header, one directory entry per image, then the PNG data
 * in the same order. The images are encoded first because each entry states the size and position
 * of its data. A failure on one image gives an empty result, not a partial container.
 */
#include "icon/ico_file.h"

#include <cstdint>

#include <QBuffer>

#include "icon/metronome_icon.h"

namespace ritmora::icon {

namespace {

constexpr int HEADER_BYTES = 6;
constexpr int ENTRY_BYTES = 16;
constexpr int MAX_SIDE = 256;

void put_u8(QByteArray& out, int v) { out.append(static_cast<char>(v & 0xff)); }
// The format is little-endian, so the low byte goes first: 300 (0x012C) becomes 2C 01.
void put_u16(QByteArray& out, int v) {
    put_u8(out, v);
    put_u8(out, v >> 8);
}
void put_u32(QByteArray& out, std::uint32_t v) {
    put_u16(out, static_cast<int>(v & 0xffff));
    put_u16(out, static_cast<int>(v >> 16));
}

}  // namespace

QByteArray encode_ico(const std::vector<QImage>& images) {
    // The header holds the image count in 16 bits, which sets the upper bound.
    if (images.empty() || images.size() > 0xffff) return {};
    std::vector<QByteArray> pngs;
    pngs.reserve(images.size());
    for (const QImage& img : images) {
        if (img.isNull() || img.width() > MAX_SIDE || img.height() > MAX_SIDE) return {};
        QByteArray png;
        QBuffer buf(&png);
        buf.open(QIODevice::WriteOnly);
        if (!img.convertToFormat(QImage::Format_ARGB32).save(&buf, "PNG")) return {};
        pngs.push_back(std::move(png));
    }

    QByteArray out;
    put_u16(out, 0);  // reserved
    put_u16(out, 1);  // type: icon
    put_u16(out, static_cast<int>(images.size()));
    // Data begins right after the directory: with four images the first offset is 6 + 16 * 4 = 70,
    // and each later one adds the length of the PNG before it.
    std::uint32_t offset = HEADER_BYTES + ENTRY_BYTES * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        put_u8(out, images[i].width() % MAX_SIDE);  // 0 stands for 256
        put_u8(out, images[i].height() % MAX_SIDE);
        put_u8(out, 0);    // no palette
        put_u8(out, 0);    // reserved
        put_u16(out, 1);   // colour planes
        put_u16(out, 32);  // bits per pixel
        put_u32(out, static_cast<std::uint32_t>(pngs[i].size()));
        put_u32(out, offset);
        offset += static_cast<std::uint32_t>(pngs[i].size());
    }
    for (const QByteArray& png : pngs) out.append(png);
    return out;
}

QByteArray make_ico_bytes() {
    std::vector<QImage> images;
    for (int size : ICO_SIZES) images.push_back(make(size));
    return encode_ico(images);
}

}  // namespace ritmora::icon
