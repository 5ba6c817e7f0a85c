// The editors over the model record.
#pragma once
#include <cstdint>

int default_info(void);
void slib23_sc(int16_t page, int16_t (*val)[6]);
void slib23_run(void);
int color_info(void);
int adj_info(void);
int edid_info(void);
int st7_2ab_info(void);
