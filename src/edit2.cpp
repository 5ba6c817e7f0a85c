// The editors over the model record.
#include "edit2.h"

#include "globals.h"

int default_info(void) { return 1; }
void slib23_sc(int16_t, int16_t (*)[6]) {}
void slib23_run(void) {}
int color_info(void) { return 1; }
int adj_info(void) { return 1; }
int edid_info(void) { return 1; }
int st7_2ab_info(void) { return 1; }
