// Linux I2C adapters made by umockdev for tests run under umockdev-wrapper:
// an ioctl handler plays an adapter of a given kind (what it can do, how it
// fails) in front of the simulated monitor, whose DDC memory at 0x50 serves
// the block the monitor was given at 0x0280.
#pragma once
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "dataout.h"
#include "dos.h"
#include "fixture.h"
#include "msglink.h"
#include "port_internal.h"
#include "simmonitor.h"


// What tells adapters apart to this program.
struct Profile {
    const char* name;
    unsigned long funcs;        // what I2C_FUNCS reports
    bool rdwr;                  // takes I2C_RDWR; false: EINVAL, while read()/write() work
    int max_read;               // longest read it takes, 0 for any
    int silent;                 // errno when the address goes unacknowledged
    int refused;                // errno when a later byte does
    int too_long = EOPNOTSUPP;  // errno of a read longer than max_read
};

constexpr unsigned long PLAIN_I2C = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;

inline const Profile ALGO_BIT{"algo_bit", PLAIN_I2C, true, 0, ENXIO, EIO};
inline const Profile PROFILES[] = {
    ALGO_BIT,
    {"gpu", PLAIN_I2C, true, 0, ENXIO, ENXIO},
    {"eio_for_all", PLAIN_I2C, true, 0, EIO, EIO},
    {"read_limit_26", PLAIN_I2C, true, 26, ENXIO, EIO},
    {"no_rdwr", PLAIN_I2C, false, 0, ENXIO, EIO},
};
// Adapters that answer a read longer than they take as i2c-tiny-usb does,
// with the errno of a silent address: one takes the 16-byte pieces, one
// not even those.
inline const Profile LONG_READ_ENXIO{"long_read_enxio", PLAIN_I2C, true, 26, ENXIO, EIO, ENXIO};
inline const Profile SHORT_READS_ONLY{"short_reads_only", PLAIN_I2C, true, 8, ENXIO, EIO, ENXIO};
inline const Profile SMBUS_ONLY{
    "smbus_only", I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA, true, 0, ENXIO, EIO};

// One transfer as the adapter saw it.
struct Transfer {
    bool read;
    int length;
    int error;
    bool plain;  // came by read()/write()
};

// The far end: the adapter in front of the simulated monitor.  Its calls
// come on umockdev's thread while the test's thread waits in the call.
struct FakeAdapter {
    const Profile* profile = &ALGO_BIT;
    unsigned long slave = 0;  // set by I2C_SLAVE
    std::vector<Transfer> transfers;

    int carry(bool read, uint8_t* bytes, int length) {
        if (read && profile->max_read != 0 && length > profile->max_read) return profile->too_long;
        const sim::SimTransfer t = read
                                       ? sim::sim_message_read(bytes, static_cast<size_t>(length))
                                       : sim::sim_message_write(bytes, static_cast<size_t>(length));
        switch (t.result) {
        case sim::SimTransfer::Done: return 0;
        case sim::SimTransfer::NoAnswer: return profile->silent;
        case sim::SimTransfer::Refused: return profile->refused;
        default: return ETIMEDOUT;
        }
    }
    int record(bool read, uint8_t* bytes, int length, bool plain) {
        const int error = carry(read, bytes, length);
        transfers.push_back({read, length, error, plain});
        return error;
    }
    // The DDC memory at 0x50: a write of one byte sets the offset, a read
    // returns the monitor's memory from 0x0280 + offset.
    unsigned edid_offset = 0;
    int ddc_memory(bool read, uint8_t* bytes, int length) {
        if (!read) {
            if (length >= 1) edid_offset = bytes[0];
            return 0;
        }
        for (int k = 0; k < length; ++k)
            bytes[k] = sim::sim_memory()[(0x0280 + edid_offset++) & 0xFFFF];
        return 0;
    }
    // A transfer to the 7-bit address: the monitor, its DDC memory, or
    // nobody.
    int route(unsigned long address, bool read, uint8_t* bytes, int length, bool plain) {
        if (address == 0x37) return record(read, bytes, length, plain);
        if (address == 0x50) return ddc_memory(read, bytes, length);
        return profile->silent;
    }
};

inline FakeAdapter adapter;

inline void complete(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, error == 0 ? result : -1, error);
}

// One I2C_RDWR with one message to 0x37, its buffer followed into the
// caller's memory.
inline void rdwr(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* data =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(i2c_rdwr_ioctl_data), nullptr);
    i2c_rdwr_ioctl_data rd{};
    std::memcpy(&rd, data->data, sizeof rd);
    ASSERT_EQ(rd.nmsgs, 1u);
    UMockdevIoctlData* msgs = umockdev_ioctl_data_resolve(data, 0, sizeof(i2c_msg), nullptr);
    i2c_msg msg{};
    std::memcpy(&msg, msgs->data, sizeof msg);
    UMockdevIoctlData* buf =
        umockdev_ioctl_data_resolve(msgs, offsetof(i2c_msg, buf), msg.len, nullptr);
    const bool read = (msg.flags & I2C_M_RD) != 0;
    const int error = adapter.route(msg.addr, read, buf->data, msg.len, false);
    complete(client, 1, error);
}

inline gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (request == I2C_FUNCS) {
        UMockdevIoctlData* out =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned long), nullptr);
        std::memcpy(out->data, &adapter.profile->funcs, sizeof(unsigned long));
        complete(client, 0, 0);
    } else if (request == I2C_RDWR && adapter.profile->rdwr) {
        rdwr(client, arg);
    } else if (request == I2C_RDWR) {
        complete(client, 0, EINVAL);
    } else if (request == I2C_SLAVE) {
        std::memcpy(&adapter.slave, arg->data, sizeof adapter.slave);
        complete(client, 0, 0);
    } else {
        complete(client, 0, ENOTTY);
    }
    return TRUE;
}

inline gboolean on_read_or_write(bool read, UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const int error =
        adapter.route(adapter.slave, read, arg->data, static_cast<int>(arg->data_len), true);
    complete(client, arg->data_len, error);
    return TRUE;
}
inline gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    return on_read_or_write(true, client);
}
inline gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    return on_read_or_write(false, client);
}

class I2cDevTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        const char* preload = std::getenv("LD_PRELOAD");
        ASSERT_TRUE(preload != nullptr && std::strstr(preload, "umockdev") != nullptr)
            << "run under umockdev-wrapper";
        testbed_ = umockdev_testbed_new();
        handler_ = umockdev_ioctl_base_new();
        g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), nullptr);
        g_signal_connect(handler_, "handle-read", G_CALLBACK(on_read), nullptr);
        g_signal_connect(handler_, "handle-write", G_CALLBACK(on_write), nullptr);
        adapter = FakeAdapter{};
    }
    void TearDown() override {
        plat::close_port();
        sim::sim_close();
        for (const std::string& node : attached_)
            umockdev_testbed_detach_ioctl(testbed_, node.c_str(), nullptr);
        g_object_unref(handler_);
        g_object_unref(testbed_);
        ProgramTest::TearDown();
    }

    // An adapter i2c-N with its sysfs name; with attach, its node answers
    // as the fake adapter.
    void add_adapter(int bus, const std::string& name, bool attach = true) {
        const std::string n = std::to_string(bus);
        const std::string record = "P: /devices/i2c-" + n + "\nN: i2c-" + n +
                                   "\nE: SUBSYSTEM=i2c\nE: DEVNAME=/dev/i2c-" + n +
                                   "\nA: name=" + name + "\nA: dev=89:" + n + "\n";
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, record.c_str(), &error))
            << (error != nullptr ? error->message : "");
        if (!attach) return;
        const std::string node = "/dev/i2c-" + n;
        ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed_, node.c_str(), handler_, &error))
            << (error != nullptr ? error->message : "");
        attached_.push_back(node);
    }

    // The program's port check on the given setting, with the simulated
    // monitor behind the adapter.
    void open_link(const Profile& p, const std::string& faults = "",
                   const std::string& trace = "") {
        adapter.profile = &p;
        add_adapter(3, "i915 gmbus vga");
        std::vector<std::string> errors;
        sim::sim_open(sim::parse_sim_faults(faults, errors), "");
        plat::PortSettings s;
        s.port = "/dev/i2c-3";
        s.trace = trace;
        plat::configure_port(s);
        port_chk();
        ASSERT_EQ(wport, 0x378);
        ASSERT_EQ(msg_link(), 1);
        adapter.transfers.clear();
    }

    // Runs a download up to its key wait, where the result is on the screen.
    template <typename F> void run_to_key_wait(F download) {
        EXPECT_THROW(download(), plat::KeysExhausted);
    }

    UMockdevTestbed* testbed_ = nullptr;
    UMockdevIoctlBase* handler_ = nullptr;
    std::vector<std::string> attached_;
};
