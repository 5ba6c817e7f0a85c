// The simulated monitor's picture, checked on pictures that show a fault
// when the deflection or the video amplifier is wrong, and the mapping of the
// monitor's codes to the adjustment items.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "raster.h"

using view::Picture;
using view::RasterControls;
using view::Rgb;

namespace {

constexpr int W = 120, H = 80;

bool lit(const Rgb& c) { return c.r != 0 || c.g != 0 || c.b != 0; }

// The first and last lit column of a row, -1 when the row is dark.
struct Span {
    int left = -1, right = -1;
};
Span row_span(const Picture& p, int y) {
    Span s;
    for (int x = 0; x < p.width; ++x) {
        if (!lit(p.at(x, y))) continue;
        if (s.left < 0) s.left = x;
        s.right = x;
    }
    return s;
}

// The lit picture's bounding box.
struct Box {
    int left = W, top = H, right = -1, bottom = -1;
};
Box lit_box(const Picture& p) {
    Box b;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if (lit(p.at(x, y))) {
                b.left = std::min(b.left, x);
                b.right = std::max(b.right, x);
                b.top = std::min(b.top, y);
                b.bottom = std::max(b.bottom, y);
            }
    return b;
}

RasterControls with(std::initializer_list<std::pair<int, double>> settings) {
    RasterControls c;
    for (const auto& [item, value] : settings) c.v[item] = value;
    return c;
}

}  // namespace

TEST(Raster, NominalPictureIsCentredAndItsGridSymmetric) {
    const Picture p = view::render_raster(RasterControls{}, W, H);
    const Box b = lit_box(p);
    ASSERT_GE(b.right, 0) << "nothing drawn";
    EXPECT_EQ(b.left, W - 1 - b.right);
    EXPECT_EQ(b.top, H - 1 - b.bottom);
    EXPECT_GT(b.left, 0) << "the nominal raster leaves a margin";
    // The middle row and column carry only grid lines: mirror images.
    for (int x = 0; x < W; ++x)
        EXPECT_EQ(lit(p.at(x, H / 2)), lit(p.at(W - 1 - x, H / 2))) << "column " << x;
    for (int y = 0; y < H; ++y)
        EXPECT_EQ(lit(p.at(W / 2, y)), lit(p.at(W / 2, H - 1 - y))) << "row " << y;
}

TEST(Raster, SizeAndPositionMoveTheEdges) {
    const Box nominal = lit_box(view::render_raster(RasterControls{}, W, H));
    const Box wide = lit_box(view::render_raster(with({{view::H_SIZE, 1.0}}), W, H));
    EXPECT_EQ(wide.left, 0) << "H-SIZE at its maximum touches the left edge";
    EXPECT_EQ(wide.right, W - 1) << "and the right one";
    EXPECT_EQ(wide.top, nominal.top) << "and leaves the height alone";

    const Box tall = lit_box(view::render_raster(with({{view::V_SIZE, 1.0}}), W, H));
    EXPECT_EQ(tall.top, 0);
    EXPECT_EQ(tall.bottom, H - 1);

    const Box right = lit_box(view::render_raster(with({{view::H_POSI, 0.8}}), W, H));
    EXPECT_GT(right.left, nominal.left);
    EXPECT_EQ(right.right - right.left, nominal.right - nominal.left) << "moved, not resized";
    const Box down = lit_box(view::render_raster(with({{view::V_POSI, 0.8}}), W, H));
    EXPECT_GT(down.top, nominal.top);
}

// Side pincushion bows the left and the right side alike, mirrored: both
// out at one end of its range, both in at the other.  Trapezoid widens one
// end; parallelogram shifts the bottom against the top.
TEST(Raster, SideDistortionsShapeBothSides) {
    const int top_row = lit_box(view::render_raster(RasterControls{}, W, H)).top;
    struct Case {
        const char* name;
        int item;
        double value;
        int left_moves;   // middle row against top row: -1 out to the left, 1 in, 0 none
        int right_moves;  // 1 out to the right, -1 in
    } const cases[] = {
        {"pincushion out", view::S_PCC, 1.0, -1, 1},
        {"pincushion in", view::S_PCC, 0.0, 1, -1},
        {"trapezoid", view::TRAPEZOID, 1.0, -1, 1},
        {"parallelogram", view::PARALLELOGRAM, 1.0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture p = view::render_raster(with({{c.item, c.value}}), W, H);
        const Span top = row_span(p, top_row);
        const Span mid = row_span(p, H / 2 + 1);
        const int dl = mid.left - top.left, dr = mid.right - top.right;
        EXPECT_EQ(dl > 0 ? 1 : dl < 0 ? -1 : 0, c.left_moves) << dl;
        EXPECT_EQ(dr > 0 ? 1 : dr < 0 ? -1 : 0, c.right_moves) << dr;
        if (c.item == view::S_PCC) {
            EXPECT_EQ(dl, -dr) << "both sides bow by the same amount";
        }
    }
}

TEST(Raster, TiltTurnsTheHorizontalLines) {
    const Picture flat = view::render_raster(RasterControls{}, W, H);
    const Picture tilted = view::render_raster(with({{view::TILT, 1.0}}), W, H);
    // The top border: one row when flat, slanting across rows when tilted.
    auto rows_of_top_line = [](const Picture& p) {
        int rows = 0;
        for (int y = 0; y < p.height / 4; ++y)
            if (lit(p.at(p.width / 2 - 10, y)) != lit(p.at(p.width / 2 + 10, y))) ++rows;
        return rows;
    };
    EXPECT_EQ(rows_of_top_line(flat), 0);
    EXPECT_GT(rows_of_top_line(tilted), 0);
}

// Convergence moves the red and blue lines off the green ones, in opposite
// directions; at its middle all three meet as white lines.
TEST(Raster, ConvergenceSeparatesRedAndBlueFromGreen) {
    auto first_lit = [](const Picture& p, int y, uint8_t Rgb::*gun) {
        for (int x = 0; x < p.width; ++x)
            if (p.at(x, y).*gun != 0) return x;
        return -1;
    };
    const int y = H / 2 + 5;  // between horizontal lines: only the vertical lines
    const Picture nominal = view::render_raster(RasterControls{}, W, H);
    EXPECT_EQ(first_lit(nominal, y, &Rgb::r), first_lit(nominal, y, &Rgb::g));
    EXPECT_EQ(first_lit(nominal, y, &Rgb::b), first_lit(nominal, y, &Rgb::g));
    const Picture off = view::render_raster(with({{view::H_CONVER, 1.0}}), W, H);
    const int green = first_lit(off, y, &Rgb::g);
    EXPECT_GT(first_lit(off, y, &Rgb::r), green);
    EXPECT_LT(first_lit(off, y, &Rgb::b), green);
}

// The white and the black field follow the video amplifier.
TEST(Raster, FieldColoursFollowDriveBiasAndLuminance) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> settings;
        bool white_red, white_green, white_blue;  // lit in the white field
        bool black_lit;                           // anything in the black field
    } const cases[] = {
        {"nominal", {}, true, true, true, false},
        {"R-DRIVE 0", {{view::R_DRIVE, 0.0}}, false, true, true, false},
        {"B-DRIVE 0", {{view::B_DRIVE, 0.0}}, true, true, false, false},
        {"contrast 0 and brightness 0",
         {{view::CONTRAST, 0.0}, {view::BRIGHTNESS, 0.0}},
         true,
         true,
         true,
         false},
        {"R-BIAS up", {{view::R_BIAS, 1.0}}, true, true, true, true},
        {"brightness up", {{view::BRIGHTNESS, 1.0}}, true, true, true, true},
    };
    const view::FieldCentres f = view::field_centres(RasterControls{}, W, H);
    const Rgb nominal_white = view::render_raster(RasterControls{}, W, H).at(f.white_x, f.white_y);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RasterControls rc;
        for (const auto& [item, value] : c.settings) rc.v[item] = value;
        const Picture p = view::render_raster(rc, W, H);
        const Rgb white = p.at(f.white_x, f.white_y);
        const Rgb black = p.at(f.black_x, f.black_y);
        EXPECT_EQ(white.r != 0, c.white_red);
        EXPECT_EQ(white.g != 0, c.white_green);
        EXPECT_EQ(white.b != 0, c.white_blue);
        EXPECT_EQ(lit(black), c.black_lit);
        if (c.name == std::string("contrast 0 and brightness 0")) {
            EXPECT_LT(white.g, nominal_white.g);
        }
        if (c.name == std::string("R-BIAS up")) {
            EXPECT_EQ(black.g, 0) << "only the red black level rises";
        }
    }
    // R-DRIVE at 0 leaves no red anywhere in the white field, lines included.
    const Picture no_red = view::render_raster(with({{view::R_DRIVE, 0.0}}), W, H);
    for (int dx = -4; dx <= 4; ++dx) EXPECT_EQ(no_red.at(f.white_x + dx, f.white_y).r, 0);
}

TEST(Raster, BeamLimiterCapsABrightPicture) {
    const view::FieldCentres f = view::field_centres(RasterControls{}, W, H);
    auto white_green = [&](double abl) {
        return view::render_raster(with({{view::CONTRAST, 1.0},
                                         {view::R_DRIVE, 1.0},
                                         {view::B_DRIVE, 1.0},
                                         {view::ABL, abl}}),
                                   W, H)
            .at(f.white_x, f.white_y)
            .g;
    };
    EXPECT_LT(white_green(0.0), white_green(1.0));
}

TEST(Raster, ControlsComeFromTheModelsCodesScaledByTheirLargestValue) {
    view::ItemMap map = view::demo_item_map();
    map.max[view::V_SIZE] = 0;  // a model with no range for the item
    int table[256];
    std::fill(std::begin(table), std::end(table), -1);
    table[0x22] = 255;  // H-SIZE at its largest
    table[0x24] = 0;    // S_PCC at its smallest
    table[0x30] = 127;  // V-POSI at 127 of 127
    table[0x32] = 10;   // V-SIZE: largest value 0, stays nominal
    table[0x16] = 400;  // R-DRIVE beyond its largest: counts as the largest
    table[0x99] = 5;    // no item: changes nothing
    const RasterControls c = view::controls_from_table(map, table);
    const struct {
        int item;
        double value;
    } expected[] = {
        {view::H_SIZE, 1.0},  {view::S_PCC, 0.0},  {view::V_POSI, 1.0}, {view::V_SIZE, 0.5},
        {view::R_DRIVE, 1.0}, {view::H_POSI, 0.5}, {view::TILT, 0.5},
    };
    for (const auto& e : expected) EXPECT_DOUBLE_EQ(c.v[e.item], e.value) << "item " << e.item;
}

TEST(Raster, ItemMapReadsTheModelsAdjustmentTable) {
    std::vector<uint8_t> record(1067, 0);
    record[360 + view::H_SIZE] = 0x55;  // ADJ_Data[0][1], the VCP code
    record[390 + view::H_SIZE] = 0x01;  // ADJ_Data[1][1], MAXMSB: not used
    record[420 + view::H_SIZE] = 200;   // ADJ_Data[2][1], the largest value
    view::ItemMap map{};
    ASSERT_TRUE(view::item_map_from_model(record.data(), record.size(), map));
    EXPECT_EQ(map.vcp[view::H_SIZE], 0x55);
    EXPECT_EQ(map.max[view::H_SIZE], 200);
    EXPECT_FALSE(view::item_map_from_model(record.data(), 1066, map));
}

TEST(Raster, DemoCodesAreTheDemoModels) {
    std::ifstream in(std::string(IIC_SOURCE_DIR) + "/demo/DEMO.SFD", std::ios::binary);
    const std::vector<uint8_t> record{std::istreambuf_iterator<char>(in), {}};
    view::ItemMap from_file{};
    ASSERT_TRUE(view::item_map_from_model(record.data(), record.size(), from_file));
    const view::ItemMap demo = view::demo_item_map();
    for (int k = 0; k < view::RASTER_ITEMS; ++k) {
        EXPECT_EQ(demo.vcp[k], from_file.vcp[k]) << "item " << k;
        EXPECT_EQ(demo.max[k], from_file.max[k]) << "item " << k;
    }
}
