// Writes the demo model file: a believable 17-inch colour CRT of the made-up
// maker Demotron, model DT-1795A.
//
//   mkdemo OUTPUT.SFD
//
// The record is built from the tables below and written as the 1067 bytes of
// the model file, 16-bit values and floats least significant byte first, on
// any host.  demo/DEMO.SFD is this program's output; a test checks that the
// shipped file and the output stay the same.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "globals.h"

namespace {

// ---------------------------------------------------------------------------
// Adjustment items: VCP code and largest value.  Standard MCCS codes where
// one fits, the manufacturer range 0xE0.. for the rest (clear of the fixed
// command codes 0xEA and 0xF1 to 0xFD).
// ---------------------------------------------------------------------------
struct ItemDef {
    uint8_t vcp;
    uint8_t max;
};

const ItemDef items[] = {
    {0x20, 255},  //  0 H-POSI         horizontal position
    {0x22, 255},  //  1 H-SIZE         horizontal size
    {0x30, 127},  //  2 V-POSI         vertical position
    {0x32, 127},  //  3 V-SIZE         vertical size
    {0x24, 63},   //  4 S_PCC          side pincushion
    {0x2A, 63},   //  5 TRAPEZOID
    {0x28, 63},   //  6 PARALLELOGRAM  horizontal parallelogram
    {0x44, 63},   //  7 TILT           rotation
    {0x29, 127},  //  8 H CONVER       horizontal convergence
    {0x38, 127},  //  9 V CONVER       vertical convergence
    {0x12, 100},  // 10 CONTRAST
    {0x10, 100},  // 11 BRIGHTNESS
    {0xE0, 63},   // 12 ABL            automatic beam limiter
    {0x16, 255},  // 13 R-DRIVE        red gain
    {0x1A, 255},  // 14 B-DRIVE        blue gain
    {0xE1, 127},  // 15 SUB CONTRAST
    {0x6C, 255},  // 16 R-BIAS         red black level
    {0x6E, 255},  // 17 G-BIAS         green black level
    {0xE2, 127},  // 18 SUB BRIGHT
    {0x44, 63},   // 19 TILT           same control as item 7
    {0x62, 100},  // 20 AUDIO VOLUME
    {0x64, 100},  // 21 MIC VOLUME
    {0xE3, 3},    // 22 COLOR CURVE
    {0x01, 1},    // 23 DEGAUSSING
};
// Items 24 to 29 have no control; item 25's VCP byte stays 0, so the
// adjustment screens send and store their values (0xFF would switch that off).

// ---------------------------------------------------------------------------
// Timing modes.  Mode m is entry m - 1.  Frequencies in kHz and Hz; polarity
// bit 0 positive horizontal sync, bit 1 positive vertical sync.  Each mode's
// settings live in the monitor's EEPROM at 0x0300 + 8 (m - 1).
// ---------------------------------------------------------------------------
struct ModeDef {
    float h_khz;
    float v_hz;
    int8_t polarity;
    int8_t factory;  // 1 factory preset, 0 user slot
    int8_t in_use;
};

const ModeDef modes[30] = {
    {31.469F, 59.940F, 0, 1, 1},  //  1  640 x 480  @ 60  VGA
    {31.467F, 70.082F, 2, 1, 1},  //  2  720 x 400  @ 70  text
    {37.500F, 75.000F, 0, 1, 1},  //  3  640 x 480  @ 75
    {43.269F, 85.008F, 0, 1, 1},  //  4  640 x 480  @ 85
    {35.156F, 56.250F, 3, 1, 1},  //  5  800 x 600  @ 56
    {37.879F, 60.317F, 3, 1, 1},  //  6  800 x 600  @ 60
    {46.875F, 75.000F, 3, 1, 1},  //  7  800 x 600  @ 75
    {53.674F, 85.061F, 3, 1, 1},  //  8  800 x 600  @ 85
    {48.363F, 60.004F, 0, 1, 1},  //  9 1024 x 768  @ 60
    {56.476F, 70.069F, 0, 1, 1},  // 10 1024 x 768  @ 70
    {60.023F, 75.029F, 3, 1, 1},  // 11 1024 x 768  @ 75
    {68.677F, 84.997F, 3, 1, 1},  // 12 1024 x 768  @ 85
    {67.500F, 75.000F, 3, 1, 1},  // 13 1152 x 864  @ 75
    {60.000F, 60.000F, 3, 1, 1},  // 14 1280 x 960  @ 60
    {63.981F, 60.020F, 3, 1, 1},  // 15 1280 x 1024 @ 60
    {79.976F, 75.025F, 3, 1, 1},  // 16 1280 x 1024 @ 75
    {91.146F, 85.024F, 3, 1, 1},  // 17 1280 x 1024 @ 85
    {37.861F, 72.809F, 0, 1, 1},  // 18  640 x 480  @ 72
    {48.077F, 72.188F, 3, 1, 1},  // 19  800 x 600  @ 72
    {49.726F, 74.551F, 0, 1, 1},  // 20  832 x 624  @ 75  Macintosh
    // 21 to 30: user slots, empty until the monitor learns a new timing.
};

constexpr unsigned MODE_EEPROM_BASE = 0x0300;
constexpr unsigned MODE_EEPROM_STEP = 8;

// ---------------------------------------------------------------------------
// Geometry: mode 1 absolute, every other mode as its offset from mode 1.
// Columns: H-POSI, H-SIZE, V-POSI, V-SIZE, S_PCC, TRAPEZOID.
// ---------------------------------------------------------------------------
const int16_t geometry[30][6] = {
    {128, 150, 64, 72, 31, 32},  //  1 absolute
    {-4, 2, 3, -6, 1, 0},        //  2
    {3, -2, -1, 1, 0, 1},        //  3
    {5, -4, -2, 2, -1, 1},       //  4
    {-2, 6, 1, -1, 2, -1},       //  5
    {1, 4, 0, 0, 1, 0},          //  6
    {4, 1, -1, 2, 0, 1},         //  7
    {6, -2, -2, 3, -1, 2},       //  8
    {-1, 8, 1, 1, 2, -1},        //  9
    {2, 6, 0, 2, 1, 0},          // 10
    {4, 5, -1, 3, 1, 1},         // 11
    {7, 3, -2, 4, 0, 2},         // 12
    {5, 9, -1, 4, 2, 1},         // 13
    {-3, 12, 2, 5, 3, -1},       // 14
    {-2, 12, 2, 6, 3, -1},       // 15
    {3, 10, 0, 6, 2, 1},         // 16
    {8, 8, -3, 7, 1, 2},         // 17
    {2, -1, -1, 1, 0, 0},        // 18
    {3, 3, -1, 1, 1, 1},         // 19
    {1, 2, 0, 1, 1, 0},          // 20
    // 21 to 30: no offsets yet.
};

// ---------------------------------------------------------------------------
// Colour data.  Colour 1 is 9300 K, colour 2 is 6500 K.  Column 0 drive,
// column 1 bias; rows as the colour data editor labels them.
// ---------------------------------------------------------------------------
const uint8_t colours[19][2] = {
    {0xC8, 0x80},  //  0 Red-1     R-DRIVE, R-BIAS of colour 1
    {0xC0, 0x7A},  //  1 Green-1   green drive (fixed), G-BIAS
    {0xB4, 0x84},  //  2 Blue-1    B-DRIVE, blue bias (fixed)
    {0xD6, 0x86},  //  3 Red-2
    {0xC0, 0x80},  //  4 Green-2
    {0x9A, 0x76},  //  5 Blue-2
    {0x50, 0x48},  //  6 SUB 1     SUB CONTRAST of colour 1, colour 2
    {0x40, 0x44},  //  7 SUB 2     SUB BRIGHT of colour 1, colour 2
    {0x5A, 0x32},  //  8 EXTERN    CONTRAST 90, BRIGHTNESS 50
    {0x20, 0x00},  //  9 ABL
    {0x00, 0x00},  // 10
    {0x20, 0x1F},  // 11           PARALLELOGRAM, TILT
    {0x40, 0x40},  // 12           H CONVER, V CONVER
    {0x00, 0x00},  // 13
    // 14 to 18: unused.
};

const char vendor_id[9] = "DEMOTRON";
const char model_id[9] = "DT-1795A";

// ---------------------------------------------------------------------------
// EDID 1.3 base block of an analog 17-inch CRT.
// ---------------------------------------------------------------------------
struct Chromaticity {
    double x, y;
};
// P22 phosphors, white point 9300 K.
const Chromaticity red = {0.625, 0.340};
const Chromaticity green = {0.280, 0.595};
const Chromaticity blue = {0.155, 0.070};
const Chromaticity white = {0.283, 0.298};

// Established timings I and II (bytes 35 and 36): the preset modes above.
constexpr uint8_t EST_720x400_70 = 0x80, EST_640x480_60 = 0x20, EST_640x480_72 = 0x08,
                  EST_640x480_75 = 0x04, EST_800x600_56 = 0x02, EST_800x600_60 = 0x01;
constexpr uint8_t EST_800x600_72 = 0x80, EST_800x600_75 = 0x40, EST_832x624_75 = 0x20,
                  EST_1024x768_60 = 0x08, EST_1024x768_70 = 0x04, EST_1024x768_75 = 0x02,
                  EST_1280x1024_75 = 0x01;

struct StandardTiming {
    int width;
    int aspect;  // 0 16:10, 1 4:3, 2 5:4, 3 16:9
    int refresh;
};
const StandardTiming standard_timings[] = {
    {640, 1, 85}, {800, 1, 85}, {1024, 1, 85}, {1152, 1, 75}, {1280, 1, 60}, {1280, 2, 60},
};

// The preferred timing: 1280 x 1024 at 85 Hz (VESA DMT).
struct DetailedTiming {
    unsigned clock_khz;
    unsigned h_active, h_front, h_sync, h_back;
    unsigned v_active, v_front, v_sync, v_back;
    unsigned width_mm, height_mm;
    bool h_positive, v_positive;
};
const DetailedTiming preferred = {157500, 1280, 64, 160, 224, 1024, 1, 3, 44,
                                  320,    240,  true, true};

struct RangeLimits {
    uint8_t v_min_hz, v_max_hz, h_min_khz, h_max_khz, clock_max_mhz;
};
const RangeLimits limits = {50, 160, 30, 96, 160};

constexpr char edid_maker[4] = "DTR";
constexpr uint16_t edid_product = 0x1795;
constexpr uint32_t edid_serial = 1;
constexpr int made_week = 14, made_year = 1998;
constexpr uint8_t screen_cm_h = 32, screen_cm_v = 24;
constexpr double display_gamma = 2.2;
constexpr const char* monitor_name = "DT-1795A";
constexpr const char* serial_text = "DEMO-0001";

// ---------------------------------------------------------------------------
// EDID encoding
// ---------------------------------------------------------------------------
unsigned chroma_bits(double v) { return static_cast<unsigned>(std::lround(v * 1024.0)); }

void put_chromaticity(uint8_t* e) {
    const unsigned rx = chroma_bits(red.x), ry = chroma_bits(red.y);
    const unsigned gx = chroma_bits(green.x), gy = chroma_bits(green.y);
    const unsigned bx = chroma_bits(blue.x), by = chroma_bits(blue.y);
    const unsigned wx = chroma_bits(white.x), wy = chroma_bits(white.y);
    e[25] = static_cast<uint8_t>((rx & 3) << 6 | (ry & 3) << 4 | (gx & 3) << 2 | (gy & 3));
    e[26] = static_cast<uint8_t>((bx & 3) << 6 | (by & 3) << 4 | (wx & 3) << 2 | (wy & 3));
    const unsigned high[8] = {rx, ry, gx, gy, bx, by, wx, wy};
    for (int i = 0; i < 8; ++i) e[27 + i] = static_cast<uint8_t>(high[i] >> 2);
}

void put_detailed_timing(uint8_t* d, const DetailedTiming& t) {
    const unsigned clock = t.clock_khz / 10;
    const unsigned h_blank = t.h_front + t.h_sync + t.h_back;
    const unsigned v_blank = t.v_front + t.v_sync + t.v_back;
    d[0] = static_cast<uint8_t>(clock);
    d[1] = static_cast<uint8_t>(clock >> 8);
    d[2] = static_cast<uint8_t>(t.h_active);
    d[3] = static_cast<uint8_t>(h_blank);
    d[4] = static_cast<uint8_t>((t.h_active >> 8) << 4 | (h_blank >> 8));
    d[5] = static_cast<uint8_t>(t.v_active);
    d[6] = static_cast<uint8_t>(v_blank);
    d[7] = static_cast<uint8_t>((t.v_active >> 8) << 4 | (v_blank >> 8));
    d[8] = static_cast<uint8_t>(t.h_front);
    d[9] = static_cast<uint8_t>(t.h_sync);
    d[10] = static_cast<uint8_t>((t.v_front & 15) << 4 | (t.v_sync & 15));
    d[11] = static_cast<uint8_t>((t.h_front >> 8) << 6 | (t.h_sync >> 8) << 4 |
                                 (t.v_front >> 4) << 2 | (t.v_sync >> 4));
    d[12] = static_cast<uint8_t>(t.width_mm);
    d[13] = static_cast<uint8_t>(t.height_mm);
    d[14] = static_cast<uint8_t>((t.width_mm >> 8) << 4 | (t.height_mm >> 8));
    d[15] = 0;  // no borders
    d[16] = 0;
    // Non-interlaced, digital separate sync with its two polarities.
    d[17] = static_cast<uint8_t>(0x18 | (t.v_positive ? 4 : 0) | (t.h_positive ? 2 : 0));
}

// A display descriptor holding text: up to 13 characters, a line feed after
// shorter ones, spaces after that.
void put_text_descriptor(uint8_t* d, uint8_t tag, const char* text) {
    std::memset(d, 0, 5);
    d[3] = tag;
    const size_t n = std::strlen(text);
    for (size_t i = 0; i < 13; ++i)
        d[5 + i] = static_cast<uint8_t>(i < n ? text[i] : i == n ? '\n' : ' ');
}

void put_range_limits(uint8_t* d, const RangeLimits& r) {
    std::memset(d, 0, 5);
    d[3] = 0xFD;
    d[5] = r.v_min_hz;
    d[6] = r.v_max_hz;
    d[7] = r.h_min_khz;
    d[8] = r.h_max_khz;
    d[9] = static_cast<uint8_t>(r.clock_max_mhz / 10);
    d[10] = 0x00;  // default GTF
    d[11] = 0x0A;
    std::memset(d + 12, ' ', 6);
}

void make_edid(uint8_t* e) {
    static const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(e, header, 8);
    const unsigned maker = unsigned(edid_maker[0] - '@') << 10 |
                           unsigned(edid_maker[1] - '@') << 5 | unsigned(edid_maker[2] - '@');
    e[8] = static_cast<uint8_t>(maker >> 8);
    e[9] = static_cast<uint8_t>(maker);
    e[10] = static_cast<uint8_t>(edid_product);
    e[11] = static_cast<uint8_t>(edid_product >> 8);
    for (int i = 0; i < 4; ++i) e[12 + i] = static_cast<uint8_t>(edid_serial >> (8 * i));
    e[16] = made_week;
    e[17] = made_year - 1990;
    e[18] = 1;  // EDID 1.3
    e[19] = 3;
    e[20] = 0x0E;  // analog, 0.7 V video, separate sync, composite sync, sync on green
    e[21] = screen_cm_h;
    e[22] = screen_cm_v;
    e[23] = static_cast<uint8_t>(std::lround(display_gamma * 100) - 100);
    // Standby, suspend and active off; RGB colour; preferred timing first; GTF.
    e[24] = 0xE0 | 0x08 | 0x02 | 0x01;
    put_chromaticity(e);
    e[35] = EST_720x400_70 | EST_640x480_60 | EST_640x480_72 | EST_640x480_75 |
            EST_800x600_56 | EST_800x600_60;
    e[36] = EST_800x600_72 | EST_800x600_75 | EST_832x624_75 | EST_1024x768_60 |
            EST_1024x768_70 | EST_1024x768_75 | EST_1280x1024_75;
    e[37] = 0;
    for (int i = 0; i < 8; ++i) {
        uint8_t* s = e + 38 + 2 * i;
        if (i < int(sizeof standard_timings / sizeof standard_timings[0])) {
            const StandardTiming& t = standard_timings[i];
            s[0] = static_cast<uint8_t>(t.width / 8 - 31);
            s[1] = static_cast<uint8_t>(t.aspect << 6 | (t.refresh - 60));
        } else {
            s[0] = s[1] = 0x01;  // unused
        }
    }
    put_detailed_timing(e + 54, preferred);
    put_range_limits(e + 72, limits);
    put_text_descriptor(e + 90, 0xFC, monitor_name);
    put_text_descriptor(e + 108, 0xFF, serial_text);
    e[126] = 0;  // no extension blocks
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i) sum += e[i];
    e[127] = static_cast<uint8_t>((256 - sum % 256) % 256);
}

// ---------------------------------------------------------------------------
// The record and its bytes
// ---------------------------------------------------------------------------
void make_model(SFD& m) {
    std::memset(&m, 0, sizeof m);
    std::memcpy(m.Cal_Mnt, geometry, sizeof geometry);
    for (size_t k = 0; k < sizeof items / sizeof items[0]; ++k) {
        m.ADJ_Data[0][k] = items[k].vcp;
        m.ADJ_Data[1][k] = 0;  // every maximum fits in one byte
        m.ADJ_Data[2][k] = items[k].max;
    }
    for (int i = 0; i < 30; ++i) {
        Mode_Save& s = m.MData[i];
        const unsigned address = MODE_EEPROM_BASE + MODE_EEPROM_STEP * unsigned(i);
        s.Address[0] = static_cast<uint8_t>(address >> 8);
        s.Address[1] = static_cast<uint8_t>(address);
        s.Frequency[0] = modes[i].h_khz;
        s.Frequency[1] = modes[i].v_hz;
        s.Polarity = modes[i].polarity;
        s.Fac_Usr = modes[i].factory;
        s.Work = modes[i].in_use;
    }
    make_edid(m.DDC_Data.DATA);
    std::memcpy(m.Color_Data, colours, sizeof colours);
    for (int i = 0; i < 8; ++i) {
        m.MANUFAC_Data[i][0] = static_cast<uint8_t>(vendor_id[i]);
        m.MANUFAC_Data[i][1] = static_cast<uint8_t>(model_id[i]);
    }
}

// Little-endian writers, whatever the host.
uint8_t* put_u16(uint8_t* p, int16_t v) {
    const auto u = static_cast<uint16_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    return p + 2;
}

uint8_t* put_f32(uint8_t* p, float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
    return p + 4;
}

uint8_t* put_bytes(uint8_t* p, const void* src, size_t n) {
    std::memcpy(p, src, n);
    return p + n;
}

void model_bytes(const SFD& m, uint8_t* out) {
    uint8_t* p = out;
    for (const auto& row : m.Cal_Mnt)
        for (int16_t v : row) p = put_u16(p, v);
    p = put_bytes(p, m.ADJ_Data, sizeof m.ADJ_Data);
    p = put_bytes(p, m.Sys_Data, sizeof m.Sys_Data);
    for (const Mode_Save& s : m.MData) {
        p = put_bytes(p, s.Address, 2);
        p = put_f32(p, s.Frequency[0]);
        p = put_f32(p, s.Frequency[1]);
        p = put_bytes(p, &s.Polarity, 1);
        p = put_bytes(p, &s.Fac_Usr, 1);
        p = put_bytes(p, &s.Work, 1);
    }
    p = put_bytes(p, m.DDC_Data.DATA, sizeof m.DDC_Data.DATA);
    p = put_bytes(p, m.Color_Data, sizeof m.Color_Data);
    put_bytes(p, m.MANUFAC_Data, sizeof m.MANUFAC_Data);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.SFD\n", argv[0]);
        return 2;
    }
    static SFD model;
    static uint8_t bytes[SFD_SIZE];
    make_model(model);
    model_bytes(model, bytes);

    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(bytes, 1, sizeof bytes, f) == sizeof bytes;
    if (std::fclose(f) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
