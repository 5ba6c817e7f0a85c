// edid export and edid import: the model's EDID block to and from the .bin
// files that EDID tools read and write.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "commands.h"
#include "verbs.h"
#include "files.h"

namespace {

// A .bin holds the base block alone, or the base block and one extension.
constexpr size_t BIN_BASE = EDID_SIZE, BIN_EXTENDED = 2 * EDID_SIZE;
constexpr size_t EXTENSION_COUNT = 126;  // byte of the base block
constexpr size_t READ_LIMIT = 64 * 1024;

// Two file names of which the first may be left out: `edid export OUT.bin`
// means the model MNT.WRK names.
void shift_if_alone(std::string& first, std::string& second) {
    if (second.empty()) std::swap(first, second);
}

// True when `out` is the model being read or another model file: writing
// the block there would destroy a model.  `edid export DEMO.SFD`, with the
// OUT.bin forgotten, would otherwise replace DEMO.SFD by its own EDID.
bool is_a_model(const std::string& out, const std::string& model) {
    std::error_code ec;
    if (std::filesystem::equivalent(out, model, ec)) return true;
    const auto size = std::filesystem::file_size(out, ec);
    return !ec && size == SFD_SIZE;
}

// Writes the block as stored to OUT.bin ("-": standard output).
int edid_export(const std::string& given, const std::string& out) {
    std::string name;
    ModelBytes record;
    if (!model_name(given, name) || !load_model(name, record, false)) return STATUS_FAILED;
    if (out != "-" && is_a_model(out, name)) {
        complain(out + " is a model file and was left as it was; name the .bin to write: "
                       "edid export [FILE.SFD] OUT.bin");
        return STATUS_FAILED;
    }
    const uint8_t* block = record.data() + EDID_AT;
    if (out == "-") {
        std::cout.write(reinterpret_cast<const char*>(block), EDID_SIZE).flush();
        if (std::cout) return STATUS_DONE;
        complain("standard output: the block could not be written whole");
        return STATUS_FAILED;
    }
    remove_saves_on_ending_signals();
    if (replace_file(out.c_str(), block, EDID_SIZE) != 0) {
        const int err = errno;
        std::string why = file_error_text(err);
        if (err == EINVAL) why += "; name a file, or - for standard output";
        complain(out + ": could not be written: " + why);
        return STATUS_FAILED;
    }
    report_written(out + " (" + std::to_string(EDID_SIZE) + " bytes, the EDID block of " + name +
                   ")");
    return STATUS_DONE;
}

bool has_edid_header(const std::string& bin) {
    return std::equal(std::begin(EDID_HEADER), std::end(EDID_HEADER), bin.begin(),
                      [](uint8_t h, char b) { return h == static_cast<uint8_t>(b); });
}

// Takes the base block of a .bin into the model, with its checksum set as
// the EDID editor sets it.  The model holds no extension block, so a count
// of extensions the monitor would not have is cleared first.  A file that
// is no EDID block at all is refused unless `force`.
int edid_import(const std::string& in, const std::string& given, bool force) {
    std::string bin, name;
    ModelBytes record;
    if (!read_file(in, bin, READ_LIMIT)) return STATUS_FAILED;
    if (bin.size() != BIN_BASE && bin.size() != BIN_EXTENDED) {
        complain(in + ": holds " + std::to_string(bin.size()) + " bytes; an EDID file holds " +
                 std::to_string(BIN_BASE) + ", or " + std::to_string(BIN_EXTENDED) +
                 " with one extension block");
        return STATUS_FAILED;
    }
    if (!has_edid_header(bin) && !force) {
        complain(in + ": not an EDID block (it does not start with 00 FF FF FF FF FF FF 00); "
                      "--force takes it all the same");
        return STATUS_FAILED;
    }
    if (!model_name(given, name)) return STATUS_FAILED;
    if (const int taken = take_model(name, record); taken != STATUS_DONE) return taken;
    uint8_t* block = record.data() + EDID_AT;
    std::copy_n(bin.begin(), EDID_SIZE, block);
    const bool sum_was_right = edid_checksum(block) == block[EDID_SIZE - 1];
    if (block[EXTENSION_COUNT] != 0) {
        const std::string count = std::to_string(block[EXTENSION_COUNT]);
        block[EXTENSION_COUNT] = 0;
        complain(bin.size() == BIN_EXTENDED
                     ? "note: the extension block of " + in +
                           " is left out, and the base block says so (byte 126 set to 0)"
                     : "note: " + in + " says " + count +
                           " extension block(s) follow but holds none; byte 126 set to 0");
    }
    block[EDID_SIZE - 1] = edid_checksum(block);
    if (!sum_was_right) complain("note: the checksum byte was wrong and has been corrected");
    if (!save_model(name, record)) return STATUS_FAILED;
    char sum[8];
    std::snprintf(sum, sizeof sum, "0x%02X", block[EDID_SIZE - 1]);
    report_written(name + " (the EDID block of " + in + ", checksum " + sum + ")");
    return STATUS_DONE;
}

}  // namespace

Steps declare_edid_export(CLI::App& verb, CommandLine& line) {
    std::string& model = line.text();
    std::string& bin = line.text();
    verb.add_option("FILE.SFD", model, "the model file (default: the one MNT.WRK names)");
    verb.add_option("OUT.bin", bin, "the file to write (- for standard output)");
    return {.run = [&model, &bin](Job&) {
        shift_if_alone(model, bin);
        if (bin.empty()) throw CLI::RequiredError("OUT.bin");
        return edid_export(model, bin);
    }};
}

Steps declare_edid_import(CLI::App& verb, CommandLine& line) {
    std::string& bin = line.text();
    std::string& model = line.text();
    bool& force = line.flag();
    verb.add_option("IN.bin", bin, "the EDID file (- for standard input)")->required();
    verb.add_option("FILE.SFD", model, "the model file (default: the one MNT.WRK names)");
    verb.add_flag("--force", force, "take a block without the EDID header all the same");
    return {.run = [&bin, &model, &force](Job&) { return edid_import(bin, model, force); }};
}
