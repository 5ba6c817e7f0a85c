// The simulated monitor's picture.  Each pixel is traced back through the
// deflection (position, size, side pincushion, trapezoid, parallelogram,
// tilt) to the pattern's own coordinates, once for each gun, since the red
// and blue beams land offset from the green one by the convergence.  The
// pattern there gives each gun's signal, and the video amplifier (drive,
// bias, contrast, brightness, beam limiter) turns it into a level.
#include "raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "demo_model.h"
#include "globals.h"

namespace view {
namespace {

// The pattern: a crosshatch of 8 x 6 cells; the border and the centre cross
// are its outer and middle lines.
constexpr int GRID_COLUMNS = 8;
constexpr int GRID_ROWS = 6;
constexpr int BAR_ROW = 1;    // the colour bars fill this row of cells
constexpr int FIELD_ROW = 4;  // the white field left of the middle, the black field right

// A fully lit gun at nominal settings, and how far the controls reach.
constexpr double NOMINAL_LEVEL = 0.85;
constexpr double NOMINAL_HALF_SIZE = 0.74;  // lines off the pixel edges at common sizes
constexpr double SIZE_RANGE = 0.52;         // the largest size fills the face
constexpr double POSITION_RANGE = 0.5;
constexpr double BOW_RANGE = 0.3;
constexpr double TRAPEZOID_RANGE = 0.3;
constexpr double PARALLELOGRAM_RANGE = 0.3;
constexpr double TILT_RANGE = 0.2;  // radians
constexpr double CONVERGENCE_RANGE = 0.06;
constexpr double BIAS_RANGE = 0.4;
constexpr double BRIGHTNESS_RANGE = 0.4;
constexpr double SUB_BRIGHT_RANGE = 0.2;

// The eight bars, left to right, as red, green and blue on or off.
constexpr uint8_t BAR_GUNS[GRID_COLUMNS] = {0b111, 0b110, 0b011, 0b010, 0b101, 0b100, 0b001, 0b000};
constexpr uint8_t RED = 0b100, GREEN = 0b010, BLUE = 0b001;
constexpr uint8_t GUNS[3] = {RED, GREEN, BLUE};

// The deflection as set by the controls.  Screen coordinates run from -1 to
// 1 across and down the tube's face; pattern coordinates from -1 to 1
// across and down the pattern.
struct Deflection {
    double cx, cy;     // centre
    double hw, hh;     // half width and half height
    double bow;        // extra width at mid-height: outward when positive
    double trapezoid;  // extra width per unit down
    double shear;      // sideways shift per unit down
    double cos_t, sin_t;
    double conv_x, conv_y;  // red lands this far off green, blue as far the other way
};

double off(const RasterControls& c, int item) { return c.v[item] - 0.5; }

Deflection deflection(const RasterControls& c) {
    Deflection d{};
    d.cx = POSITION_RANGE * off(c, H_POSI);
    d.cy = POSITION_RANGE * off(c, V_POSI);
    d.hw = NOMINAL_HALF_SIZE + SIZE_RANGE * off(c, H_SIZE);
    d.hh = NOMINAL_HALF_SIZE + SIZE_RANGE * off(c, V_SIZE);
    d.bow = BOW_RANGE * off(c, S_PCC);
    d.trapezoid = TRAPEZOID_RANGE * off(c, TRAPEZOID);
    d.shear = PARALLELOGRAM_RANGE * off(c, PARALLELOGRAM);
    const double t = TILT_RANGE * off(c, TILT);
    d.cos_t = std::cos(t);
    d.sin_t = std::sin(t);
    d.conv_x = CONVERGENCE_RANGE * off(c, H_CONVER);
    d.conv_y = CONVERGENCE_RANGE * off(c, V_CONVER);
    return d;
}

// How wide the pattern's row at b is drawn, relative to its half width.
double row_scale(const Deflection& d, double b) {
    return d.hw * (1 + d.trapezoid * b) * (1 + d.bow * (1 - b * b));
}

struct Point {
    double a, b;
};

// Screen point to pattern point for the beam shifted by (sx, sy).
Point to_pattern(const Deflection& d, double x, double y, double sx, double sy) {
    const double X = x - d.cx - sx;
    const double Y = y - d.cy - sy;
    const double xr = X * d.cos_t + Y * d.sin_t;
    const double yr = -X * d.sin_t + Y * d.cos_t;
    const double b = yr / d.hh;
    const double scale = row_scale(d, b);
    return {scale > 0 ? (xr - d.shear * b) / scale : 2.0, b};
}

// Pattern point to screen point, for the green beam.
void to_screen(const Deflection& d, Point p, double& x, double& y) {
    const double xr = p.a * row_scale(d, p.b) + d.shear * p.b;
    const double yr = p.b * d.hh;
    x = xr * d.cos_t - yr * d.sin_t + d.cx;
    y = xr * d.sin_t + yr * d.cos_t + d.cy;
}

// A line of a grid with `cells` cells between lo and hi (either order).
bool crosses_line(double lo, double hi, int cells) {
    if (lo > hi) std::swap(lo, hi);
    const double half = cells / 2.0;
    const double first = std::ceil((lo + 1) * half);
    const double last = std::floor((hi + 1) * half);
    return first <= last && last >= 0 && first <= cells;
}

bool inside(double v) { return v >= -1 && v <= 1; }

// The guns a cell of the pattern lights, away from its lines.
uint8_t field_guns(Point p) {
    const int col = std::clamp(static_cast<int>((p.a + 1) * GRID_COLUMNS / 2), 0, GRID_COLUMNS - 1);
    const int row = std::clamp(static_cast<int>((p.b + 1) * GRID_ROWS / 2), 0, GRID_ROWS - 1);
    if (row == BAR_ROW) return BAR_GUNS[col];
    if (row == FIELD_ROW) return col < GRID_COLUMNS / 2 ? 0b111 : 0;
    return 0;
}

// One gun's signal at the pixel spanning [x0, x1] x [y0, y1]: -1 where the
// beam does not scan (outside the pattern), else 0 or 1.
int gun_signal(const Deflection& d, uint8_t gun, double x0, double x1, double y0, double y1) {
    const double s = gun == RED ? 1 : gun == BLUE ? -1 : 0;
    const double sx = s * d.conv_x, sy = s * d.conv_y;
    const double xm = (x0 + x1) / 2, ym = (y0 + y1) / 2;
    const Point mid = to_pattern(d, xm, ym, sx, sy);
    const bool on_vertical =
        inside(mid.b) && crosses_line(to_pattern(d, x0, ym, sx, sy).a,
                                      to_pattern(d, x1, ym, sx, sy).a, GRID_COLUMNS);
    const bool on_horizontal =
        inside(mid.a) &&
        crosses_line(to_pattern(d, xm, y0, sx, sy).b, to_pattern(d, xm, y1, sx, sy).b, GRID_ROWS);
    if (on_vertical || on_horizontal) return 1;
    if (!inside(mid.a) || !inside(mid.b)) return -1;
    return (field_guns(mid) & gun) != 0 ? 1 : 0;
}

// The video amplifier: per gun a black level and a gain.
struct Video {
    double black[3];
    double gain[3];
};

Video video(const RasterControls& c) {
    Video v{};
    const double drive[3] = {2 * c.v[R_DRIVE], 1.0, 2 * c.v[B_DRIVE]};
    const double bias[3] = {off(c, R_BIAS), off(c, G_BIAS), 0.0};
    const double common = (0.5 + c.v[CONTRAST]) * (0.75 + 0.5 * c.v[SUB_CONTRAST]);
    // The beam limiter caps the average beam of this pattern; at its middle
    // setting the nominal picture runs well below the cap.
    const double beam = NOMINAL_LEVEL * common * (drive[0] + drive[1] + drive[2]) / 3;
    const double limit = NOMINAL_LEVEL * (1.0 + c.v[ABL]);
    const double limiter = beam > limit ? limit / beam : 1.0;
    const double lift =
        BRIGHTNESS_RANGE * off(c, BRIGHTNESS) + SUB_BRIGHT_RANGE * off(c, SUB_BRIGHT);
    for (int g = 0; g < 3; ++g) {
        v.black[g] = BIAS_RANGE * bias[g] + lift;
        v.gain[g] = NOMINAL_LEVEL * drive[g] * common * limiter;
    }
    return v;
}

uint8_t level(const Video& v, int gun, int signal) {
    if (signal < 0) return 0;
    const double l = std::clamp(v.black[gun] + v.gain[gun] * signal, 0.0, 1.0);
    return static_cast<uint8_t>(std::lround(l * 255));
}

// Pixel edges in screen coordinates; integer numerators keep the picture
// exactly symmetric about the middle.
double edge(int i, int size) { return static_cast<double>(2 * i - size) / size; }

}  // namespace

RasterControls::RasterControls() { std::fill(std::begin(v), std::end(v), 0.5); }

Picture render_raster(const RasterControls& controls, int width, int height) {
    Picture p;
    p.width = std::max(width, 0);
    p.height = std::max(height, 0);
    p.pixels.resize(static_cast<size_t>(p.width) * static_cast<size_t>(p.height));
    const Deflection d = deflection(controls);
    const Video v = video(controls);
    for (int y = 0; y < p.height; ++y) {
        const double y0 = edge(y, p.height), y1 = edge(y + 1, p.height);
        for (int x = 0; x < p.width; ++x) {
            const double x0 = edge(x, p.width), x1 = edge(x + 1, p.width);
            uint8_t out[3];
            for (int g = 0; g < 3; ++g)
                out[g] = level(v, g, gun_signal(d, GUNS[g], x0, x1, y0, y1));
            p.pixels[static_cast<size_t>(y * p.width + x)] = Rgb{out[0], out[1], out[2]};
        }
    }
    return p;
}

FieldCentres field_centres(const RasterControls& controls, int width, int height) {
    const Deflection d = deflection(controls);
    // Middle of the field row, halfway between two lines of each field.
    const double b = -1 + (2.0 * FIELD_ROW + 1) / GRID_ROWS;
    const double a = 3.0 / GRID_COLUMNS;
    auto pixel = [&](double pa, int& px, int& py) {
        double x = 0, y = 0;
        to_screen(d, Point{pa, b}, x, y);
        px = std::clamp(static_cast<int>(std::floor((x + 1) / 2 * width)), 0, width - 1);
        py = std::clamp(static_cast<int>(std::floor((y + 1) / 2 * height)), 0, height - 1);
    };
    FieldCentres f{};
    pixel(-a, f.white_x, f.white_y);
    pixel(a, f.black_x, f.black_y);
    return f;
}

// The items' codes are the model's ADJ_Data[0], their largest values
// ADJ_Data[2] (MAXLSB).
bool item_map_from_model(const uint8_t* record, size_t size, ItemMap& map) {
    if (size != sizeof(SFD)) return false;
    SFD model;
    std::memcpy(&model, record, sizeof model);
    for (int k = 0; k < RASTER_ITEMS; ++k) {
        map.vcp[k] = model.ADJ_Data[0][k];
        map.max[k] = model.ADJ_Data[2][k];
    }
    return true;
}

ItemMap demo_item_map() {
    ItemMap map{};
    item_map_from_model(DEMO_MODEL, DEMO_MODEL_SIZE, map);
    return map;
}

RasterControls controls_from_table(const ItemMap& map, const int table[256]) {
    RasterControls c;
    for (int k = 0; k < RASTER_ITEMS; ++k) {
        const int value = table[map.vcp[k]];
        if (value < 0 || map.max[k] == 0) continue;
        c.v[k] = std::min(1.0, static_cast<double>(value) / map.max[k]);
    }
    return c;
}

}  // namespace view
