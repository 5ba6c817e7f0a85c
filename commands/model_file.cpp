// Model files for the commands: which one, reading it as the program loads
// it, and saving it with the program's safe save.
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

std::string system_error(const std::string& name) { return name + ": " + std::strerror(errno); }

}  // namespace

bool model_name(const std::string& given, std::string& name) {
    if (!given.empty()) {
        name = given;
        return true;
    }
    char built[sizeof workname];
    if (!work_model_file(built)) {
        complain("no model file given, and MNT.WRK names none (missing, or a name longer "
                 "than 22 characters)");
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
    record.fill(0);
    const File f(std::fopen(name.c_str(), "rb"), std::fclose);
    if (f == nullptr) {
        if (errno == ENOENT && may_be_new) return true;
        complain(system_error(name));
        return false;
    }
    const size_t got = std::fread(record.data(), 1, SFD_SIZE, f.get());
    uint8_t more;
    const bool longer = got == SFD_SIZE && std::fread(&more, 1, 1, f.get()) == 1;
    if (std::ferror(f.get())) {
        complain(system_error(name));
        return false;
    }
    if (got < SFD_SIZE)
        complain("note: " + name + " holds " + std::to_string(got) + " bytes, not " +
                 std::to_string(SFD_SIZE) + "; the missing ones count as zero");
    if (longer)
        complain("note: " + name + " is longer than " + std::to_string(SFD_SIZE) +
                 " bytes; the rest is not part of the model");
    return true;
}

bool save_model(const std::string& name, const ModelBytes& record) {
    if (replace_file(name.c_str(), record.data(), SFD_SIZE) == 0) return true;
    complain(system_error(name) + "; the file was left as it was");
    return false;
}
