// The program-wide tables and variables, and the model record they share.
//
// Every global named here is defined and given its start value in globals.cpp;
// reset_globals() puts all of them back to that start state (tests call it
// before every case).
#pragma once
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// The model record: exactly 1067 bytes, no gaps, 16-bit fields and floats
// little-endian.  The model file is these bytes and nothing else.
//
//   offset  size  field
//        0   360  Cal_Mnt[30][6]   int16  geometry per timing mode
//      360    90  ADJ_Data[3][30]  uint8  VCP code, MAXMSB, MAXLSB per item
//      450    45  Sys_Data[15][3]  uint8  carried unchanged
//      495   390  MData[30]        13-byte Mode_Save entries
//      885   128  DDC_Data.DATA    uint8  EDID block
//     1013    38  Color_Data[19][2] uint8 colour and balance values
//     1051    16  MANUFAC_Data[8][2] uint8 vendor / model strings interleaved
// ---------------------------------------------------------------------------
#pragma pack(push, 1)
struct Mode_Save {
    uint8_t Address[2];  // ADDR_H, ADDR_L
    float Frequency[2];  // horizontal, vertical
    int8_t Polarity;     // bit 0 H+, bit 1 V+
    int8_t Fac_Usr;      // 1 factory mode, 0 user mode
    int8_t Work;         // 1 in use
};

struct DDC {
    uint8_t DATA[128];
};

struct SFD {
    int16_t Cal_Mnt[30][6];
    uint8_t ADJ_Data[3][30];
    uint8_t Sys_Data[15][3];
    Mode_Save MData[30];
    DDC DDC_Data;
    uint8_t Color_Data[19][2];
    uint8_t MANUFAC_Data[8][2];
};
#pragma pack(pop)

static_assert(sizeof(Mode_Save) == 13);
static_assert(offsetof(Mode_Save, Address) == 0);
static_assert(offsetof(Mode_Save, Frequency) == 2);
static_assert(offsetof(Mode_Save, Polarity) == 10);
static_assert(offsetof(Mode_Save, Fac_Usr) == 11);
static_assert(offsetof(Mode_Save, Work) == 12);
static_assert(sizeof(SFD) == 1067, "the model file is exactly 1067 bytes");
static_assert(offsetof(SFD, Cal_Mnt) == 0);
static_assert(offsetof(SFD, ADJ_Data) == 360);
static_assert(offsetof(SFD, Sys_Data) == 450);
static_assert(offsetof(SFD, MData) == 495);
static_assert(offsetof(SFD, DDC_Data) == 885);
static_assert(offsetof(SFD, Color_Data) == 1013);
static_assert(offsetof(SFD, MANUFAC_Data) == 1051);
static_assert(sizeof(float) == 4);

constexpr int SFD_SIZE = 1067;

// The one model record, zero at start.  Aligned so that Cal_Mnt's 16-bit
// values sit on even addresses.
alignas(4) extern SFD FDATA;

// 1 before any load; every load sets it to 0 when ADJ_Data[0][25] is 0xFF.
extern int16_t NON_LINE_ADJ;

// Current model name from MNT.WRK (at most 22 characters), "NONAME.SFD"
// when there is none.
extern char workname[23];

// ---------------------------------------------------------------------------
// Menus
// ---------------------------------------------------------------------------
struct menu_frame {
    int16_t startx;
    int16_t starty;
    int16_t endx;
    int16_t endy;
    uint8_t* p;                // cells under the frame, character then attribute
    const char* const* menus;  // item texts
    const char* keys;          // hot keys, the i-th selects result i - 1
    int16_t count;
    int16_t border;
    int16_t active;  // 1 while p holds the cells under the pull-down
};

extern menu_frame frame[15];
extern int16_t Marrow_choice;
extern int16_t OMarrow_choice;
extern int16_t arrow_choice;
extern int16_t subcall;

// ---------------------------------------------------------------------------
// Screen
// ---------------------------------------------------------------------------
// Start of the text screen memory: 25 rows of 80 cells, character then
// attribute.  Set once by SetSegment.
extern uint8_t* video_seg;

// ---------------------------------------------------------------------------
// Parallel port lines
// ---------------------------------------------------------------------------
extern int16_t wport;  // LPT1 data register
extern int16_t rport;  // LPT1 status register, wport + 1
extern int16_t wdata;  // shadow of the data register: bit 0 pulls SCL, bit 1 SDA
extern int16_t rdata;  // last status byte read

// ---------------------------------------------------------------------------
// Adjustment items
// ---------------------------------------------------------------------------
constexpr int ADJ_ITEMS = 35;
extern int16_t adjdat[ADJ_ITEMS];
extern const char* const adjtitle[ADJ_ITEMS];
extern int16_t adjport[ADJ_ITEMS];
extern int16_t adjportold[ADJ_ITEMS];
extern const int16_t adjportmax[ADJ_ITEMS];
extern int16_t adjno;
extern int16_t barno;
extern uint8_t vcp;
extern int16_t mode_no;  // last accepted geometry mode, default of the next prompt

// Key variables of the adjustment key reader
extern int8_t kbdvalin;
extern int8_t kbdvalup;
extern int16_t kbdval;

// ---------------------------------------------------------------------------
// Editors
// ---------------------------------------------------------------------------
extern char read_scrn_buf[14];   // read_scrn's text, overwritten on every call
extern char ire_wr_buf[27];      // ire_wr's text, overwritten on every call
extern int16_t WORK_VAL[30][6];  // default value editor's working copy
extern int16_t HWORK;            // its cursor column, kept between visits
extern int16_t VWORK;            // its cursor row within the page, kept between visits

// Puts every global above back to its start value (frees the menus' save
// buffers).  The program itself never calls it; tests do, before each case.
void reset_globals();
