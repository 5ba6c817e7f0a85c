// Program entry, main menu loop, pull-down menus, screen primitives and the
// key-hint line.
#include "adjust.h"

#include "globals.h"

int main() { return 0; }
void Demo(void) {}
int MakeMenu(int16_t, const char* const*, const char*, int16_t, int16_t, int16_t, int16_t) { return 1; }
int Mpulldown(void) { return 0; }
void MDrawBorder(void) {}
void MDisplayMenu(void) {}
int MGetResponse(void) { return 0; }
int pulldown(int16_t) { return -1; }
void DrawBorder(int16_t) {}
void DisplayMenu(int16_t) {}
int GetResponse(int16_t) { return -1; }
int exist(const char*, int) { return 0; }
void SetSegment(void) {}
int VideoMode(void) { return 3; }
void GotoXY(int, int) {}
void SizeCursor(uint8_t, uint8_t) {}
void Cls(void) {}
void SaveVideo(int16_t) {}
void RestoreVideo(int16_t) {}
void gethelp(int16_t) {}
