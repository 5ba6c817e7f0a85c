// What the program used of DOS and the PC besides the console: software
// interrupts for the BIOS video service, far pointers into the screen memory,
// the BIOS data area, port I/O, the millisecond wait, the speaker, standard
// output and the end of the program.
#pragma once
#include <cstdint>

union REGS {
    struct {
        uint16_t ax, bx, cx, dx, si, di, cflag, flags;
    } x;
    struct {
        uint8_t al, ah, bl, bh, cl, ch, dl, dh;
    } h;
};

// Interrupt 0x10 functions 0x01 (cursor shape: ch start line, cl end line),
// 0x02 (cursor position: bh page, dh row, dl column) and 0x0F (video mode in
// al, columns in ah).  Other interrupts and functions do nothing.
int int86(int intno, union REGS* inregs, union REGS* outregs);

// Far pointer into the text screen memory: segment 0xB800 (colour) or 0xB000
// (mono) and an offset below 4000.  Both segments reach the one screen buffer.
uint8_t* MK_FP(unsigned segment, unsigned offset);

// 16-bit word of the BIOS data area at segment:offset.  Only 0x0040:0x0008,
// the base address of LPT1, is known; other words read 0.
unsigned peek(unsigned segment, unsigned offset);

// Byte port I/O.  Only the LPT1 data and status registers are wired.
unsigned char inportb(unsigned port);
void outportb(unsigned port, unsigned char value);

// The parallel port's bit time: a busy wait of at least the configured bit
// delay on the monotonic clock.
void port_bit_delay(void);

// Milliseconds on the monotonic clock (virtual in tests).
unsigned long clock_ms(void);

void delay(unsigned milliseconds);
void sound(unsigned frequency);
void nosound(void);

// Standard output as DOS programs wrote it: before the screen is in use it
// goes to the process's standard output; once the screen is in use it is
// teletype output into the screen memory at the cursor.
int dos_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Ends the program with the given status; the terminal is given back first.
[[noreturn]] void dos_exit(int status);
