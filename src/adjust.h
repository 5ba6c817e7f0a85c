// Program entry, main menu loop, pull-down menus, screen primitives and the
// key-hint line.
#pragma once
#include <cstdint>

// The full-screen tool, what the program runs when started without arguments.
int iicadjust_main();
void Demo(void);

int MakeMenu(int16_t no, const char* const* menus, const char* keys, int16_t count, int16_t x,
             int16_t y, int16_t border);
int Mpulldown(void);
void MDrawBorder(void);
void MDisplayMenu(void);
int MGetResponse(void);
int pulldown(int16_t no);
void DrawBorder(int16_t no);
void DisplayMenu(int16_t no);
int GetResponse(int16_t no);
int exist(const char* s, int ch);

void SetSegment(void);
int VideoMode(void);
void GotoXY(int x, int y);
void SizeCursor(uint8_t start, uint8_t end);
void ClearArea(int left, int top, int right, int bottom, int background);
void Cls(void);
void SaveVideo(int16_t no);
void RestoreVideo(int16_t no);

void gethelp(int16_t helpno);
