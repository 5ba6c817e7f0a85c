// The model record as text: every one of its 1067 bytes written as TOML that
// reads like the editors' screens, and read back.  Writing and then reading
// gives back the identical bytes for any record.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "edid.h"
#include "globals.h"

// The model file's bytes, in the file's own byte order (little-endian).
using ModelBytes = std::array<uint8_t, SFD_SIZE>;

// Where the EDID block lies in the record.
constexpr size_t EDID_AT = offsetof(SFD, DDC_Data);
constexpr size_t EDID_SIZE = sizeof(DDC::DATA);
static_assert(EDID_SIZE == EDID_BYTES);

// The whole record as TOML.
std::string model_to_text(const ModelBytes& record);

// Reads `text` into `record`.  Keys the text leaves out keep what `record`
// holds on entry, so a short text changes only the fields it names.
// `source` names the text in messages.  Returns true when the text was
// correct; otherwise `record` is as it was and `errors` holds one
// "source:line:column: what was expected, what was found" line per fault.
bool model_from_text(std::string_view text, std::string_view source, ModelBytes& record,
                     std::vector<std::string>& errors);
