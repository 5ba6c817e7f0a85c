// edid export and edid import: the model's EDID block to and from the .bin
// files that EDID tools read and write.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "commands.h"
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
    if (replace_file(out.c_str(), block, EDID_SIZE) != 0) {
        complain(out + ": could not be written");
        return STATUS_FAILED;
    }
    std::cout << "wrote " << out << " (" << EDID_SIZE << " bytes, the EDID block of " << name
              << ")\n";
    return STATUS_DONE;
}

// Takes the base block of a .bin into the model, with its checksum set as
// the EDID editor sets it.  The model holds no extension block, so a count
// of extensions the monitor would not have is cleared first.
int edid_import(const std::string& in, const std::string& given) {
    std::string bin, name;
    ModelBytes record;
    if (!read_file(in, bin, READ_LIMIT)) return STATUS_FAILED;
    if (bin.size() != BIN_BASE && bin.size() != BIN_EXTENDED) {
        complain(in + ": holds " + std::to_string(bin.size()) + " bytes; an EDID file holds " +
                 std::to_string(BIN_BASE) + ", or " + std::to_string(BIN_EXTENDED) +
                 " with one extension block");
        return STATUS_FAILED;
    }
    if (!model_name(given, name) || !load_model(name, record, true)) return STATUS_FAILED;
    uint8_t* block = record.data() + EDID_AT;
    std::copy_n(bin.begin(), EDID_SIZE, block);
    if (bin.size() == BIN_EXTENDED && block[EXTENSION_COUNT] != 0) {
        block[EXTENSION_COUNT] = 0;
        complain("note: the extension block of " + in + " is left out, and the base block "
                 "says so (byte 126 set to 0)");
    }
    const uint8_t given_sum = block[EDID_SIZE - 1];
    block[EDID_SIZE - 1] = edid_checksum(block);
    if (given_sum != block[EDID_SIZE - 1] && bin.size() == BIN_BASE)
        complain("note: the checksum byte was wrong and has been corrected");
    if (!save_model(name, record)) return STATUS_FAILED;
    char sum[8];
    std::snprintf(sum, sizeof sum, "0x%02X", block[EDID_SIZE - 1]);
    std::cout << "wrote " << name << " (the EDID block of " << in << ", checksum " << sum << ")\n";
    return STATUS_DONE;
}

}  // namespace

void add_edid_verbs(CLI::App& app, CommandLine& line) {
    CLI::App* edid = app.add_subcommand("edid", "the model's EDID block as a .bin file");
    edid->require_subcommand(1);

    CLI::App* out = edid->add_subcommand(
        "export", "write the 128-byte block as stored: export [FILE.SFD] OUT.bin");
    std::string& out_model = line.text();
    std::string& out_bin = line.text();
    out->add_option("FILE.SFD", out_model, "the model file (default: the one MNT.WRK names)");
    out->add_option("OUT.bin", out_bin, "the file to write (- for standard output)");
    out->callback([&line, &out_model, &out_bin] {
        shift_if_alone(out_model, out_bin);
        if (out_bin.empty()) throw CLI::RequiredError("OUT.bin");
        line.status = edid_export(out_model, out_bin);
    });

    CLI::App* in = edid->add_subcommand(
        "import", "take a 128- or 256-byte .bin into the model: import IN.bin [FILE.SFD]");
    std::string& in_bin = line.text();
    std::string& in_model = line.text();
    in->add_option("IN.bin", in_bin, "the EDID file (- for standard input)")->required();
    in->add_option("FILE.SFD", in_model, "the model file (default: the one MNT.WRK names)");
    in->callback([&line, &in_bin, &in_model] { line.status = edid_import(in_bin, in_model); });
}
