// A real parallel port through Linux ppdev: no root, no ioperm, only access
// to the device node.  The port is claimed exclusively, so a port that the
// kernel's i2c-parport (or lp) driver holds fails at once instead of
// blocking.  A second copy of this program is refused by a lock on the
// node as well, whatever the kernel's claim says.
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "port_internal.h"

namespace plat {

namespace {
const char BUSY_TEXT[] = "busy: another program or driver holds the port";
// What to do about a port that is not there.
const char NO_SUCH_PORT_TEXT[] =
    ": this machine has no such port (iicadjust ports lists those it has; for training, the "
    "simulated monitor is the port sim: --port sim, or IICADJUST_PORT=sim)";
// A device that takes no ppdev requests: a file, a terminal, a disk.
const char NOT_PPDEV_TEXT[] =
    "not a parallel port: it takes no ppdev requests (a parallel port is /dev/parportN)";
}  // namespace

int ppdev_open(const std::string& path, std::string& error, bool& busy) {
    busy = false;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        if (errno == ENOENT) error += NO_SUCH_PORT_TEXT;
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
        error = errno == EWOULDBLOCK ? BUSY_TEXT : std::strerror(errno);
        busy = errno == EWOULDBLOCK;
        ::close(fd);
        return -1;
    }
    // With the exclusive flag a port that another driver or program holds
    // is refused at once: EBUSY, or ENXIO when the kernel cannot add us.
    if (::ioctl(fd, PPEXCL) < 0 || ::ioctl(fd, PPCLAIM) < 0) {
        busy = errno == EBUSY || errno == ENXIO;
        error = busy ? BUSY_TEXT : errno == ENOTTY ? NOT_PPDEV_TEXT : std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Both lines released, as the program's shadow of the register says.
    ppdev_write_data(fd, 0);
    return fd;
}

void ppdev_write_data(int fd, uint8_t value) {
    unsigned char byte = value;
    ::ioctl(fd, PPWDATA, &byte);
}

// The status register's raw byte: the adapter's inversions are the
// program's business.
uint8_t ppdev_read_status(int fd) {
    unsigned char byte = 0xFF;
    ::ioctl(fd, PPRSTATUS, &byte);
    return byte;
}

uint8_t ppdev_read_data(int fd) {
    unsigned char byte = 0xFF;
    ::ioctl(fd, PPRDATA, &byte);
    return byte;
}

void ppdev_close(int fd) {
    if (fd < 0) return;
    ::ioctl(fd, PPRELEASE);
    ::close(fd);
}

}  // namespace plat
