// The simulated monitor's picture: a crosshatch test pattern with colour
// bars and a white and a black field, as the tube would show it with the
// given control settings.  A pure function from control values to pixels,
// and the mapping from the monitor's VCP codes to the adjustment items that
// the model defines.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace view {

// The adjustment items the picture follows, numbered as the model numbers them.
enum RasterItem : int {
    H_POSI,
    H_SIZE,
    V_POSI,
    V_SIZE,
    S_PCC,
    TRAPEZOID,
    PARALLELOGRAM,
    TILT,
    H_CONVER,
    V_CONVER,
    CONTRAST,
    BRIGHTNESS,
    ABL,
    R_DRIVE,
    B_DRIVE,
    SUB_CONTRAST,
    R_BIAS,
    G_BIAS,
    SUB_BRIGHT,
    RASTER_ITEMS
};

// Each item's value divided by its largest value: 0 to 1, 0.5 the nominal picture.
struct RasterControls {
    double v[RASTER_ITEMS];
    RasterControls();
};

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

struct Picture {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;  // row by row from the top left
    const Rgb& at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

// Draws the picture at width x height pixels; the tube's face fills them.
Picture render_raster(const RasterControls& controls, int width, int height);

// Where the white and the black field lie: the picture's pixel nearest the
// middle of each (for tests and for the guide's description).
struct FieldCentres {
    int white_x, white_y, black_x, black_y;
};
FieldCentres field_centres(const RasterControls& controls, int width, int height);

// Per adjustment item, its VCP code and its largest value.
struct ItemMap {
    uint8_t vcp[RASTER_ITEMS];
    uint8_t max[RASTER_ITEMS];
};
// The codes and maxima of the model record's ADJ_Data; false when the
// record is not a model record's size.
bool item_map_from_model(const uint8_t* record, size_t size, ItemMap& map);
// The demo model's codes (demo/DEMO.SFD, built into the program), for a
// view given no model.
ItemMap demo_item_map();

// The picture's controls from the monitor's control table (value per code,
// -1 never set): items whose code was never set, or whose largest value is
// 0, stay nominal; values beyond the largest count as the largest.
RasterControls controls_from_table(const ItemMap& map, const int table[256]);

}  // namespace view
