// Adjustment items and bars, the adjustment screens, the factory commands,
// the framed box, and the port location and line reads.
#include "dataout.h"

#include "adjust.h"
#include "conio.h"
#include "dos.h"
#include "globals.h"

// ---------------------------------------------------------------------------
// Framed box
// ---------------------------------------------------------------------------

// Draws a filled double-line box from (bpxl, bpyt) to (bpxr, bpyb), positions
// from 0, lines in colour blc on background bbc.  Leaves the attribute at the
// box's colours and the cursor after the bottom-right corner.
void box(int16_t blc, int16_t bbc, int16_t bpxl, int16_t bpyt, int16_t bpxr, int16_t bpyb) {
    textcolor(blc);
    textbackground(bbc);
    for (int x = bpxl + 1; x <= bpxr - 1; ++x) {
        GotoXY(x, bpyt);
        cputs("\xCD");
        for (int y = bpyt + 1; y <= bpyb - 1; ++y) {
            GotoXY(x, y);
            cputs(" ");
        }
        GotoXY(x, bpyb);
        cputs("\xCD");
    }
    for (int y = bpyt + 1; y <= bpyb - 1; ++y) {
        GotoXY(bpxl, y);
        cputs("\xBA");
        GotoXY(bpxr, y);
        cputs("\xBA");
    }
    GotoXY(bpxl, bpyt);
    cputs("\xC9");
    GotoXY(bpxl, bpyb);
    cputs("\xC8");
    GotoXY(bpxr, bpyt);
    cputs("\xBB");
    GotoXY(bpxr, bpyb);
    cputs("\xBC");
}

// ---------------------------------------------------------------------------
// Port location and line reads
// ---------------------------------------------------------------------------

// Locates LPT1 from the BIOS data area and tests for the adapter: status
// bit 4 reads 0 when it is plugged in.  With no port at all (base 0) the
// registers are not touched and the port counts as missing.
int port_chk(void) {
    wport = static_cast<int16_t>(peek(0x0040, 0x0008));
    rport = static_cast<int16_t>(wport + 1);
    if (wport == 0 || (inportb(static_cast<unsigned>(rport)) & 0x10) != 0)
        dos_printf("Sorry, LPT1 not installed!");
    return 1;
}

// Reads the status register.  Without a port the lines read as released:
// nobody pulls them low.
static int read_status(void) {
    rdata = wport == 0 ? 0 : inportb(static_cast<unsigned>(rport));
    return rdata;
}

// 1 when SCL reads high: the adapter inverts it onto status bit 3.
int getSCL(void) {
    return (read_status() & 0x08) == 0 ? 1 : 0;
}

// 1 when SDA reads high: the adapter inverts it onto status bit 6.
int getSDA(void) {
    return (read_status() & 0x40) == 0 ? 1 : 0;
}

// One bit delay.  Timed on the clock rather than counted, so that the bus
// never runs faster than the monitor's slave can follow, whatever the CPU.
int Delay(void) {
    port_bit_delay();
    return 1;
}

// ---------------------------------------------------------------------------
// Handlers not yet built: each returns at once.
// ---------------------------------------------------------------------------
void badisp(int16_t, int16_t, int16_t, int16_t, int16_t) {}
void bamove(int16_t, int16_t, int16_t, int16_t, int16_t) {}
void fos_adj(void) {}
void balance_adj(void) {}
void drive_adj(void) {}
void bias_adj(void) {}
void luminance_adj(void) {}
void adj_start(void) {}
void adj_exit(void) {}
void adj_facon(void) {}
void adj_facoff(void) {}
void adj_usrdel(void) {}
void adj_facdel(void) {}
void eeprom_clr(void) {}
void exit_main(void) {}
