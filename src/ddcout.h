// The I2C bus over the parallel port: line drive, conditions and bytes, the
// VCP set command, and the EDID and manufacturer ID downloads.
#pragma once
#include <cstdint>
#include <functional>

#include "ddcci.h"

void SCL_HI(void);
void SCL_LO(void);
void SDA_HI(void);
void SDA_LO(void);

// How long SCL_HI waits for a slave that holds the clock low: status reads.
constexpr long LINE_POLLS = 1000;
// Releases SCL and waits for it, at most limit polls; the number of polls
// that found it low (limit: it never rose).
long SCL_WAIT(long limit);

int IIC_START(uint8_t SlaveAddr);
int IIC_SEND(int data);
int IIC_RECEIVE(void);
void IIC_STOP(void);
int IIC_READ_BYTE(int last);

// What holds an idle bus up: the lines IIC_BUS_IDLE found low.
constexpr int BUS_SCL_LOW = 0x01;
constexpr int BUS_SDA_LOW = 0x02;
int IIC_BUS_IDLE(void);
void IIC_BUS_CLEAR(void);

int set_vcp(uint8_t vcp, uint8_t vcp_val);

// Who watches a download: told of byte k as it is sent and as it is read
// back.  The screens show the bytes; a command shows its progress.  stop,
// when there is one, is asked before each page: true ends the download
// there, between two messages, with nothing read back (a command's Ctrl-C).
struct DownloadWatch {
    std::function<void(int k, uint8_t b)> sent;
    std::function<void(int k, uint8_t b)> read;
    std::function<bool()> stop = nullptr;
};

// How a download went besides its differing bytes.  The screens look only
// at read_error; a command reports all of it.
struct DownloadOutcome {
    int pages_written = 0;   // write-memory messages sent
    bool stopped = false;    // the watch stopped it; nothing was read back
    int unacknowledged = 0;  // messages not acknowledged in full (or not taken by an adapter)
    int first_unacknowledged =
        -1;  // the first of them: page 0..n-1, n for the read-memory command, n + 1 for the read
    int read_error = 0;  // an adapter's errno when the read-back could not be read
};

// Bus idle.  Writes count bytes (a multiple of 16) to the monitor's memory
// from address on, 16 to a message, then reads them back.  data receives the
// bytes as sent, datachk as read (0xFF where nothing answered).  Returns the
// number of differing bytes, 0 when the read-back failed or the download was
// stopped (outcome tells which).  Acknowledges do not change what is sent:
// the read-back is the check; they are only counted in outcome.
uint8_t download_block(uint16_t address, const uint8_t* bytes, int count, uint8_t* data,
                       uint8_t* datachk, const DownloadWatch& watch,
                       DownloadOutcome* outcome = nullptr);

// Bus idle.  One page (16 bytes) of the monitor's memory from address on,
// read as a download's check reads its block back: the read-memory
// command, then the read-back.  True when the monitor acknowledged both
// and the bytes were read; bytes not read are 0xFF, as a silent bus reads.
bool read_memory_page(uint16_t address, uint8_t bytes[MEMORY_PAGE]);

// The model's manufacturer ID in the order it is sent: the vendor string,
// then the model string.
void manufacturer_id_order(uint8_t order[ID_SIZE]);

int st7_edid(void);
int st7_2ab(void);
