// Adjustment items and bars, the adjustment screens, the factory commands,
// the framed box, and the port location and line reads.
#pragma once
#include <cstdint>

void box(int16_t blc, int16_t bbc, int16_t bpxl, int16_t bpyt, int16_t bpxr, int16_t bpyb);

int port_chk(void);
// Locates LPT1 (wport, rport) as port_chk does, silently.  1 when the
// adapter answers the presence test.
int port_locate(void);
int getSCL(void);
int getSDA(void);
int Delay(void);

void badisp(int16_t adjno, int16_t vpxl, int16_t vpyt, int16_t vpxr, int16_t vpcf);
void bamove(int16_t adjno, int16_t vpxl, int16_t vpyt, int16_t vpxr, int16_t vpcf);

void fos_adj(void);
void balance_adj(void);
void drive_adj(void);
void bias_adj(void);
void luminance_adj(void);

// The stored value of a balance, drive, bias or luminance item for colour
// number `colour` (1 or 2; 1 for the screens without a colour), as its
// screen loads it: within 0 and the item's maximum.  0 for other items.
int16_t colour_item_value(int16_t item, int colour);
// Stores the low byte of `value` where the item's screen keeps it, as its
// Enter does.
void store_colour_item(int16_t item, int colour, int16_t value);

void adj_start(void);
void adj_exit(void);
void adj_facon(void);
void adj_facoff(void);
void adj_usrdel(void);
void adj_facdel(void);
void eeprom_clr(void);
void exit_main(void);

// Sends the set command code with value 0 until the monitor acknowledges it,
// for at most two seconds; abandon is asked after every unanswered attempt
// and ends the repetition when it says so.  True when acknowledged.
bool send_until_acknowledged(uint8_t code, bool (*abandon)(void));

// The COMMAND menu's factory commands and the EEPROM clear, without their
// dialogs, by short name: the i-th name, nullptr past the last.
const char* factory_command_name(int i);
// The codes the named command sends, in order; returns how many (1 or 2),
// -1 for a name that is none of them.
int factory_command_steps(const char* name, uint8_t codes[2]);
// Carries out the named command's steps as its dialog does on Y, each with
// the same bounded repetition and the same waits.  Returns the number of
// steps acknowledged (all of them: done), -1 for an unknown name.
int run_factory_command(const char* name, bool (*abandon)(void));
