// The adjustment screens' key reader and key handler.
#include "kbdmouse.h"

#include "bios.h"
#include "conio.h"
#include "dataout.h"
#include "ddcout.h"
#include "dos.h"
#include "globals.h"

// Reads one character without echo.  The key code is the upper-cased
// character masked to 7 bits, so letters act in either case and an extended
// key's scan code (the second of its two characters) is compared like a
// letter: m and M are Right, q and Q are Page Down.
int16_t mkeycheck(void) {
    kbdvalin = static_cast<int8_t>(getch());
    const char ch = static_cast<char>(kbdvalin);
    kbdvalup = (ch >= 'a' && ch <= 'z') ? static_cast<int8_t>(ch - 'a' + 'A') : kbdvalin;
    kbdval = static_cast<int16_t>(static_cast<int16_t>(kbdvalup) & 0x7F);
    return kbdval;
}

// What a key does to the selected item: a new value or a move of the selection.
enum class KeyEffect { SetZero, Raise, Lower, SetMax, SelectUp, SelectDown };

struct AdjKey {
    int16_t code;  // as mkeycheck gives it: the scan code of an extended key
    KeyEffect effect;
    int16_t step;      // Raise and Lower: the step, bounded by the maximum or 0
    bool full_redraw;  // the change can exceed one step, so bamove alone won't do
    bool send;
};

static const AdjKey adj_keys[] = {
    {scan::Home, KeyEffect::SetZero, 0, true, true},
    {scan::Up, KeyEffect::SelectUp, 0, false, false},
    {scan::PgUp, KeyEffect::Raise, 10, true, true},
    {scan::Left, KeyEffect::Lower, 1, false, true},
    {scan::Right, KeyEffect::Raise, 1, false, true},
    {scan::End, KeyEffect::SetMax, 0, true, true},
    {scan::Down, KeyEffect::SelectDown, 0, false, false},
    {scan::PgDn, KeyEffect::Lower, 10, true, true},
};

static const AdjKey* find_adj_key(int16_t code) {
    for (const AdjKey& k : adj_keys)
        if (k.code == code) return &k;
    return nullptr;
}

// Applies a value key to v.  Each key applies only its own bound: Right on a
// value below 0 (from the model record) still just adds one.
static int16_t apply_value_key(const AdjKey& key, int v, int max) {
    switch (key.effect) {
    case KeyEffect::SetZero: v = 0; break;
    case KeyEffect::Raise:
        v += key.step;
        if (v > max) v = max;
        break;
    case KeyEffect::Lower:
        v -= key.step;
        if (v < 0) v = 0;
        break;
    case KeyEffect::SetMax: v = max; break;
    default: break;
    }
    return static_cast<int16_t>(v);
}

// Moves the selection of the open screen one line, wrapping at both ends;
// adjportold keeps the line drawn as selected so the cycle can redraw it.
static void move_selection(KeyEffect effect) {
    adjportold[barno] = adjport[barno];
    int line = adjport[barno] + (effect == KeyEffect::SelectUp ? -1 : 1);
    if (line < 0) line = adjportmax[barno];
    if (line > adjportmax[barno]) line = 0;
    adjport[barno] = static_cast<int16_t>(line);
}

// Reads one key and applies it to item adjno on screen barno: changes the
// value and sends it (whether or not it changed), or moves the selection.
int16_t data2keycheck(void) {
    mkeycheck();
    const AdjKey* key = find_adj_key(kbdval);
    if (key == nullptr) return kbdval;

    if (key->effect == KeyEffect::SelectUp || key->effect == KeyEffect::SelectDown) {
        move_selection(key->effect);
        return kbdval;
    }

    adjdat[adjno] = apply_value_key(*key, adjdat[adjno], FDATA.ADJ_Data[2][adjno]);
    if (key->full_redraw) badisp(adjno, 37, static_cast<int16_t>(8 + 2 * adjport[barno]), 42, 0x1F);
    if (key->send) {
        // Unacknowledged values are not repeated: the next key sends anew.
        set_vcp(vcp, static_cast<uint8_t>(adjdat[adjno]));
        delay(30);
    }
    return kbdval;
}
