// The faults of the simulated monitor and its wires, as IICADJUST_SIM names
// them: one table that the parser reads and the list of accepted faults is
// made from.
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "ddcci.h"
#include "simmonitor.h"

namespace sim {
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

// One fault: a word alone that sets a flag, a word with "=N" (a number up
// to max), or a word with another value that `take` reads.
struct Fault {
    const char* word;
    const char* shown;  // as the list of accepted faults names it
    bool SimFaults::*flag;
    unsigned long max;
    void (*store)(SimFaults& f, unsigned long n);
    bool (*take)(SimFaults& f, const std::string& value);  // false: a value it does not take
    const char* takes;                                     // what the value must be
};

// In the order the list of accepted faults names them.
const Fault FAULTS[] = {
    {"absent", "absent", &SimFaults::absent, 0, nullptr, nullptr, nullptr},
    {"stuck-scl", "stuck-scl", &SimFaults::stuck_scl, 0, nullptr, nullptr, nullptr},
    {"stuck-sda", "stuck-sda", &SimFaults::stuck_sda, 0, nullptr, nullptr, nullptr},
    {"no-pullup", "no-pullup=scl|sda", nullptr, 0, nullptr, take_no_pullup,
     "no-pullup= takes the line without its pull-up: scl or sda"},
    {"short", "short", &SimFaults::shorted, 0, nullptr, nullptr, nullptr},
    {"nack-byte", "nack-byte=K", nullptr, 255,
     [](SimFaults& f, unsigned long n) { f.nack_bytes.push_back(static_cast<int>(n)); }, nullptr,
     "nack-byte=K takes a byte number from 0 to 255"},
    {"stretch", "stretch=N", nullptr, 1000000,
     [](SimFaults& f, unsigned long n) { f.stretch = static_cast<int>(n); }, nullptr,
     "stretch=N takes 0 to 1000000 status reads"},
    {"flip", "flip=ADDR", nullptr, MEMORY_SIZE - 1,
     [](SimFaults& f, unsigned long n) { f.flips.push_back(static_cast<unsigned>(n)); }, nullptr,
     "flip=ADDR takes an address from 0 to 0xFFFF"},
    {"unit", "unit=N", nullptr, SIM_UNIT_MAX,
     [](SimFaults& f, unsigned long n) { f.unit = static_cast<int64_t>(n); }, nullptr,
     "unit=N takes a unit number from 0 to 999999999"},
};

// A value after "=" for the fault: false when it takes no such value.
bool take_value(const Fault& fault, SimFaults& f, const std::string& value) {
    if (fault.take != nullptr) return fault.take(f, value);
    unsigned long n = 0;
    if (!parse_number(value, fault.max, n)) return false;
    fault.store(f, n);
    return true;
}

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
        if (valued && take_value(fault, f, trimmed(item.substr(eq + 1)))) return true;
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

}  // namespace sim
