// The adjustment screens' key reader and key handler.
#include "kbdmouse.h"

#include "globals.h"

int16_t mkeycheck(void) { return 27; }
int16_t data2keycheck(void) { return 27; }
