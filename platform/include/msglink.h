// The monitor link at message level, as a Linux I2C adapter carries it: the
// kernel clocks a whole message and reports on it as a whole, so there are
// no lines and no per-byte acknowledges to look at.  On the parallel port
// and the simulated monitor the link is bit-level and none of this is used.
#pragma once
#include <cstdint>

// 1 when the monitor is reached through an I2C adapter, one message per
// transfer; 0 on a bit-level link or with no link at all.
int msg_link(void);

// One write message to the 8-bit bus address (0x6E): the bytes after the
// address byte.  Returns 0 when the whole message was taken, else the errno
// the adapter reported (ENXIO: no answer; EIO, EREMOTEIO: a refused byte;
// ETIMEDOUT, EAGAIN, EOPNOTSUPP, ...).
int msg_write(uint8_t address, const uint8_t* bytes, int count);

// One read message from the 8-bit bus address (0x6F): count bytes, the last
// one left unacknowledged.  Returns 0 or the errno, as msg_write.
int msg_read(uint8_t address, uint8_t* bytes, int count);

// The errno of the last transfer that failed, 0 when none has.
int msg_last_error(void);

// Puts back what msg_last_error reports, for a failure the caller has
// answered itself (a read too long for the adapter, made again in pieces).
void msg_restore_last_error(int error);
