// The link through a real kernel adapter driver: run in the guest against
// the i2c-tiny-usb adapter that the gadget program plays, with the
// program's own code from the settings on.  Prints one "ok" or "not ok"
// line per check and a closing count, read by the host from the console.
//
//   linktest [TRACE_FILE]
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "adjust.h"
#include "cli.h"
#include "dataout.h"
#include "ddcout.h"
#include "globals.h"
#include "i2cdev_internal.h"
#include "msglink.h"
#include "testhooks.h"

namespace {

constexpr char ADAPTER[] = "i2c-tiny-usb";

int passed = 0;
int failed = 0;

void check(bool good, const std::string& what, const std::string& detail = "") {
    ++(good ? passed : failed);
    std::printf("%s - %s%s%s\n", good ? "ok" : "not ok", what.c_str(),
                good || detail.empty() ? "" : ": ", good ? "" : detail.c_str());
    std::fflush(stdout);
}

void name_lookup() {
    std::string error;
    const std::string node = plat::i2c_find_adapter(ADAPTER, error);
    struct stat st {};
    check(!node.empty() && ::stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode),
          std::string("the adapter named ") + ADAPTER + " is found in sysfs: " + node, error);
}

bool open_link(const std::string& trace) {
    plat::PortSettings s;
    s.port = std::string("i2c:") + ADAPTER;
    s.trace = trace;
    plat::configure_port(s);
    SetSegment();
    port_chk();
    check(wport == 0x378 && msg_link() == 1,
          "IICADJUST_PORT=i2c:" + std::string(ADAPTER) + " opens as a message link",
          "wport " + std::to_string(wport));
    return msg_link() == 1;
}

void vcp_set() {
    const int result = set_vcp(0x10, 0x32);
    check(result == 1 && msg_last_error() == 0, "a VCP set is taken",
          "result " + std::to_string(result) + ", " + std::strerror(msg_last_error()));
}

// The driver reports an address nobody acknowledges as ENXIO.
void silent_address() {
    const uint8_t bytes[] = {0x50, 0x81, 0x01, 0x2E};
    const int error = msg_write(0x70, bytes, sizeof bytes);
    check(error == ENXIO, "a silent address fails with ENXIO",
          error == 0 ? "taken" : std::strerror(error));
}

void edid_download() {
    for (int k = 0; k < 128; ++k) FDATA.DDC_Data.DATA[k] = static_cast<uint8_t>(k * 37 + 11);
    // With no key queued the download stops at its closing key wait, where
    // the result is on the screen.
    const int64_t start = plat::now_ns();
    try {
        st7_edid();
    } catch (const plat::KeysExhausted&) {}
    const double ms = static_cast<double>(plat::now_ns() - start) / 1e6;
    const std::string result = plat::text_at(61, 19, 16);
    check(result == "EDID Write OK !!", "the EDID download reads back clean", "\"" + result + "\"");
    // Paused 450 ms in all: nine pauses of 50 ms.
    check(ms >= 450.0,
          "the EDID download took " + std::to_string(static_cast<int>(ms)) + " ms, pauses kept");
}

// From now on the gadget's adapter refuses reads longer than limit bytes
// (0: none), as adapters with a small buffer do.
void refuse_reads_over(unsigned limit) {
    if (limit == 0) std::remove("/tmp/read-limit");
    else std::ofstream("/tmp/read-limit") << limit << "\n";
}

// The EDID download screen up to its key wait; the result text.
std::string edid_screen() {
    try {
        st7_edid();
    } catch (const plat::KeysExhausted&) {}
    return plat::text_at(61, 19, 16);
}

// `iicadjust ARGS` as the station runs it, in this process: its one JSON
// document, taken from standard output.
nlohmann::json command(std::vector<std::string> args) {
    const char* out_path = "/tmp/command.json";
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::close(out);
    std::vector<char*> argv{const_cast<char*>("iicadjust")};
    for (std::string& a : args) argv.push_back(a.data());
    run_command(static_cast<int>(argv.size()), argv.data());
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::ifstream in(out_path);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    std::printf("command: %s", text.c_str());
    return nlohmann::json::parse(text, nullptr, false);
}

// i2c-tiny-usb reports a read longer than the adapter takes as ENXIO, the
// errno of a silent address: the block then comes in pieces of 16.  Where
// the pieces are refused too there are no bytes to compare, and neither
// the screen nor the command counts any.
void refused_long_reads() {
    refuse_reads_over(26);
    const std::string pieces = edid_screen();
    check(pieces == "EDID Write OK !!",
          "a 128-byte read refused with ENXIO is made in pieces of 16", "\"" + pieces + "\"");
    refuse_reads_over(8);
    const std::string refused = edid_screen();
    check(refused.rfind("Read Error !!", 0) == 0,
          "pieces refused too: the screen shows Read Error !!", "\"" + refused + "\"");

    plat::close_port();
    {
        std::ofstream model("/tmp/KT.SFD", std::ios::binary);
        model.write(reinterpret_cast<const char*>(&FDATA), SFD_SIZE);
    }
    const std::string port = std::string("i2c:") + ADAPTER;
    refuse_reads_over(26);
    const nlohmann::json ok =
        command({"download", "edid", "/tmp/KT.SFD", "--port", port, "--json"});
    check(ok.value("result", "") == "ok" && ok.value("status", -1) == 0,
          "download edid reads back in pieces: ok", ok.dump());
    refuse_reads_over(8);
    const nlohmann::json failed =
        command({"download", "edid", "/tmp/KT.SFD", "--port", port, "--json"});
    check(
        failed.value("result", "") == "read-back failed" && failed.value("errno", "") == "ENXIO" &&
            failed.value("status", -1) == 1 && !failed.contains("differing"),
        "download edid with the pieces refused: read-back failed, ENXIO, status 1", failed.dump());
    refuse_reads_over(0);
}

void trace_lines(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    bool vcp = false;
    while (std::getline(in, line)) {
        std::printf("trace: %s\n", line.c_str());
        if (line.find(" 0x37 write 7: 50 84 03 10 00 32 9B ok") != std::string::npos) vcp = true;
    }
    check(vcp, "the trace shows the VCP set as one transfer");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string trace = argc > 1 ? argv[1] : "/tmp/transfers.txt";
    plat::reset_for_tests();  // headless: the screen is only memory
    plat::use_virtual_clock(false);
    reset_globals();
    name_lookup();
    if (open_link(trace)) {
        vcp_set();
        silent_address();
        edid_download();
        plat::close_port();
        trace_lines(trace);
        open_link("");
        refused_long_reads();
    }
    std::printf("linktest: %d passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}
