// The faults of the simulated monitor and its wires, as IICADJUST_SIM names
// them: one table that the parser reads and the list of accepted faults is
// made from.
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "ddcci.h"
#include "simmonitor.h"

namespace plat {
namespace {

// A number as C writes it (decimal, 0x hexadecimal, 0 octal), no sign, at
// most max.
bool parse_number(const std::string& text, unsigned long max, unsigned long& value) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text.c_str(), &end, 0);
    return *end == '\0' && errno == 0 && value <= max;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool take_no_pullup(SimFaults& f, const std::string& value) {
    const std::string line = lower(value);
    if (line != "scl" && line != "sda") return false;
    (line == "scl" ? f.no_pullup_scl : f.no_pullup_sda) = true;
    return true;
}

bool take_nack_byte(SimFaults& f, const std::string& value) {
    unsigned long n = 0;
    if (!parse_number(value, 255, n)) return false;
    f.nack_bytes.push_back(static_cast<int>(n));
    return true;
}

bool take_stretch(SimFaults& f, const std::string& value) {
    unsigned long n = 0;
    if (!parse_number(value, 1000000, n)) return false;
    f.stretch = static_cast<int>(n);
    return true;
}

bool take_flip(SimFaults& f, const std::string& value) {
    unsigned long n = 0;
    if (!parse_number(value, MEMORY_SIZE - 1, n)) return false;
    f.flips.push_back(static_cast<unsigned>(n));
    return true;
}

// One fault: a word alone that sets a flag, or a word with "=VALUE".
struct Fault {
    const char* word;
    const char* shown;  // as the list of accepted faults names it
    bool SimFaults::*flag;
    bool (*take)(SimFaults& f, const std::string& value);  // false: a value it does not take
    const char* takes;  // what the value must be
};

// In the order the list of accepted faults names them.
const Fault FAULTS[] = {
    {"absent", "absent", &SimFaults::absent, nullptr, nullptr},
    {"stuck-scl", "stuck-scl", &SimFaults::stuck_scl, nullptr, nullptr},
    {"stuck-sda", "stuck-sda", &SimFaults::stuck_sda, nullptr, nullptr},
    {"no-pullup", "no-pullup=scl|sda", nullptr, take_no_pullup,
     "no-pullup= takes the line without its pull-up: scl or sda"},
    {"short", "short", &SimFaults::shorted, nullptr, nullptr},
    {"nack-byte", "nack-byte=K", nullptr, take_nack_byte, "nack-byte=K takes a byte number from 0 to 255"},
    {"stretch", "stretch=N", nullptr, take_stretch, "stretch=N takes 0 to 1000000 status reads"},
    {"flip", "flip=ADDR", nullptr, take_flip, "flip=ADDR takes an address from 0 to 0xFFFF"},
};

// One item of the list, already trimmed; false with a reason when it is not
// a fault we know.
bool take_fault(const std::string& item, SimFaults& f, std::string& reason) {
    const size_t eq = item.find('=');
    const bool valued = eq != std::string::npos;
    const std::string word = lower(trimmed(item.substr(0, eq)));
    for (const Fault& fault : FAULTS) {
        if (word != fault.word) continue;
        if (fault.flag != nullptr) {
            if (valued) break;  // a flag takes no value
            f.*fault.flag = true;
            return true;
        }
        if (valued && fault.take(f, trimmed(item.substr(eq + 1)))) return true;
        reason = fault.takes;
        return false;
    }
    reason = "unknown fault";
    return false;
}

}  // namespace

SimFaults parse_sim_faults(const std::string& text, std::vector<std::string>& errors) {
    SimFaults f;
    size_t from = 0;
    while (from <= text.size()) {
        size_t comma = text.find(',', from);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = trimmed(text.substr(from, comma - from));
        from = comma + 1;
        if (item.empty()) continue;
        std::string reason;
        if (!take_fault(item, f, reason)) errors.push_back("'" + item + "': " + reason);
    }
    return f;
}

std::string sim_faults_accepted() {
    std::string list;
    for (const Fault& fault : FAULTS) list += (list.empty() ? "" : ", ") + std::string(fault.shown);
    return list;
}

}  // namespace plat
