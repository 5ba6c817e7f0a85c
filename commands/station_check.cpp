// check: the self-test of the configured link, one line per step, with the
// likely cause of a failure in words.
#include <linux/i2c.h>

#include <memory>
#include <vector>

#include "dataout.h"
#include "ddcout.h"
#include "station.h"
#include "station_probe.h"
#include "unit_record.h"
#include "verbs.h"

namespace {

// One step of the self-test.
struct LineStep {
    std::string what;  // what was tried
    bool passed = false;
    std::string cause;  // the likely cause of a failure, in words
};

// ---------------------------------------------------------------------------
// The line self-test, on the program's own line operations
// ---------------------------------------------------------------------------

struct Lines {
    bool scl, sda;
};

// The lines a bit time after they were driven, the time a real line takes
// to settle.
Lines lines_now() {
    Delay();
    return {getSCL() == 1, getSDA() == 1};
}

// Both lines released; SCL_HI waits for a clock held low, as it always does.
Lines release_both() {
    SDA_HI();
    SCL_HI();
    return lines_now();
}

// One line pulled low and the other released.
Lines pull(bool scl) {
    if (scl) {
        SDA_HI();
        SCL_LO();
    } else {
        SCL_HI();
        SDA_LO();
    }
    return lines_now();
}

// One line pulled and let go again: two steps.  The other line must not
// follow it down, and the line must rise again on its own.
bool pull_and_release(bool is_scl, std::vector<LineStep>& steps) {
    const char* line = is_scl ? "SCL" : "SDA";
    const char* other = is_scl ? "SDA" : "SCL";
    const Lines low = pull(is_scl);
    const bool own_low = !(is_scl ? low.scl : low.sda);
    const bool other_high = is_scl ? low.sda : low.scl;
    LineStep pulled{std::string(line) + " pulled low reads low, " + other + " stays high",
                    own_low && other_high, ""};
    if (!own_low)
        pulled.cause = std::string(line) +
                       " does not go low when pulled: the adapter is not wired "
                       "to this port, or " +
                       line + " is tied high";
    else if (!other_high)
        pulled.cause =
            std::string(other) + " follows " + line + " low: the two lines are shorted together";
    steps.push_back(pulled);
    if (!pulled.passed) return false;
    const Lines released = release_both();
    const bool high = is_scl ? released.scl : released.sda;
    LineStep up{std::string(line) + " released reads high again", high, ""};
    if (!high)
        up.cause =
            std::string(line) + " stays low after release: no pull-up on " + line +
            (is_scl ? ", or the monitor holds the clock" : ", or the monitor holds the data line");
    steps.push_back(up);
    return high;
}

// The self-test of a parallel-port adapter's two lines, as a bit-banging
// driver checks its bus before use: the adapter present, both lines idle
// high, each line pulled low reads low while the other stays high, each
// released line reads high again.  Stops at the first failed step; leaves
// both lines released.
std::vector<LineStep> line_self_test() {
    std::vector<LineStep> steps;
    const bool present = port_locate() == 1;
    steps.push_back(
        {"adapter present (SELECT)", present,
         present ? "" : "SELECT reads high: no adapter on this port, or it is not powered"});
    if (!present) return steps;
    const Lines idle = release_both();
    LineStep both{"both lines idle high", idle.scl && idle.sda, ""};
    if (!idle.scl)
        both.cause =
            "SCL is low while released: the monitor holds the clock, or SCL is shorted to ground";
    else if (!idle.sda)
        both.cause = "SDA is low while released: the monitor holds the data line, or SDA is "
                     "shorted to ground";
    steps.push_back(both);
    if (!both.passed) return steps;
    if (pull_and_release(true, steps)) pull_and_release(false, steps);
    release_both();
    return steps;
}

// ---------------------------------------------------------------------------
// The check
// ---------------------------------------------------------------------------

void tell(Report& report, nlohmann::json& steps, const LineStep& step) {
    steps.push_back({{"step", step.what}, {"passed", step.passed}, {"cause", step.cause}});
    report.say(std::string(step.passed ? "pass  " : "FAIL  ") + step.what);
    if (!step.passed) report.say("      " + step.cause);
}

// On an I2C adapter the kernel drives the lines; what it can carry is what
// there is to test.
LineStep adapter_functions() {
    const unsigned long funcs = plat::station_adapter_functions();
    const bool plain = (funcs & I2C_FUNC_I2C) != 0;
    return {"adapter carries plain I2C messages (I2C_FUNCS)", plain,
            plain ? "" : "the adapter is SMBus-only: it cannot carry the monitor's messages"};
}

// How long the master waits for a slave that holds the clock is counted in
// port reads; the check waits far longer, to tell how long the monitor
// holds it.
constexpr long CLOCK_MEASURE_READS = 100 * LINE_POLLS;

// A monitor may hold the clock low after each acknowledge; one that holds
// it longer than the master waits loses every transfer.  held: the port
// reads the measure found SCL low.
LineStep clock_step(long held) {
    const std::string what = "monitor releases the clock within the " + std::to_string(LINE_POLLS) +
                             " port reads the master waits";
    if (held < LINE_POLLS) return {what, true, ""};
    const std::string reads =
        held >= CLOCK_MEASURE_READS ? "more than " + std::to_string(held) : std::to_string(held);
    return {what, false,
            "the monitor holds SCL low for " + reads +
                " port reads after an acknowledge; the master gives up "
                "after " +
                std::to_string(LINE_POLLS) +
                ", so every transfer fails: a monitor that is busy or hangs "
                "(switch it off and on)"};
}

LineStep monitor_step(bool acked) {
    return {"monitor acknowledges its address 0x6E", acked,
            acked ? ""
                  : "nothing acknowledges 0x6E: the monitor is off or not on this port, "
                    "the cable is not plugged in, or its DDC lines are not wired through"};
}

// The line self-test or the adapter's functions, told step by step; true
// when every step passed.
bool link_steps(Report& report, nlohmann::json& steps) {
    std::vector<LineStep> line_steps;
    if (plat::station_on_adapter()) line_steps.push_back(adapter_functions());
    else line_steps = line_self_test();
    bool passed = true;
    for (const LineStep& s : line_steps) {
        tell(report, steps, s);
        passed = passed && s.passed;
    }
    return passed;
}

// The link tested, then the monitor's address and (on a parallel port) how
// long it holds the clock; the unit read back from the monitor that
// answered, unless --unit named it.
int run_check(Job& job, const UnitGiven& unit) {
    Report& report = job.report;
    nlohmann::json steps = nlohmann::json::array();
    bool passed = link_steps(report, steps);
    // On a parallel port the monitor's address is asked once and the clock
    // measured right after its acknowledge; on an adapter the kernel's
    // driver waits on the clock itself.
    const bool bit_level = !plat::station_on_adapter();
    long held = -1;
    if (passed) {
        if (bit_level) held = clock_held_after_acknowledge(CLOCK_MEASURE_READS);
        const LineStep m = monitor_step(bit_level ? held >= 0 : monitor_answers());
        tell(report, steps, m);
        passed = m.passed;
    }
    if (passed && bit_level) {
        report["clock_held_reads"] = held;
        const LineStep c = clock_step(held);
        tell(report, steps, c);
        passed = c.passed;
    }
    report["steps"] = steps;
    if (passed && !unit.given()) report.say(read_unit_back(job));
    report.note_transfer_error();
    return report.end(passed ? "passed" : "failed", passed ? STATUS_DONE : STATUS_FAILED);
}

}  // namespace

Steps declare_check(CLI::App& verb, CommandLine&) {
    const auto unit = std::make_shared<UnitGiven>();
    add_unit_option(verb, *unit, true);
    return {.check = [unit](Job& job) { return check_unit(job.report, *unit); },
            .prepare =
                [unit](Job& job) {
                    name_given_unit(job, *unit);
                    return STATUS_DONE;
                },
            .run = [unit](Job& job) { return run_check(job, *unit); }};
}
