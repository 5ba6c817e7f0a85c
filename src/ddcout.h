// The I2C bus over the parallel port: line drive, conditions and bytes, the
// VCP set command, and the EDID and manufacturer ID downloads.
#pragma once
#include <cstdint>
#include <functional>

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

// Where the downloads put their bytes in the monitor's memory, and how many.
constexpr uint16_t EDID_ADDRESS = 0x0280;
constexpr int EDID_BYTES = 128;
constexpr uint16_t ID_ADDRESS = 0x05F0;
constexpr int ID_SIZE = 16;

// Who watches a download: told of byte k as it is sent and as it is read
// back.  The screens show the bytes; a command shows its progress.
struct DownloadWatch {
    std::function<void(int k, uint8_t b)> sent;
    std::function<void(int k, uint8_t b)> read;
};

// Bus idle.  Writes count bytes (a multiple of 16) to the monitor's memory
// from address on, 16 to a message, then reads them back.  data receives the
// bytes as sent, datachk as read (0xFF where nothing answered).  Returns the
// number of differing bytes.  Acknowledges are not looked at: the read-back
// is the only check.
uint8_t download_block(uint16_t address, const uint8_t* bytes, int count, uint8_t* data,
                       uint8_t* datachk, const DownloadWatch& watch);

// The model's manufacturer ID in the order it is sent: the vendor string,
// then the model string.
void manufacturer_id_order(uint8_t order[ID_SIZE]);

int st7_edid(void);
int st7_2ab(void);
