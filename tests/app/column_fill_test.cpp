// The column spans the engine monitor draws its curves and areas with, compared pixel by pixel
// with what they stand for.
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "widgets/algo_monitor_plots.h"

namespace ritmora {
namespace {

using Pixels = std::set<std::pair<int, int>>;

Pixels pixels(const std::vector<QRect>& rects) {
    Pixels out;
    for (const QRect& r : rects)
        for (int x = r.left(); x <= r.right(); ++x)
            for (int y = r.top(); y <= r.bottom(); ++y) out.insert({x, y});
    return out;
}

TEST(ColumnFill, AreaReachesFromTheCurveDownToTheBottomInEveryColumn) {
    struct Case {
        const char* name;
        std::vector<QPoint> curve;
        int bottom;
        std::vector<int> tops;  // per column from the first point's x; bottom + 1: empty
    };
    const Case cases[] = {
        {"one point per column", {{0, 5}, {1, 3}, {2, 8}}, 8, {5, 3, 8}},
        {"interpolated between spread points", {{0, 0}, {4, 8}}, 8, {0, 2, 4, 6, 8}},
        {"shared column keeps the highest", {{0, 6}, {1, 4}, {1, 2}, {2, 6}}, 8, {6, 2, 6}},
        {"below the bottom draws nothing", {{0, 9}, {1, 3}}, 8, {9, 3}},
    };
    for (const Case& c : cases) {
        ColumnFill f;
        f.build(c.curve, c.bottom);
        Pixels want;
        for (std::size_t i = 0; i < c.tops.size(); ++i)
            for (int y = c.tops[i]; y <= c.bottom; ++y) want.insert({c.curve.front().x() + static_cast<int>(i), y});
        EXPECT_EQ(pixels(f.rects), want) << c.name;
    }
    ColumnFill f;
    f.build({}, 8);
    EXPECT_TRUE(f.rects.empty());
}

TEST(ColumnFill, LineIsConnectedAndHitsEveryPoint) {
    const std::vector<std::vector<QPoint>> curves = {
        {{0, 5}, {1, 5}, {2, 5}},  // flat
        {{0, 0}, {1, 9}, {2, 1}},  // steep up and down between neighbours
        {{0, 0}, {10, 3}},         // shallow, spread out
        {{3, 7}, {4, 7}},          // two points
    };
    for (const auto& curve : curves) {
        ColumnFill f;
        f.build_line(curve);
        const Pixels got = pixels(f.rects);
        for (const QPoint& p : curve) EXPECT_TRUE(got.count({p.x(), p.y()})) << p.x() << "," << p.y();
        // 8-connected: every pixel but the last column's has a neighbour in its own or the next column.
        for (const auto& [x, y] : got) {
            if (x == curve.back().x()) continue;
            bool linked = false;
            for (int dy = -1; dy <= 1 && !linked; ++dy)
                linked = got.count({x + 1, y + dy}) || (dy != 0 && got.count({x, y + dy}));
            EXPECT_TRUE(linked) << x << "," << y;
        }
    }
    ColumnFill flat;
    flat.build_line(curves[0]);
    EXPECT_EQ(pixels(flat.rects), (Pixels{{0, 5}, {1, 5}, {2, 5}})) << "one pixel per column where flat";
}

}  // namespace
}  // namespace ritmora
