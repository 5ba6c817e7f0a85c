// The bus trace: every change of SCL and SDA as a Value Change Dump with a
// 1 ns timescale, for PulseView and sigrok-cli's I2C decoder.  The decoder
// needs an order between changes, so no two share a timestamp.
//
// The file is written through a buffer of our own with write(2), so that a
// signal that ends the program can still write out what is pending: every
// record goes into the buffer whole before it counts, and the buffer is
// written out with signals held off, so the signal path finds either whole
// records waiting or none.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "platform.h"
#include "port_internal.h"

namespace plat {
namespace {

constexpr size_t BUFFER_BYTES = 64 * 1024;

struct Trace {
    int fd = -1;
    std::string path;
    int64_t last_ns = 0;
    bool scl = true;
    bool sda = true;
    char pending[BUFFER_BYTES];
    volatile size_t used = 0;  // whole records waiting in pending
    int first_error = 0;       // errno of the first failed write, 0 for none
    volatile uint64_t lost = 0;
    char error_note[256] = {};  // the first error, told as the program ends
};

Trace trace;

constexpr char SCL_ID = '!';
constexpr char SDA_ID = '"';

// Writes out what is pending; only async-signal-safe calls.  What cannot be
// written is counted as lost, and the first failure is kept.
void write_pending() {
    const size_t n = trace.used;
    const size_t done = write_all(trace.fd, trace.pending, n);
    if (done < n) {
        if (trace.first_error == 0) trace.first_error = errno;
        trace.lost = trace.lost + (n - done);
    }
    trace.used = 0;
}

// The same outside a signal handler, with signals held off meanwhile.
void flush() {
    sigset_t all, old;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &old);
    const int had_error = trace.first_error;
    write_pending();
    if (had_error == 0 && trace.first_error != 0)
        std::snprintf(trace.error_note, sizeof trace.error_note,
                      "iicadjust: %s: the bus trace could not be written in full: %s",
                      trace.path.c_str(), std::strerror(trace.first_error));
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

// One whole record; it counts only once all of it is in the buffer.
void append(const char* bytes, size_t n) {
    if (trace.used + n > sizeof trace.pending) flush();
    std::memcpy(trace.pending + trace.used, bytes, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    trace.used = trace.used + n;
}

// "#T\n", and a value line per changed line, into out; the record's length.
size_t format_change(char* out, size_t cap, int64_t t_ns, const bool* scl, const bool* sda) {
    int n = std::snprintf(out, cap, "#%lld\n", static_cast<long long>(t_ns));
    if (scl)
        n += std::snprintf(out + n, cap - static_cast<size_t>(n), "%c%c\n", *scl ? '1' : '0',
                           SCL_ID);
    if (sda)
        n += std::snprintf(out + n, cap - static_cast<size_t>(n), "%c%c\n", *sda ? '1' : '0',
                           SDA_ID);
    return static_cast<size_t>(n);
}

// Decimal digits of v, written backwards from the end of buf; the first one.
char* decimal(uint64_t v, char* end) {
    do {
        *--end = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return end;
}

// The closing timestamp, after which nothing more changes.
size_t format_end(char* out, int64_t t_ns) {
    char digits[24];
    char* first = decimal(static_cast<uint64_t>(t_ns), digits + sizeof digits);
    const size_t len = static_cast<size_t>(digits + sizeof digits - first);
    out[0] = '#';
    std::memcpy(out + 1, first, len);
    out[len + 1] = '\n';
    return len + 2;
}

}  // namespace

bool trace_open(const std::string& path, bool scl, bool sda, std::string& error) {
    if (trace.fd >= 0) trace_close(trace.last_ns);
    trace.fd = open_in_place(path.c_str());
    if (trace.fd < 0) {
        const int err = errno;
        error = file_error_text(err);
        errno = err;
        return false;
    }
    trace.path = path;
    trace.used = 0;
    trace.first_error = 0;
    trace.lost = 0;
    trace.error_note[0] = '\0';
    char header[512];
    const int n = std::snprintf(header, sizeof header,
                                "$version iicadjust bus trace $end\n"
                                "$timescale 1 ns $end\n"
                                "$scope module bus $end\n"
                                "$var wire 1 %c scl $end\n"
                                "$var wire 1 %c sda $end\n"
                                "$upscope $end\n"
                                "$enddefinitions $end\n"
                                "#0\n$dumpvars\n%c%c\n%c%c\n$end\n",
                                SCL_ID, SDA_ID, scl ? '1' : '0', SCL_ID, sda ? '1' : '0', SDA_ID);
    append(header, static_cast<size_t>(n));
    trace.last_ns = 0;
    trace.scl = scl;
    trace.sda = sda;
    return true;
}

// Changes land at least one tick after the previous one, and never at
// time 0, where the idle levels are.  The time is taken before the record
// is, so that the signal path's closing timestamp always comes later.
void trace_lines(int64_t t_ns, bool scl, bool sda) {
    if (trace.fd < 0 || (scl == trace.scl && sda == trace.sda)) return;
    if (t_ns <= trace.last_ns) t_ns = trace.last_ns + 1;
    char record[64];
    const size_t n = format_change(record, sizeof record, t_ns, scl != trace.scl ? &scl : nullptr,
                                   sda != trace.sda ? &sda : nullptr);
    trace.last_ns = t_ns;
    trace.scl = scl;
    trace.sda = sda;
    append(record, n);
}

void trace_close(int64_t t_ns) {
    if (trace.fd < 0) return;
    if (t_ns <= trace.last_ns) t_ns = trace.last_ns + 1;
    char record[32];
    append(record, format_end(record, t_ns));
    flush();
    if (::close(trace.fd) != 0 && trace.error_note[0] == '\0')
        std::snprintf(trace.error_note, sizeof trace.error_note,
                      "iicadjust: %s: the bus trace could not be written in full: %s",
                      trace.path.c_str(), std::strerror(errno));
    trace.fd = -1;
    if (trace.error_note[0] != '\0')
        tell_output_lost(std::string(trace.error_note) + "; " + std::to_string(trace.lost) +
                         " bytes lost");
}

std::string loss_note(const std::string& path, const char* what, int error, uint64_t lost) {
    return "iicadjust: " + path + ": " + what +
           " could not be written in full: " + std::strerror(error) + "; " + std::to_string(lost) +
           " bytes lost";
}

void tell_loss_from_signal(const char* path, const char* what, int error, uint64_t lost) {
    // strerrordesc_np only looks the text up in a table: no locale, no heap.
    const char* reason = ::strerrordesc_np(error);
    const char* parts[] = {"iicadjust: ",
                           path,
                           ": ",
                           what,
                           " could not be written in full: ",
                           reason ? reason : "write error",
                           "; "};
    for (const char* p : parts) write_all(STDERR_FILENO, p, std::strlen(p));
    char digits[24];
    char* first = decimal(lost, digits + sizeof digits);
    write_all(STDERR_FILENO, first, static_cast<size_t>(digits + sizeof digits - first));
    write_all(STDERR_FILENO, " bytes lost\n", 12);
}

bool tracing() { return trace.fd >= 0; }

void finish_trace_from_signal() {
    if (trace.fd < 0) return;
    const int saved_errno = errno;
    char record[32];
    const size_t n = format_end(record, trace.last_ns + 1);
    if (trace.used + n <= sizeof trace.pending) {
        std::memcpy(trace.pending + trace.used, record, n);
        trace.used = trace.used + n;
    }
    write_pending();
    ::close(trace.fd);
    trace.fd = -1;
    if (trace.first_error != 0)
        tell_loss_from_signal(trace.path.c_str(), "the bus trace", trace.first_error, trace.lost);
    errno = saved_errno;
}

}  // namespace plat
