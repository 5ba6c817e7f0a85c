// BIOS keyboard service.
#pragma once

// cmd 0: wait for a key and take it; cmd 1: the waiting key without taking
// it, or 0.  Codes: scan code in the high byte, character in the low byte.
int bioskey(int cmd);
