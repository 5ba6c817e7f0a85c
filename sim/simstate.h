// The simulated monitor's state as it shows it to the outside: its control
// table, whether it is powered and answering, the last command it took, and
// the tool's working folder (where the view finds the model the tool runs);
// and what makes it one monitor across runs: its memory, the unit on the
// bench and how many readings its colorimeter took.  The process that has
// the monitor open replaces one small text file on every change (a new file
// renamed over the old one, so a reader only ever sees a whole state); the
// next process that opens the monitor takes it up from there; views read it
// whole and watch its folder (view/file_watch.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr char SIM_STATE_DEFAULT[] = "iicadjust-sim.state";
constexpr char SIM_STATE_OFF[] = "none";  // IICADJUST_SIM_STATE=none: nothing is published

struct SimState {
    int64_t pid = 0;         // the tool that runs the simulated monitor
    bool powered = false;    // the tool has the monitor open
    bool answering = false;  // it takes part on the bus (no absent or stuck-scl fault)
    uint64_t serial = 0;     // counts the changes since the monitor was opened
    std::string last;        // the last command, as its log line ("set 0x22 0x96")
    int factory = -1;        // the last fixed command code taken, -1 for none
    int controls[256];       // value per VCP code, -1 when never set
    std::string folder;      // the tool's working folder, absolute; empty when not known
    int64_t unit = 0;        // the unit on the bench
    uint64_t readings = 0;   // readings its colorimeter took
    // Its 64 KiB memory, or empty when the state does not hold it (all of it
    // then reads memory_fill).  The text holds the fill byte and the 16-byte
    // pages that differ from it.
    std::vector<uint8_t> memory;
    uint8_t memory_fill = 0xFF;

    SimState();
};

// The file named by IICADJUST_SIM_STATE, else SIM_STATE_DEFAULT in the
// working folder; empty when it is SIM_STATE_OFF.
std::string sim_state_path();

// Whether the state can be published at path: it is replaced by a rename,
// so it must be a regular file there (not a link, a device, a FIFO or a
// folder) or nothing yet.  False with the reason in error.  An empty path
// (publishing off) is fine.
bool check_sim_state_file(const std::string& path, std::string& error);

// The text of a state; parse_sim_state takes back exactly that and refuses
// anything that is not a whole state.  The folder is left out when it is
// empty, or not an absolute path that fits on one line; a state without
// it (also one written before the folder was published) reads with it empty.
std::string format_sim_state(const SimState& state);
bool parse_sim_state(const std::string& text, SimState& state);

// Replaces the file at path with the state: written to a new file in the
// same folder, then renamed over it; only ever a regular file, never through
// a link.  False with the reason in error.
bool write_sim_state(const std::string& path, const SimState& state, std::string& error);

// Reads the state at path without waiting on it (a FIFO or a device is
// unreadable at once) and no more than a state can be long (its memory
// written out in full, a few hundred kilobytes).
enum class StateRead { ok, absent, unreadable };
StateRead read_sim_state(const std::string& path, SimState& state);

// What the view prints under the picture for a fixed command code, or
// nullptr when the code is not one of them.
const char* factory_command_text(int code);

// The fixed code to show after the monitor took `code`, `shown` being the
// one shown before: a fixed code shows itself; after any other code a state
// (auto adjustment running, factory mode on) stays shown and an event
// (settings saved, ...) goes, since it no longer describes the monitor.
int factory_shown_after(int shown, int code);

}  // namespace sim
