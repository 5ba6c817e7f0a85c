// The I2C bus over the parallel port: line drive, conditions and bytes, the
// VCP set command, and the EDID and manufacturer ID downloads.
#pragma once
#include <cstdint>

void SCL_HI(void);
void SCL_LO(void);
void SDA_HI(void);
void SDA_LO(void);

int IIC_START(uint8_t SlaveAddr);
int IIC_SEND(int data);
int IIC_RECEIVE(void);
void IIC_STOP(void);
int IIC_READ_BYTE(int last);

int set_vcp(uint8_t vcp, uint8_t vcp_val);

int st7_edid(void);
int st7_2ab(void);
