// Definitions and start values of the program-wide tables and variables.
#include "globals.h"

#include <cstdlib>
#include <cstring>

// Holds the storage behind the shared variables and rebuilds their start state on request. Static
// storage starts as zero or null, so only the non-zero start values are written out;
// reset_globals() must repeat those by hand.
alignas(4) SFD FDATA;
int16_t NON_LINE_ADJ = 1;
char workname[23];

menu_frame frame[15];
int16_t Marrow_choice;
int16_t OMarrow_choice;
int16_t arrow_choice;
int16_t subcall;

uint8_t* video_seg;

int16_t wport;
int16_t rport;
int16_t wdata;
int16_t rdata;

int16_t adjdat[ADJ_ITEMS];
// 24 titles are given for 35 slots, so adjtitle[24] to adjtitle[34] are null pointers, not empty
// strings.
const char* const adjtitle[ADJ_ITEMS] = {
    " H-POSI ",       " H-SIZE ",        " V-POSI ",      " V-SIZE ",     " S_PCC ",
    " TRAPEZOID ",    " PARALLELOGRAM ", " TILT ",        " H CONVER ",   " V CONVER ",
    " CONTRAST ",     " BRIGHTNESS ",    " ABL ",         " R-DRIVE ",    " B-DRIVE ",
    " SUB CONTRAST ", " R-BIAS ",        " G-BIAS ",      " SUB BRIGHT ", " TILT ",
    " AUDIO VOLUME ", " MIC VOLUME ",    " COLOR CURVE ", " DEGAUSSING ",
};
int16_t adjport[ADJ_ITEMS];
int16_t adjportold[ADJ_ITEMS];
// Entries 7 to 34 are zero. The extern declaration in globals.h gives this const array external
// linkage.
const int16_t adjportmax[ADJ_ITEMS] = {5, 3, 2, 2, 2, 2, 3};
int16_t adjno;
int16_t barno;
uint8_t vcp;
int16_t mode_no = 1;

int8_t kbdvalin;
int8_t kbdvalup;
int16_t kbdval;

char read_scrn_buf[14];
char ire_wr_buf[27];
int16_t WORK_VAL[30][6];
int16_t HWORK;
int16_t VWORK;

void reset_globals() {
    std::memset(&FDATA, 0, sizeof FDATA);
    NON_LINE_ADJ = 1;
    std::memset(workname, 0, sizeof workname);

    for (menu_frame& f : frame) {
        // Must come before the frame is cleared, or the pointer would be lost and the block
        // leaked. p must be null or come from the malloc family.
        std::free(f.p);
        // Clears active along with p, so no frame claims saved cells it no longer has.
        f = menu_frame{};
    }
    Marrow_choice = OMarrow_choice = arrow_choice = subcall = 0;

    // Only the pointer is dropped; nothing is freed here.
    video_seg = nullptr;
    wport = rport = wdata = rdata = 0;

    std::memset(adjdat, 0, sizeof adjdat);
    std::memset(adjport, 0, sizeof adjport);
    std::memset(adjportold, 0, sizeof adjportold);
    adjno = barno = 0;
    vcp = 0;
    // Starts at 1, so it stays out of the zeroing above.
    mode_no = 1;
    kbdvalin = kbdvalup = 0;
    kbdval = 0;

    std::memset(read_scrn_buf, 0, sizeof read_scrn_buf);
    std::memset(ire_wr_buf, 0, sizeof ire_wr_buf);
    std::memset(WORK_VAL, 0, sizeof WORK_VAL);
    HWORK = VWORK = 0;
}
