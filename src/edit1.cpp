// Field editing primitives, grid drawers and the pop-up dialogs.
#include "edit1.h"

#include "globals.h"

void cursor_on(void) {}
void cursor_off(void) {}
void change_attr(int16_t, int16_t, int16_t, uint8_t) {}
int16_t read_scrn(int16_t, int16_t, int16_t) { return 0; }
void ire_wr(int16_t, int16_t, int16_t) {}
int8_t iedittext(int16_t, int16_t, int16_t, int16_t, int16_t) { return -1; }
int8_t Iedit(int16_t, int16_t, int16_t*, int16_t, int16_t) { return -1; }
int Aedit(int16_t, int16_t, int16_t, char*) { return 1; }
void Text_Tag(int16_t, int16_t, int16_t, int16_t, const int16_t*, const int16_t*) {}
void Text_Fline(int16_t, int16_t, int16_t, const int16_t*) {}
void Text_Mline(int16_t, int16_t, int16_t, int16_t, const int16_t*, const int16_t*) {}
void Text_Eline(int16_t, int16_t, int16_t, int16_t, const int16_t*, const int16_t*) {}
int8_t yes_no(int8_t, int8_t, const char*) { return -1; }
int user_input(int8_t, int8_t, int, const char*) { return 0; }
void save(int, int, int, int, uint8_t** buffer) { *buffer = nullptr; }
void restore(int, int, int, int, uint8_t*) {}
