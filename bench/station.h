// The station's defaults for the benchmarks that run the program in
// themselves: a scratch working folder of their own, the records at their
// default file in it (IICADJUST_RECORDS unset) and the simulated monitor's
// state file at its default name in it.  A run on a terminal publishes the
// state with IICADJUST_SIM_STATE unset; a headless one only when the
// setting names a file, so it names the default's.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "processes.h"

namespace bench {

class StationFolder {
public:
    // The settings of the environment the benchmark was started in are
    // left out, the benchmarks' own (IICADJUST_BENCH_...) kept.
    StationFolder() {
        drop_program_settings();
        char tmpl[] = "/tmp/iicstation.XXXXXX";
        dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
        std::error_code ec;
        before_ = std::filesystem::current_path(ec);
        if (!dir_.empty()) std::filesystem::current_path(dir_, ec);
        ::setenv("IICADJUST_SIM_STATE", (dir_ / "iicadjust-sim.state").c_str(), 1);
    }
    ~StationFolder() {
        ::unsetenv("IICADJUST_SIM_STATE");
        std::error_code ec;
        std::filesystem::current_path(before_, ec);
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    StationFolder(const StationFolder&) = delete;
    StationFolder& operator=(const StationFolder&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_, before_;
};

}  // namespace bench
