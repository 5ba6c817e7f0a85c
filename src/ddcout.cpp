// The I2C bus over the parallel port: line drive, conditions and bytes, the
// VCP set command, and the EDID and manufacturer ID downloads.
//
// Three levels, each calling only the one below: the line operations pull or
// release one line through the data register and wait for the clock; START,
// STOP and the bytes are built from them; the messages from those.  On an
// I2C adapter (a message link) the kernel does the first two levels: a
// message is framed once and goes either bit by bit or to the adapter whole.
#include "ddcout.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "adjust.h"
#include "conio.h"
#include "dataout.h"
#include "dos.h"
#include "edid_stamp.h"
#include "fileio.h"
#include "globals.h"
#include "jobrec.h"
#include "msglink.h"

// ---------------------------------------------------------------------------
// Line drive
// ---------------------------------------------------------------------------

constexpr int16_t PULL_SCL = 0x01;
constexpr int16_t PULL_SDA = 0x02;

// Writes the shadow to the data register, so that both lines get their
// current state.  Without a port nothing is written.
static void put_wdata(void) {
    if (wport != 0)
        outportb(static_cast<unsigned>(wport), static_cast<unsigned char>(wdata & 0xFF));
}

// Any bus state.  Releases SCL and waits for it to read high; a slave may
// hold it low to stretch the clock.  Each poll that finds it low is followed
// by a write, except the one at limit, where the wait gives up.  Returns the
// polls that found SCL low: limit when it never rose.
long SCL_WAIT(long limit) {
    wdata = static_cast<int16_t>(wdata & ~PULL_SCL);
    long low = 0;
    while (getSCL() == 0) {
        if (++low == limit) return low;
        put_wdata();
    }
    return low;
}

// Any bus state.  Releases SCL and waits for it, at most 1000 polls.
void SCL_HI(void) { SCL_WAIT(LINE_POLLS); }

// Any bus state.  Pulls SCL low and waits for it to read low, at most 1000
// polls.  Without a port the line never moves, so there is nothing to wait for.
void SCL_LO(void) {
    wdata = static_cast<int16_t>(wdata | PULL_SCL);
    if (wport == 0) return;
    for (int polls = 1; getSCL() == 1; ++polls) {
        if (polls == LINE_POLLS) return;
        put_wdata();
    }
}

// Any bus state.  Releases SDA with one write; not read back.
void SDA_HI(void) {
    wdata = static_cast<int16_t>(wdata & ~PULL_SDA);
    put_wdata();
}

// Any bus state.  Pulls SDA low with one write; not read back.
void SDA_LO(void) {
    wdata = static_cast<int16_t>(wdata | PULL_SDA);
    put_wdata();
}

// ---------------------------------------------------------------------------
// Conditions and bytes
// ---------------------------------------------------------------------------

// Bus idle.  START, then the address byte; leaves SCL low.  Returns the
// address byte's acknowledge: 0 acknowledged, 1 not.
int IIC_START(uint8_t SlaveAddr) {
    SDA_HI();
    SCL_HI();
    Delay();
    SDA_LO();  // SDA falls while SCL is high
    Delay();
    SCL_LO();
    return IIC_SEND(SlaveAddr);
}

// SCL low.  Puts one bit on SDA and clocks it: the level is set while the
// clock is low, held through the high phase, and SCL is low again after.
static void clock_bit(bool high) {
    if (high) SDA_HI();
    else SDA_LO();
    Delay();
    SCL_HI();
    Delay();
    SCL_LO();
}

// SCL low.  Sends the low 8 bits, most significant first, then clocks the
// receiver's acknowledge; leaves SCL low and SDA released.  Returns 0 when
// the receiver pulled SDA low in the ninth clock, 1 when it did not.
int IIC_SEND(int data) {
    for (int mask = 0x80; mask != 0; mask >>= 1) clock_bit((data & mask) != 0);
    SDA_HI();
    Delay();
    SCL_HI();
    const int nack = getSDA();
    Delay();
    SCL_LO();
    Delay();
    return nack;
}

// SCL low, SDA released by the caller.  Clocks in 8 bits, most significant
// first, and returns them (0 to 255); no acknowledge clock.
int IIC_RECEIVE(void) {
    int result = 0;
    for (int mask = 0x80; mask != 0; mask >>= 1) {
        SCL_HI();
        Delay();
        if (getSDA() == 1) result |= mask;
        SCL_LO();
        Delay();
    }
    return result;
}

// SCL low.  STOP: SDA rises while SCL is high; leaves the bus idle.  On an
// idle bus it first pulls SCL low, so a second STOP adds one clock pulse.
void IIC_STOP(void) {
    SCL_LO();
    SDA_LO();
    Delay();
    SCL_HI();
    Delay();
    SDA_HI();
}

// SCL low, in a read transaction.  Receives one byte, then acknowledges it
// (SDA low) unless last is non-zero; leaves SDA released.  Returns the byte.
int IIC_READ_BYTE(int last) {
    SDA_HI();
    const int b = IIC_RECEIVE();
    clock_bit(last != 0);  // the master's acknowledge: SDA low acknowledges
    Delay();
    SDA_HI();
    Delay();
    return b;
}

// No transfer under way.  Releases both lines and reads them a bit time
// later: 0 when the bus is idle, else BUS_SCL_LOW and BUS_SDA_LOW for each
// line that something holds low.  A low SDA reads as an acknowledge for
// every byte, so nothing sent over such a bus can be judged.
int IIC_BUS_IDLE(void) {
    SDA_HI();
    SCL_HI();
    Delay();
    int held = 0;
    if (getSCL() == 0) held |= BUS_SCL_LOW;
    if (getSDA() == 0) held |= BUS_SDA_LOW;
    return held;
}

// SCL high, SDA held low by a slave that lost its place in a byte (a
// transfer cut off half-way).  Nine clocks with SDA released let it clock
// out what it thinks is left and let go at an acknowledge; a STOP then
// leaves the bus idle.
void IIC_BUS_CLEAR(void) {
    SDA_HI();
    for (int i = 0; i < 9; ++i) {
        SCL_LO();
        Delay();
        SCL_HI();
        Delay();
    }
    IIC_STOP();
}

// ---------------------------------------------------------------------------
// Messages: framed once, sent over whichever link there is
// ---------------------------------------------------------------------------

// How the bit path builds the checksum byte it sends.  The set command keeps
// the monitor's old rule: only the bytes the monitor acknowledged enter it,
// so with every byte refused the checksum sent is 0x00.  Every other message
// sends the checksum of its frame, whatever was acknowledged.
enum class Checksum { framed, acknowledged_bytes_only };

// Told of byte i of the message (source byte 0) once it is on its way.
using ByteSent = void (*)(int i, const void* context);

// Bus idle.  The frame bit by bit after the address byte, then STOP.  True
// when the monitor acknowledged every byte.  abus_cnt counts the
// acknowledged bytes, checksum_send is the XOR of those among them that
// come before the checksum.
static bool send_frame(const Message& m, Checksum rule, ByteSent sent, const void* context) {
    int abus_cnt = 0;
    uint8_t checksum_send = 0;
    if (IIC_START(MONITOR_WRITE) == 0) {
        ++abus_cnt;
        checksum_send = MONITOR_WRITE;
    }
    const int last = m.length - 1;
    for (int i = 0; i < last; ++i) {
        if (IIC_SEND(m.bytes[i]) == 0) {
            ++abus_cnt;
            checksum_send ^= m.bytes[i];
        }
        if (sent != nullptr) sent(i, context);
    }
    const uint8_t checksum = rule == Checksum::framed ? m.bytes[last] : checksum_send;
    if (IIC_SEND(checksum) == 0) ++abus_cnt;
    IIC_STOP();
    return abus_cnt == m.length + 1;
}

// Bus idle.  One message with the given body to the monitor: on a message
// link the adapter takes it whole (its bytes are told as it is handed
// over), else it goes bit by bit.  True when it was taken whole: every byte
// acknowledged, or carried by the adapter.
static bool send_message(const uint8_t* body, int n, Checksum rule = Checksum::framed,
                         ByteSent sent = nullptr, const void* context = nullptr) {
    const Message m = frame_message(body, n);
    if (!msg_link()) return send_frame(m, rule, sent, context);
    if (sent != nullptr)
        for (int i = 0; i + 1 < m.length; ++i) sent(i, context);
    return msg_write(MONITOR_WRITE, m.bytes, m.length) == 0;
}

// ---------------------------------------------------------------------------
// VCP set command
// ---------------------------------------------------------------------------

// Bus idle.  Sends 6E 50 84 03 vcp 00 vcp_val checksum and waits 5 ms.
// Returns 1 when all eight bytes were acknowledged (the adapter carried the
// message), else 0.
int set_vcp(uint8_t vcp, uint8_t vcp_val) {
    const uint8_t body[SET_VCP_BODY] = {OP_SET_VCP, vcp, 0x00, vcp_val};
    const bool taken = send_message(body, SET_VCP_BODY, Checksum::acknowledged_bytes_only);
    delay(5);
    return taken ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Downloads: write into the monitor's memory, read back, compare
// ---------------------------------------------------------------------------

constexpr int MEMORY_PAUSE_MS = 50;

// The message byte that carries the first data byte of a page.
constexpr int PAGE_DATA_AT = 2 + WRITE_MEMORY_BODY - MEMORY_PAGE;

// A page on its way: its bytes, for the watch, as they are sent.
struct PageSent {
    const uint8_t* data;
    int first;
    const DownloadWatch* watch;
};

static void page_byte_sent(int i, const void* context) {
    const auto* p = static_cast<const PageSent*>(context);
    const int k = i - PAGE_DATA_AT;
    if (k >= 0 && k < MEMORY_PAGE) p->watch->sent(p->first + k, p->data[k]);
}

// Bus idle.  One write-memory message: 16 bytes from address on, taken from
// bytes and kept in data, each reported as sent (index from first).  True
// when every byte was acknowledged (taken, on a message link).
static bool write_memory(uint16_t address, const uint8_t* bytes, uint8_t* data, int first,
                         const DownloadWatch& watch) {
    uint8_t body[WRITE_MEMORY_BODY] = {OP_SET_VCP, CMD_WRITE_MEMORY,
                                       static_cast<uint8_t>(address >> 8),
                                       static_cast<uint8_t>(address & 0xFF)};
    for (int i = 0; i < MEMORY_PAGE; ++i) {
        data[i] = bytes[i];
        body[4 + i] = data[i];
    }
    const PageSent page{data, first, &watch};
    const bool taken =
        send_message(body, WRITE_MEMORY_BODY, Checksum::framed, page_byte_sent, &page);
    delay(MEMORY_PAUSE_MS);
    return taken;
}

// Bus idle.  The read-memory message that points the monitor's read-back at
// address.  True when acknowledged in full (taken, on a message link).
static bool read_memory(uint16_t address) {
    const uint8_t body[READ_MEMORY_BODY] = {OP_SET_VCP, CMD_READ_MEMORY,
                                            static_cast<uint8_t>(address >> 8),
                                            static_cast<uint8_t>(address & 0xFF)};
    const bool taken = send_message(body, READ_MEMORY_BODY);
    delay(MEMORY_PAUSE_MS);
    return taken;
}

constexpr int READ_PIECE = 16;

// The read-back in one read.  When that fails, whatever the adapter says
// (EOPNOTSUPP, or ENXIO as i2c-tiny-usb answers a read longer than it can
// take), a block longer than a piece comes again in 16-byte pieces, each
// after its own read-memory command.  Returns 0, or the errno of the read
// that failed for good; bytes not read stay as a silent bus reads them,
// 0xFF.
static int read_back_message(uint16_t address, uint8_t* datachk, int count,
                             const DownloadWatch& watch) {
    std::fill(datachk, datachk + count, uint8_t{0xFF});
    const int earlier_error = msg_last_error();
    int error = msg_read(MONITOR_READ, datachk, count);
    if (error == 0) {
        for (int k = 0; k < count; ++k) watch.read(k, datachk[k]);
        return 0;
    }
    if (count <= READ_PIECE) return error;
    std::fill(datachk, datachk + count, uint8_t{0xFF});
    msg_restore_last_error(earlier_error);  // the pieces answer the refusal
    for (int from = 0; from < count; from += READ_PIECE) {
        const int n = count - from < READ_PIECE ? count - from : READ_PIECE;
        read_memory(static_cast<uint16_t>(address + from));
        error = msg_read(MONITOR_READ, datachk + from, n);
        if (error != 0) {
            std::fill(datachk + from, datachk + count, uint8_t{0xFF});
            return error;
        }
        for (int k = from; k < from + n; ++k) watch.read(k, datachk[k]);
    }
    return 0;
}

// Bus idle, the monitor's read-back pointed at address.  Reads count bytes,
// acknowledging all but the last, each reported as it arrives.  The read
// ends with two STOPs, as the monitor is used to; a message link ends it
// with the adapter's one STOP.  Returns 0, or on a message link the errno
// of a read-back that could not be read.  acked tells whether the monitor
// acknowledged its read address.
static int read_back(uint16_t address, uint8_t* datachk, int count, const DownloadWatch& watch,
                     bool& acked) {
    if (msg_link()) {
        const int error = read_back_message(address, datachk, count, watch);
        acked = error == 0;
        return error;
    }
    acked = IIC_START(MONITOR_READ) == 0;
    for (int k = 0; k < count; ++k) {
        datachk[k] = static_cast<uint8_t>(IIC_READ_BYTE(k == count - 1));
        watch.read(k, datachk[k]);
    }
    IIC_STOP();
    IIC_STOP();
    return 0;
}

static uint8_t count_differences(const uint8_t* data, const uint8_t* datachk, int count) {
    uint8_t repeat = 0;
    for (int k = 0; k < count; ++k)
        if (data[k] != datachk[k]) ++repeat;
    return repeat;
}

// Counts a message that was not acknowledged in full.
static void note_acknowledge(DownloadOutcome& o, bool acked, int message) {
    if (acked) return;
    if (o.unacknowledged++ == 0) o.first_unacknowledged = message;
}

uint8_t download_block(uint16_t address, const uint8_t* bytes, int count, uint8_t* data,
                       uint8_t* datachk, const DownloadWatch& watch, DownloadOutcome* outcome) {
    DownloadOutcome o;
    const int pages = count / MEMORY_PAGE;
    for (int p = 0; p < pages; ++p) {
        if (watch.stop && watch.stop()) {
            o.stopped = true;
            break;
        }
        const int first = MEMORY_PAGE * p;
        note_acknowledge(o,
                         write_memory(static_cast<uint16_t>(address + first), bytes + first,
                                      data + first, first, watch),
                         p);
        ++o.pages_written;
    }
    // Stopped, nothing is verified: every byte counts as differing.
    uint8_t repeat = static_cast<uint8_t>(count);
    if (!o.stopped) {
        note_acknowledge(o, read_memory(address), pages);
        bool acked = true;
        o.read_error = read_back(address, datachk, count, watch, acked);
        note_acknowledge(o, acked, pages + 1);
        repeat = count_differences(data, datachk, count);
    }
    if (outcome != nullptr) *outcome = o;
    return repeat;
}

bool read_memory_page(uint16_t address, uint8_t bytes[MEMORY_PAGE]) {
    const DownloadWatch silent{[](int, uint8_t) {}, [](int, uint8_t) {}};
    const bool acked = read_memory(address);
    bool read_acked = true;
    const int error = read_back(address, bytes, MEMORY_PAGE, silent, read_acked);
    return acked && read_acked && error == 0;
}

void manufacturer_id_order(uint8_t order[ID_SIZE]) {
    for (int i = 0; i < 8; ++i) {
        order[i] = FDATA.MANUFAC_Data[i][0];
        order[8 + i] = FDATA.MANUFAC_Data[i][1];
    }
}

// ---------------------------------------------------------------------------
// The download screens: the bytes appear as they go and come back
// ---------------------------------------------------------------------------

constexpr int ATTR_SENT = 0x1F;
constexpr int ATTR_SEPARATOR = 0x13;
constexpr int ATTR_READ = 0x1D;
constexpr int ATTR_ERROR = 0x9D;
constexpr int ATTR_OK = 0x9F;

// Byte k of a download is shown in row 6 + k / 10, cell k mod 10.
static int byte_row(int k) { return 6 + k / 10; }
static int byte_col(int k) { return 12 + 6 * (k % 10); }

// The row label goes straight into the screen memory, so the cells keep the
// box's colours.
static void show_label(int k) {
    if (k % 10 != 0) return;
    char text[16];  // "%03d  :" of 0 to 127 takes 7; the rest quiets the range check
    std::snprintf(text, sizeof text, "%03d  :", k);
    uint8_t* cell = video_seg + (byte_row(k) * 80 + 5) * 2;
    for (int i = 0; text[i] != '\0'; ++i) cell[2 * i] = static_cast<uint8_t>(text[i]);
}

static void show_sent(int k, uint8_t b) {
    show_label(k);
    GotoXY(byte_col(k), byte_row(k));
    textattr(ATTR_SENT);
    cprintf("%02X", b);
    textattr(ATTR_SEPARATOR);
    cputs(":");
}

static void show_read(int k, uint8_t b) {
    show_label(k);
    GotoXY(byte_col(k) + 3, byte_row(k));
    textattr(ATTR_READ);
    cprintf("%02X", b);
}

// The count of differing bytes, or the OK text, at (x, y); then one key and
// the work area cleared to light grey.  A read-back that an adapter could
// not read at all has no count to show: the bytes were never compared.
static void show_result(int x, int y, uint8_t repeat, const DownloadOutcome& outcome,
                        const char* ok_text) {
    textattr(ATTR_ERROR);
    GotoXY(x, y);
    if (outcome.read_error != 0) {
        cputs("Read Error !!");
    } else if (repeat != 0) {
        cprintf("Error bytes = %3d", repeat);
    } else {
        textattr(ATTR_OK);
        cputs(ok_text);
    }
    getch();
    ClearArea(3, 6, 78, 21, 7);
}

static const DownloadWatch screen_watch = {show_sent, show_read};

// Writes the model's EDID block to 0x0280..0x02FF in eight messages of 16
// bytes, reads it back and shows how many bytes differ.
// With IICADJUST_SERIAL=next the block sent is the model's stamped with the
// unit's serial, which is shown after the result; the model stays as it is.
int st7_edid(void) {
    uint8_t block[EDID_BYTES];
    uint8_t data[EDID_BYTES];
    uint8_t datachk[EDID_BYTES];
    DownloadOutcome outcome;
    std::memcpy(block, FDATA.DDC_Data.DATA, EDID_BYTES);
    char model[sizeof workname];
    model_in_use(model);
    job_begin("download edid", model, block);
    uint32_t serial = 0;
    char why[57];  // what the box holds after "No serial: "
    box(1, 15, 3, 5, 72, 20);
    const int stamped = job_serial(block, &serial, why, sizeof why);
    if (stamped < 0) {
        // No serial, nothing sent: the reason in the box, then any key.
        textattr(ATTR_ERROR);
        GotoXY(5, 19);
        cprintf("No serial: %s", why);
        job_end("no serial", 1);
        getch();
        ClearArea(3, 6, 78, 21, 7);
        return 1;
    }
    job_started();
    const uint8_t repeat =
        download_block(EDID_ADDRESS, block, EDID_BYTES, data, datachk, screen_watch, &outcome);
    job_value("pages_written", outcome.pages_written);
    job_value("differing", repeat);
    if (stamped == 1) job_bytes("block", block, EDID_BYTES);
    else if (repeat == 0 && outcome.read_error == 0) job_unit(edid_serial(datachk));
    job_end(outcome.read_error != 0 ? "read-back failed"
            : repeat != 0           ? "read-back differs"
                                    : "ok",
            outcome.read_error != 0 || repeat != 0 ? 1 : 0);
    if (stamped == 1) {
        textattr(0x1F);
        GotoXY(5, 19);
        cprintf("Serial %lu", static_cast<unsigned long>(serial));
    }
    show_result(61, 19, repeat, outcome, "EDID Write OK !!");
    return 1;
}

// Writes the vendor string, then the model string, to 0x05F0..0x05FF in one
// message, reads them back and shows how many bytes differ.
int st7_2ab(void) {
    uint8_t order[ID_SIZE];
    uint8_t data[ID_SIZE];
    uint8_t datachk[ID_SIZE];
    DownloadOutcome outcome;
    manufacturer_id_order(order);
    box(1, 15, 3, 5, 72, 20);
    const uint8_t repeat =
        download_block(ID_ADDRESS, order, ID_SIZE, data, datachk, screen_watch, &outcome);
    show_result(25, 14, repeat, outcome, "Manufacture ID Write OK !!");
    return 1;
}
