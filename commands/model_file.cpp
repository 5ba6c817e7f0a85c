// Model files for the commands: which one, reading it as the program loads
// it, and changing it as the full-screen tool does: held for this program
// alone, saved with the program's safe save.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "commands.h"
#include "fileio.h"
#include "files.h"

namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

std::string system_error(const std::string& name) { return name + ": " + file_error_text(errno); }

// Reads the model's bytes as the data file of this run (`held`) or as any
// file; a model is read whole, one byte more telling a longer file.  A FIFO,
// a device or a folder is refused at once, never waited on.
bool read_model(const std::string& name, ModelBytes& record, bool may_be_new, bool held) {
    record.fill(0);
    uint8_t bytes[SFD_SIZE + 1];
    const int got = held ? load_data_file(name.c_str(), bytes, sizeof bytes)
                         : read_regular_file(name.c_str(), bytes, sizeof bytes);
    if (got < 0) {
        if (errno == ENOENT && may_be_new) return true;
        complain(system_error(name));
        return false;
    }
    const size_t size = static_cast<size_t>(got);
    std::memcpy(record.data(), bytes, std::min(size, record.size()));
    if (size < SFD_SIZE)
        complain("note: " + name + " holds " + std::to_string(size) + " bytes, not " +
                 std::to_string(SFD_SIZE) + "; the missing ones count as zero");
    if (size > SFD_SIZE)
        complain("note: " + name + " is longer than " + std::to_string(SFD_SIZE) +
                 " bytes; the rest is not part of the model");
    return true;
}

}  // namespace

bool model_name(const std::string& given, std::string& name) {
    if (!given.empty()) {
        name = given;
        return true;
    }
    char built[sizeof workname];
    char why[128];
    if (!work_model_file(built, why, sizeof why)) {
        complain(std::string("no model file given, and ") + why);
        return false;
    }
    name = built;
    return true;
}

bool read_file(const std::string& name, std::string& bytes, size_t limit) {
    const bool standard_input = name == "-";
    File f(standard_input ? stdin : std::fopen(name.c_str(), "rb"),
           standard_input ? +[](std::FILE*) { return 0; } : std::fclose);
    if (f == nullptr) {
        complain(system_error(name));
        return false;
    }
    bytes.clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        if (bytes.size() + n > limit) {
            complain(name + ": larger than " + std::to_string(limit) + " bytes");
            return false;
        }
        bytes.append(buf, n);
    }
    if (std::ferror(f.get())) {
        complain(system_error(name));
        return false;
    }
    return true;
}

bool load_model(const std::string& name, ModelBytes& record, bool may_be_new) {
    return read_model(name, record, may_be_new, false);
}

int take_model(const std::string& name, ModelBytes& record) {
    if (hold_data_file(name.c_str()) != 0) {
        complain(name + " is in use by another iicadjust; it was left as it was");
        return STATUS_BUSY;
    }
    // From here a signal that ends the command takes its temporary file
    // with it.
    remove_saves_on_ending_signals();
    return read_model(name, record, true, true) ? STATUS_DONE : STATUS_FAILED;
}

bool save_model(const std::string& name, const ModelBytes& record) {
    bool kept_outside = false;
    if (save_data_file(name.c_str(), record.data(), SFD_SIZE, kept_outside) != 0) {
        complain(system_error(name) + "; the file was left as it was");
        return false;
    }
    if (kept_outside)
        complain("note: " + name +
                 " was changed on disk by someone else meanwhile; that "
                 "version is kept as " +
                 name + "~");
    return true;
}

void report_written(const std::string& what) { complain("wrote " + what); }
