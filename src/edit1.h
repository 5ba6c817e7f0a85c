// Field editing primitives, grid drawers and the pop-up dialogs.
#pragma once
#include <cstdint>

// Edits fields directly on the text screen, draws table frames and runs pop-ups that restore the
// cells they cover.
void cursor_on(void);
void cursor_off(void);
void change_attr(int16_t x, int16_t y, int16_t num, uint8_t attr);
int16_t read_scrn(int16_t x, int16_t y, int16_t num);
void ire_wr(int16_t x, int16_t y, int16_t num);
int8_t iedittext(int16_t x, int16_t y, int16_t num, int16_t color, int16_t bkcolor);
// Enter before any typing stores 0 in base 10 or 16, as the cursor starts leftmost.
int8_t Iedit(int16_t x, int16_t y, int16_t* val, int16_t len, int16_t radix);
int Aedit(int16_t x, int16_t y, int16_t len, char* buf);

// Widths and heights exclude the lines: xarray {3, 2} puts the right edge at x + 7.
void Text_Tag(int16_t x, int16_t y, int16_t xnum, int16_t ynum, const int16_t* xarray,
              const int16_t* yarray);
void Text_Fline(int16_t sx, int16_t sy, int16_t xnum, const int16_t* xarray);
void Text_Mline(int16_t sx, int16_t sy, int16_t xnum, int16_t ynum, const int16_t* xarray,
                const int16_t* yarray);
void Text_Eline(int16_t sx, int16_t sy, int16_t xnum, int16_t ynum, const int16_t* xarray,
                const int16_t* yarray);

int8_t yes_no(int8_t x, int8_t y, const char* comment);
int user_input(int8_t x, int8_t y, int num, const char* comment);
void save(int left, int top, int right, int bottom, uint8_t** buffer);
// Frees buffer, so call it once per save, with the same rectangle.
void restore(int left, int top, int right, int bottom, uint8_t* buffer);
