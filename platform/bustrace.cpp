// The bus trace: every change of SCL and SDA as a Value Change Dump with a
// 1 ns timescale, for PulseView and sigrok-cli's I2C decoder.  The decoder
// needs an order between changes, so no two share a timestamp.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "port_internal.h"

namespace plat {
namespace {

struct Trace {
    std::FILE* file = nullptr;
    int64_t last_ns = 0;
    bool scl = true;
    bool sda = true;
};

Trace trace;

constexpr char SCL_ID = '!';
constexpr char SDA_ID = '"';

void put_value(char id, bool level) {
    std::fprintf(trace.file, "%c%c\n", level ? '1' : '0', id);
}

}  // namespace

bool trace_open(const std::string& path, bool scl, bool sda, std::string& error) {
    if (trace.file != nullptr) trace_close(trace.last_ns);
    trace.file = std::fopen(path.c_str(), "w");
    if (trace.file == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    std::fprintf(trace.file,
                 "$version iicadjust bus trace $end\n"
                 "$timescale 1 ns $end\n"
                 "$scope module bus $end\n"
                 "$var wire 1 %c scl $end\n"
                 "$var wire 1 %c sda $end\n"
                 "$upscope $end\n"
                 "$enddefinitions $end\n"
                 "#0\n$dumpvars\n",
                 SCL_ID, SDA_ID);
    put_value(SCL_ID, scl);
    put_value(SDA_ID, sda);
    std::fputs("$end\n", trace.file);
    trace.last_ns = 0;
    trace.scl = scl;
    trace.sda = sda;
    return true;
}

// Changes land at least one tick after the previous one, and never at
// time 0, where the idle levels are.
void trace_lines(int64_t t_ns, bool scl, bool sda) {
    if (trace.file == nullptr || (scl == trace.scl && sda == trace.sda)) return;
    if (t_ns <= trace.last_ns) t_ns = trace.last_ns + 1;
    std::fprintf(trace.file, "#%lld\n", static_cast<long long>(t_ns));
    if (scl != trace.scl) put_value(SCL_ID, scl);
    if (sda != trace.sda) put_value(SDA_ID, sda);
    trace.last_ns = t_ns;
    trace.scl = scl;
    trace.sda = sda;
}

void trace_close(int64_t t_ns) {
    if (trace.file == nullptr) return;
    if (t_ns <= trace.last_ns) t_ns = trace.last_ns + 1;
    std::fprintf(trace.file, "#%lld\n", static_cast<long long>(t_ns));
    std::fclose(trace.file);
    trace.file = nullptr;
}

bool tracing() { return trace.file != nullptr; }

}  // namespace plat
