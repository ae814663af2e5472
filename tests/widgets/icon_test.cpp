/*
 * Checks the program icon from its measurements to the file on disk. Geometry and drawing are
 * compared at several sizes by reading single pixels and measuring runs of one colour, which works
 * because the drawing has no blended edges. The icon file is then taken apart byte by byte and
 * read again with Qt's reader, and its pictures must equal those drawn directly. The last test
 * follows a temporary icon file from creation through use by a window to its deletion.
 */
#include <cstdint>
#include <set>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QWidget>

#include "icon/ico_file.h"
#include "icon/metronome_icon.h"
#include "icon/window_icon.h"
#include "test_support.h"

namespace ritmora {
namespace {

using icon::Rgba;

// Alpha counts as well, so a translucent mark does not pass for an opaque pixel of the same
// colour.
bool is(QRgb px, Rgba c) { return qRed(px) == c.r && qGreen(px) == c.g && qBlue(px) == c.b && qAlpha(px) == c.a; }

// Length of the run of colour c through (x, y), walking by (dx, dy) both ways.
int run(const QImage& img, int x, int y, int dx, int dy, Rgba c) {
    if (!is(img.pixel(x, y), c)) return 0;
    int n = 1;
    // The bounds come before the colour test, since pixel() must not be asked for a point outside
    // the image.
    for (int k = 1; x + k * dx >= 0 && x + k * dx < img.width() && y + k * dy >= 0 && y + k * dy < img.height() &&
                    is(img.pixel(x + k * dx, y + k * dy), c);
         ++k)
        ++n;
    // This walk also starts at k = 1, so the starting pixel is counted just once.
    for (int k = 1; x - k * dx >= 0 && x - k * dx < img.width() && y - k * dy >= 0 && y - k * dy < img.height() &&
                    is(img.pixel(x - k * dx, y - k * dy), c);
         ++k)
        ++n;
    return n;
}

TEST(IconGeometry, WidthsAndRadiiScaleWithAMinimumOfOne) {
    struct Case {
        int size, outline, rod, tick, pivot, tip, weight_d;
    } cases[] = {
        {16, 1, 1, 1, 1, 1, 1},
        {64, 2, 2, 1, 2, 2, 5},  // 1.5 and 2.5 both round to the even 2
        {256, 6, 8, 4, 10, 8, 20},
    };
    for (const Case& c : cases) {
        // Sizes scale from a 64 px design: the outline of 1.5 becomes 1.5 * 4 = 6 at 256 px, while
        // at 16 px it would be 0.375 and is raised to 1.
        const icon::Geometry g = icon::geometry(c.size);
        EXPECT_EQ(g.outline_w, c.outline) << c.size;
        EXPECT_EQ(g.rod_w, c.rod) << c.size;
        EXPECT_EQ(g.tick_w, c.tick) << c.size;
        EXPECT_EQ(g.pivot_r, c.pivot) << c.size;
        EXPECT_EQ(g.tip_r, c.tip) << c.size;
        EXPECT_EQ(g.weight_d, c.weight_d) << c.size;
    }
    const icon::Geometry g = icon::geometry(64);
    EXPECT_EQ(g.pivot, QPoint(32, 51));
    EXPECT_EQ(g.tip, QPoint(46, 6));  // 47 px at 18 degrees, truncated
    EXPECT_EQ(g.weight, QPoint(38, 32));
}

TEST(IconDrawing, OnlyPaletteColoursNoAntiAliasing) {
    for (int size : {16, 32, 48, 64, 256}) {
        const QImage img = icon::make(size);
        ASSERT_EQ(img.size(), QSize(size, size));
        std::set<int> alphas;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const QRgb px = img.pixel(x, y);
                // An antialiased edge would mix two colours into one that is not on this list.
                const bool known = qAlpha(px) == 0 || is(px, icon::BODY) || is(px, icon::BODY_LT) ||
                                   is(px, icon::GREEN) || is(px, icon::FG) || is(px, icon::TICK);
                ASSERT_TRUE(known) << size << " at " << x << "," << y << " " << std::hex << px;
                alphas.insert(qAlpha(px));
            }
        // A blank image would pass the colour check, so both clear and opaque pixels must have
        // turned up.
        EXPECT_TRUE(alphas.count(0) && alphas.count(255)) << size;
    }
}

TEST(IconDrawing, CornersAndSurroundingsStayTransparent) {
    for (int size : {16, 64, 256}) {
        const QImage img = icon::make(size);
        const int m = size - 1;
        for (QPoint p : {QPoint(0, 0), QPoint(m, 0), QPoint(0, m), QPoint(m, m)})
            EXPECT_EQ(qAlpha(img.pixel(p)), 0) << size;
        // The points below are given in the 64 px design: (4, 40) becomes (16, 160) at 256 px and
        // (1, 10) at 16 px.
        const double s = size / 64.0;
        // Left of the body's slanted edge, above its top, below its bottom.
        EXPECT_EQ(qAlpha(img.pixel(int(4 * s), int(40 * s))), 0) << size;
        EXPECT_EQ(qAlpha(img.pixel(int(28 * s), int(3 * s))), 0) << size;
        if (size >= 64) {  // at 16 px the base is the last row
            EXPECT_EQ(qAlpha(img.pixel(int(32 * s), m)), 0) << size;
        }
    }
}

TEST(IconDrawing, ScaleMarksKeepTheirAlpha) {
    // Row 1 (design y 25) spans only the right half: x 31..42 at 64 px; the rod crosses near x 40.
    const QImage img = icon::make(64);
    for (int x : {31, 33, 36}) EXPECT_TRUE(is(img.pixel(x, 25), icon::TICK)) << x;
    EXPECT_TRUE(is(img.pixel(42, 25), icon::TICK));
    EXPECT_TRUE(is(img.pixel(43, 25), icon::BODY));
    EXPECT_TRUE(is(img.pixel(26, 25), icon::BODY_LT));  // left half of row 1 has no mark
    // Row 0 (design y 14) spans both halves.
    EXPECT_TRUE(is(img.pixel(26, 14), icon::TICK));
    EXPECT_TRUE(is(img.pixel(36, 14), icon::TICK));

    const QImage big = icon::make(256);
    // The mark replaces the pixels of the body instead of being blended over them, so its alpha of
    // 140 survives in the finished icon.
    EXPECT_EQ(qAlpha(big.pixel(110, 56)), 140);
    EXPECT_EQ(run(big, 110, 56, 0, 1, icon::TICK), 4);  // tick width 1 scaled by 4
}

TEST(IconDrawing, WidthsAndRadiiAt256) {
    const QImage img = icon::make(256);
    const icon::Geometry g = icon::geometry(256);
    // The bottom outline edge, 6 px thick, below the left face.
    EXPECT_EQ(run(img, 100, 236, 0, 1, icon::GREEN), 6);
    // Pivot disc of radius 10 around (128, 204).
    ASSERT_EQ(g.pivot, QPoint(128, 204));
    // The radius is inclusive: 204 + 10 = 214 still belongs to the disc and 215 does not, which
    // makes it 21 px across.
    EXPECT_TRUE(is(img.pixel(128, 214), icon::FG));
    EXPECT_FALSE(is(img.pixel(128, 215), icon::FG));
    EXPECT_TRUE(is(img.pixel(118, 204), icon::FG));
    EXPECT_FALSE(is(img.pixel(117, 204), icon::FG));
    // Weight: diamond of half-diagonal 20, outlined in FG.
    const QPoint w = g.weight;
    EXPECT_TRUE(is(img.pixel(w.x() - 20, w.y()), icon::FG));
    EXPECT_TRUE(is(img.pixel(w.x() + 20, w.y()), icon::FG));
    EXPECT_FALSE(is(img.pixel(w.x() - 21, w.y()), icon::FG));
    EXPECT_FALSE(is(img.pixel(w.x() + 21, w.y()), icon::GREEN));
    EXPECT_TRUE(is(img.pixel(w.x(), w.y() + 20), icon::FG));
    // The rod is green too but reaches only about 4 px to each side here, so green at 10 px is the
    // filling of the weight.
    EXPECT_TRUE(is(img.pixel(w.x() - 10, w.y()), icon::GREEN));
    // Rod 8 px wide: a row across it at 18 degrees is 8 / cos(18) = 8.4 px.
    const int y = (g.pivot.y() + g.tip.y()) / 2 - 30;
    // The rod's axis at row y, from the pivot and the angle. The row lies 30 px above the middle
    // to stay clear of the weight, whose outline and filling would change the measured run.
    const double x_at = g.pivot.x() + (g.pivot.y() - y) * std::tan(18.0 * M_PI / 180.0);
    const int across = run(img, static_cast<int>(x_at), y, 1, 0, icon::GREEN);
    EXPECT_GE(across, 8);
    EXPECT_LE(across, 9);
    // Tip ball of radius 8.
    EXPECT_TRUE(is(img.pixel(g.tip.x(), g.tip.y() - 8), icon::FG));
    EXPECT_EQ(qAlpha(img.pixel(g.tip.x(), g.tip.y() - 9)), 0);
}

TEST(IconDrawing, EverythingOnePixelAt16) {
    const QImage img = icon::make(16);
    const icon::Geometry g = icon::geometry(16);
    EXPECT_EQ(run(img, 6, 15, 0, 1, icon::GREEN), 1);  // bottom outline
    EXPECT_TRUE(is(img.pixel(6, 14), icon::BODY_LT));
    // Pivot of radius 1: the 3 x 3 block around (8, 13).
    ASSERT_EQ(g.pivot, QPoint(8, 13));
    EXPECT_TRUE(is(img.pixel(7, 14), icon::FG));
    EXPECT_TRUE(is(img.pixel(9, 14), icon::FG));
    EXPECT_FALSE(is(img.pixel(6, 13), icon::FG));
}

TEST(IcoFile, FourPngEntriesSmallestFirstThatDecodeBack) {
    const QByteArray ico = icon::make_ico_bytes();
    // The directory is read by fixed positions below, so a shorter file has to stop the test here:
    // 6 bytes of header and four entries of 16 make 70.
    ASSERT_GE(ico.size(), 6 + 4 * 16);
    const auto* b = reinterpret_cast<const unsigned char*>(ico.constData());
    auto u16 = [&](int at) { return b[at] | (b[at + 1] << 8); };
    auto u32 = [&](int at) {
        // u16 returns an int, so the upper half is made unsigned before the shift, which could
        // otherwise overflow.
        return static_cast<std::uint32_t>(u16(at)) | (static_cast<std::uint32_t>(u16(at + 2)) << 16);
    };
    EXPECT_EQ(u16(0), 0);
    EXPECT_EQ(u16(2), 1);
    ASSERT_EQ(u16(4), 4);
    const int sizes[] = {16, 32, 48, 256};
    std::uint32_t expect_offset = 6 + 4 * 16;
    for (int i = 0; i < 4; ++i) {
        const int e = 6 + 16 * i;
        // The size field is a single byte, so the format writes 256 as 0.
        EXPECT_EQ(b[e] == 0 ? 256 : b[e], sizes[i]);
        EXPECT_EQ(b[e + 1] == 0 ? 256 : b[e + 1], sizes[i]);
        EXPECT_EQ(u16(e + 4), 1);
        EXPECT_EQ(u16(e + 6), 32);
        const std::uint32_t len = u32(e + 8), off = u32(e + 12);
        // The pictures follow the directory without gaps and in its order: the first starts at
        // byte 70, each later one where the one before it ends.
        EXPECT_EQ(off, expect_offset);
        ASSERT_LE(off + len, static_cast<std::uint32_t>(ico.size()));
        expect_offset += len;
        const QByteArray png = ico.mid(off, len);
        EXPECT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
        // Comparing QImages also compares their formats, hence the conversion before the test for
        // equality.
        const QImage decoded = QImage::fromData(png, "PNG").convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(decoded, icon::make(sizes[i])) << sizes[i];  // drawn at its own size, lossless
    }
    // The last picture ends exactly at the end of the file, so no stray bytes follow.
    EXPECT_EQ(expect_offset, static_cast<std::uint32_t>(ico.size()));

    // Qt's own reader sees the same four images.
    QBuffer buf;
    buf.setData(ico);
    buf.open(QIODevice::ReadOnly);
    QImageReader reader(&buf, "ico");
    ASSERT_EQ(reader.imageCount(), 4);
    std::vector<int> read;
    // The reader already stands on the first image, so reading comes before the first jump.
    do {
        const QImage img = reader.read();
        ASSERT_FALSE(img.isNull()) << reader.errorString().toStdString();
        read.push_back(img.width());
    } while (reader.jumpToNextImage());
    EXPECT_EQ(read, (std::vector<int>{16, 32, 48, 256}));
}

TEST(IcoFile, RefusesWhatTheFormatCannotHold) {
    EXPECT_TRUE(icon::encode_ico({}).isEmpty());
    // 257 is one more than the largest side the size byte can express. Refusal shows as an empty
    // result, as it does for an empty list and a null image.
    EXPECT_TRUE(icon::encode_ico({QImage(257, 257, QImage::Format_ARGB32)}).isEmpty());
    EXPECT_TRUE(icon::encode_ico({QImage()}).isEmpty());
}

TEST(WindowIconFile, WrittenAppliedAndDeleted) {
    test::TempDir dir;
    const QString folder = QString::fromStdString(dir.path().string());
    // Kept outside the blocks, so that the file can still be looked up after its owner is gone.
    QString path;
    {
        auto file = icon::WindowIconFile::create_in(folder);
        ASSERT_TRUE(file);
        path = file->path();
        EXPECT_TRUE(path.endsWith(QStringLiteral(".ico")));
        EXPECT_TRUE(QFileInfo::exists(path));
        QWidget w;
        file->apply(&w);
        const QList<QSize> sizes = w.windowIcon().availableSizes();
        EXPECT_EQ(sizes.size(), 4);
        EXPECT_TRUE(sizes.contains(QSize(256, 256)));
        EXPECT_TRUE(sizes.contains(QSize(16, 16)));
        file->remove();
        EXPECT_FALSE(QFileInfo::exists(path));
        file->remove();                         // twice is harmless
        EXPECT_FALSE(w.windowIcon().isNull());  // the window keeps its icon
    }
    {
        auto file = icon::WindowIconFile::create_in(folder);
        ASSERT_TRUE(file);
        // No remove() here: the end of the block destroys the owner, and that alone must delete
        // the file.
        path = file->path();
    }
    EXPECT_FALSE(QFileInfo::exists(path));  // deleted when the owner goes
    // A folder that does not exist gives a null pointer, so callers have to test the result before
    // using it.
    EXPECT_EQ(icon::WindowIconFile::create_in(folder + QStringLiteral("/missing/deeper")), nullptr);
}

}  // namespace
}  // namespace ritmora
