// The I2C bus over the parallel port: line drive, conditions and bytes, the
// VCP set command, and the EDID and manufacturer ID downloads.
#include "ddcout.h"

#include "globals.h"

void SCL_HI(void) {}
void SCL_LO(void) {}
void SDA_HI(void) {}
void SDA_LO(void) {}
int IIC_START(uint8_t) { return 1; }
int IIC_SEND(int) { return 1; }
int IIC_RECEIVE(void) { return 0xFF; }
void IIC_STOP(void) {}
int IIC_READ_BYTE(int) { return 0xFF; }
int set_vcp(uint8_t, uint8_t) { return 0; }
int st7_edid(void) { return 1; }
int st7_2ab(void) { return 1; }
