// The text console as the program knows it from DOS: a current attribute, an
// output window and the cursor of page 0, over the 80 x 25 screen memory.
// Coordinates here count from 1.
#pragma once

struct text_info {
    unsigned char winleft;
    unsigned char wintop;
    unsigned char winright;
    unsigned char winbottom;
    unsigned char attribute;
    unsigned char normattr;
    unsigned char currmode;
    unsigned char screenheight;
    unsigned char screenwidth;
    unsigned char curx;  // relative to the window, from 1
    unsigned char cury;
};

void textattr(int newattr);
void textcolor(int newcolor);       // foreground and blink bit, background kept
void textbackground(int newcolor);  // low three bits only
void window(int left, int top, int right, int bottom);
void clrscr(void);
void gotoxy(int x, int y);
int wherex(void);
int wherey(void);
int cputs(const char* str);
int cprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int gettext(int left, int top, int right, int bottom, void* destin);
int puttext(int left, int top, int right, int bottom, const void* source);
void gettextinfo(struct text_info* r);
int getch(void);  // extended keys: 0, then the scan code on the next call
