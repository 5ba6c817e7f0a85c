// The adjustment screens' key reader and key handler.
#pragma once
#include <cstdint>

int16_t mkeycheck(void);
int16_t data2keycheck(void);
