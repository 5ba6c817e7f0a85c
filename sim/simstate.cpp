// The simulated monitor's published state: its text form, the whole-file
// replace and the bounded read.
#include "simstate.h"

#include "files.h"
#include "fixed_codes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

namespace sim {
namespace {

constexpr char HEADER[] = "iicadjust-sim-state 1";
// A state is a few kilobytes, or some 200 with every page of the memory
// differing from its fill; a reader takes no more than this.
constexpr size_t STATE_MAX = 512 * 1024;
constexpr size_t MEMORY_BYTES = 64 * 1024;
constexpr size_t PAGE_BYTES = 16;

// The state is replaced under its own name, which must be a regular file:
// a link there is refused, so that nothing it points to is ever replaced,
// and the file is not flushed to the disk, being written at every command
// and worth nothing after a crash.
constexpr ReplaceOptions STATE_REPLACE{.follow_links = false, .flush = false};

// One "key value" line; false when the key is not the one expected.
bool keyed(std::istringstream& in, const char* key, std::string& value) {
    std::string line;
    if (!std::getline(in, line)) return false;
    const size_t n = std::strlen(key);
    if (line.compare(0, n, key) != 0 || line.size() < n + 1 || line[n] != ' ') return false;
    value = line.substr(n + 1);
    return true;
}

bool to_number(const std::string& text, long long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

bool keyed_number(std::istringstream& in, const char* key, long long lo, long long hi,
                  long long& value) {
    std::string text;
    return keyed(in, key, text) && to_number(text, value) && value >= lo && value <= hi;
}

// A folder the text can carry: absolute, and on one line.
bool folder_fits(const std::string& folder) {
    return !folder.empty() && folder[0] == '/' && folder.find('\n') == std::string::npos;
}

// "memory 0xAAAA" and 32 hex digits: a page of 16 bytes from an address
// that is a multiple of 16.
bool parse_page(const std::string& line, SimState& state) {
    unsigned address = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "memory 0x%4x %n", &address, &used) != 1 || used == 0)
        return false;
    if (address % PAGE_BYTES != 0 || line.size() != static_cast<size_t>(used) + 2 * PAGE_BYTES)
        return false;
    if (state.memory.empty()) state.memory.assign(MEMORY_BYTES, state.memory_fill);
    for (size_t i = 0; i < PAGE_BYTES; ++i) {
        unsigned byte = 0;
        const std::string digits = line.substr(static_cast<size_t>(used) + 2 * i, 2);
        if (digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) return false;
        std::sscanf(digits.c_str(), "%2X", &byte);
        state.memory[address + i] = static_cast<uint8_t>(byte);
    }
    return true;
}

// "control 0xCC VALUE" and "memory" lines up to "end N", N being their
// count.
bool parse_controls(std::istringstream& in, SimState& state) {
    int count = 0;
    std::string line;
    while (std::getline(in, line)) {
        unsigned code = 0;
        int value = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "control 0x%2x %d%n", &code, &value, &used) == 2 &&
            static_cast<size_t>(used) == line.size() && value >= 0 && value <= 0xFFFF) {
            state.controls[code] = value;
            ++count;
            continue;
        }
        if (line.compare(0, 7, "memory ") == 0) {
            if (!parse_page(line, state)) return false;
            ++count;
            continue;
        }
        long long end = -1;
        std::istringstream last(line + "\n");
        return keyed_number(last, "end", 0, 256 + MEMORY_BYTES / PAGE_BYTES, end) && end == count &&
               in.peek() == EOF;
    }
    return false;
}

// The optional "unit", "readings" and "memory-fill" lines, in that order;
// line is left at the first line that is none of them.
bool parse_unit_lines(std::istringstream& in, std::string& line, SimState& s) {
    struct Optional {
        const char* key;
        long long lo, hi;
    };
    const Optional keys[] = {
        {"unit", 0, INT32_MAX}, {"readings", 0, INT64_MAX}, {"memory-fill", 0, 255}};
    for (const Optional& k : keys) {
        const size_t n = std::strlen(k.key);
        if (line.compare(0, n + 1, std::string(k.key) + " ") != 0) continue;
        long long value = 0;
        if (!to_number(line.substr(n + 1), value) || value < k.lo || value > k.hi) return false;
        if (k.key == keys[0].key) s.unit = value;
        if (k.key == keys[1].key) s.readings = static_cast<uint64_t>(value);
        if (k.key == keys[2].key) s.memory_fill = static_cast<uint8_t>(value);
        if (!std::getline(in, line)) return false;
    }
    return true;
}

// The pages of the memory that differ from its fill.
void format_memory(const SimState& s, std::string& text, int& count) {
    if (s.memory.size() != MEMORY_BYTES) return;
    // A page of the fill byte alone is told by two words: the state is
    // written at every command, and most of the 4096 pages are the fill.
    static_assert(PAGE_BYTES == 2 * sizeof(uint64_t));
    uint64_t fill = 0;
    std::memset(&fill, s.memory_fill, sizeof fill);
    char line[64];
    for (size_t page = 0; page < MEMORY_BYTES; page += PAGE_BYTES) {
        const uint8_t* p = s.memory.data() + page;
        uint64_t words[2];
        std::memcpy(words, p, sizeof words);
        if (words[0] == fill && words[1] == fill) continue;
        int used = std::snprintf(line, sizeof line, "memory 0x%04zX ", page);
        for (size_t i = 0; i < PAGE_BYTES; ++i)
            used +=
                std::snprintf(line + used, sizeof line - static_cast<size_t>(used), "%02X", p[i]);
        text += line;
        text += '\n';
        ++count;
    }
}

}  // namespace

SimState::SimState() { std::fill(std::begin(controls), std::end(controls), -1); }

std::string sim_state_path() {
    const char* env = std::getenv("IICADJUST_SIM_STATE");
    if (env != nullptr && std::strcmp(env, SIM_STATE_OFF) == 0) return std::string();
    return env != nullptr && *env != '\0' ? env : SIM_STATE_DEFAULT;
}

bool check_sim_state_file(const std::string& path, std::string& error) {
    if (path.empty() || check_replaceable(path.c_str(), STATE_REPLACE) == 0) return true;
    error = path + ": " + file_error_text(errno) +
            "; the state file is replaced whole and must be a regular file, or none";
    return false;
}

std::string format_sim_state(const SimState& s) {
    std::string text = HEADER;
    char line[64];
    std::snprintf(line, sizeof line, "\npid %" PRId64 "\npowered %d\nanswering %d\n", s.pid,
                  s.powered ? 1 : 0, s.answering ? 1 : 0);
    text += line;
    std::snprintf(line, sizeof line, "serial %" PRIu64 "\nfactory %d\n", s.serial, s.factory);
    text += line;
    std::snprintf(line, sizeof line, "unit %" PRId64 "\nreadings %" PRIu64 "\nmemory-fill 0x%02X\n",
                  s.unit, s.readings, s.memory_fill);
    text += line;
    if (folder_fits(s.folder)) text += "folder " + s.folder + "\n";
    text += "last " + s.last + "\n";
    int count = 0;
    for (int code = 0; code < 256; ++code) {
        if (s.controls[code] < 0) continue;
        std::snprintf(line, sizeof line, "control 0x%02X %d\n", code, s.controls[code]);
        text += line;
        ++count;
    }
    format_memory(s, text, count);
    std::snprintf(line, sizeof line, "end %d\n", count);
    return text + line;
}

bool parse_sim_state(const std::string& text, SimState& out) {
    std::istringstream in(text);
    std::string header;
    SimState s;
    long long pid = 0, powered = 0, answering = 0, serial = 0, factory = 0;
    if (text.empty() || text.back() != '\n') return false;
    if (!std::getline(in, header) || header != HEADER) return false;
    if (!keyed_number(in, "pid", 0, INT32_MAX, pid) ||
        !keyed_number(in, "powered", 0, 1, powered) ||
        !keyed_number(in, "answering", 0, 1, answering) ||
        !keyed_number(in, "serial", 0, INT64_MAX, serial) ||
        !keyed_number(in, "factory", -1, 255, factory))
        return false;
    std::string line;
    if (!std::getline(in, line)) return false;
    if (!parse_unit_lines(in, line, s)) return false;
    if (line.compare(0, 7, "folder ") == 0) {
        s.folder = line.substr(7);
        if (!folder_fits(s.folder) || !std::getline(in, line)) return false;
    }
    if (line.compare(0, 5, "last ") != 0) return false;
    s.last = line.substr(5);
    if (!parse_controls(in, s)) return false;
    s.pid = pid;
    s.powered = powered == 1;
    s.answering = answering == 1;
    s.serial = static_cast<uint64_t>(serial);
    s.factory = static_cast<int>(factory);
    out = s;
    return true;
}

bool write_sim_state(const std::string& path, const SimState& state, std::string& error) {
    const std::string text = format_sim_state(state);
    if (replace_file(path.c_str(), text.data(), static_cast<unsigned>(text.size()),
                     STATE_REPLACE) == 0)
        return true;
    error = path + ": " + file_error_text(errno);
    return false;
}

StateRead read_sim_state(const std::string& path, SimState& state) {
    // One byte more than a state may hold tells an endless file from one.
    // The buffer is left as it comes: a state is a few hundred bytes, and
    // clearing all of it would touch every page at each open and reload.
    const std::unique_ptr<char[]> text = std::make_unique_for_overwrite<char[]>(STATE_MAX + 1);
    const int got = read_regular_file(path.c_str(), text.get(), STATE_MAX + 1);
    if (got < 0) return errno == ENOENT ? StateRead::absent : StateRead::unreadable;
    if (static_cast<size_t>(got) > STATE_MAX) return StateRead::unreadable;
    return parse_sim_state(std::string(text.get(), static_cast<size_t>(got)), state)
               ? StateRead::ok
               : StateRead::unreadable;
}

const char* factory_command_text(int code) {
    const FixedCode* f = fixed_code(code);
    return f != nullptr ? f->done : nullptr;
}

// A state stays shown until another fixed code; an event goes.
int factory_shown_after(int shown, int code) {
    if (fixed_code(code) != nullptr) return code;
    const FixedCode* f = fixed_code(shown);
    return f != nullptr && f->lasts ? shown : -1;
}

}  // namespace sim
