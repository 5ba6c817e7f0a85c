// Adjustment items and bars, the adjustment screens, the factory commands,
// the framed box, and the port location and line reads.
#pragma once
#include <cstdint>

void box(int16_t blc, int16_t bbc, int16_t bpxl, int16_t bpyt, int16_t bpxr, int16_t bpyb);

int port_chk(void);
int getSCL(void);
int getSDA(void);
int Delay(void);

void badisp(int16_t adjno, int16_t vpxl, int16_t vpyt, int16_t vpxr, int16_t vpcf);
void bamove(int16_t adjno, int16_t vpxl, int16_t vpyt, int16_t vpxr, int16_t vpcf);

void fos_adj(void);
void balance_adj(void);
void drive_adj(void);
void bias_adj(void);
void luminance_adj(void);

void adj_start(void);
void adj_exit(void);
void adj_facon(void);
void adj_facoff(void);
void adj_usrdel(void);
void adj_facdel(void);
void eeprom_clr(void);
void exit_main(void);
