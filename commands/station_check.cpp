// check: the self-test of the configured link, one line per step, with the
// likely cause of a failure in words.
#include <linux/i2c.h>

#include "ddcout.h"
#include "station.h"
#include "station_command.h"
#include "station_probe.h"

namespace {

void tell(StationReport& report, nlohmann::json& steps, const plat::LineStep& step) {
    steps.push_back({{"step", step.what}, {"passed", step.passed}, {"cause", step.cause}});
    report.say(std::string(step.passed ? "pass  " : "FAIL  ") + step.what);
    if (!step.passed) report.say("      " + step.cause);
}

// On an I2C adapter the kernel drives the lines; what it can carry is what
// there is to test.
plat::LineStep adapter_functions() {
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
plat::LineStep clock_step(long held) {
    const std::string what = "monitor releases the clock within the " + std::to_string(LINE_POLLS) +
                             " port reads the master waits";
    if (held < LINE_POLLS) return {what, true, ""};
    const std::string reads = held >= CLOCK_MEASURE_READS ? "more than " + std::to_string(held) : std::to_string(held);
    return {what, false,
            "the monitor holds SCL low for " + reads + " port reads after an acknowledge; the master gives up "
            "after " + std::to_string(LINE_POLLS) + ", so every transfer fails: a monitor that is busy or hangs "
            "(switch it off and on)"};
}

plat::LineStep monitor_step(bool acked) {
    return {"monitor acknowledges its address 0x6E", acked,
            acked ? "" : "nothing acknowledges 0x6E: the monitor is off or not on this port, "
                         "the cable is not plugged in, or its DDC lines are not wired through"};
}

int check_command(const StationArgs& args) {
    StationReport report(args, "check");
    nlohmann::json steps = nlohmann::json::array();
    if (const int status = report.open_port(); status != STATUS_DONE) return status;
    std::vector<plat::LineStep> line_steps;
    if (plat::station_on_adapter())
        line_steps.push_back(adapter_functions());
    else
        line_steps = plat::line_self_test();
    bool passed = true;
    for (const plat::LineStep& s : line_steps) {
        tell(report, steps, s);
        passed = passed && s.passed;
    }
    // On a parallel port the monitor's address is asked once and the clock
    // measured right after its acknowledge; on an adapter the kernel's
    // driver waits on the clock itself.
    const bool bit_level = !plat::station_on_adapter();
    long held = -1;
    if (passed) {
        if (bit_level) held = clock_held_after_acknowledge(CLOCK_MEASURE_READS);
        const plat::LineStep m = monitor_step(bit_level ? held >= 0 : monitor_answers());
        tell(report, steps, m);
        passed = m.passed;
    }
    if (passed && bit_level) {
        report["clock_held_reads"] = held;
        const plat::LineStep c = clock_step(held);
        tell(report, steps, c);
        passed = c.passed;
    }
    report["steps"] = steps;
    report.note_transfer_error();
    report["result"] = passed ? "passed" : "failed";
    return report.finish(passed ? STATUS_DONE : STATUS_FAILED);
}

}  // namespace

void add_check_verbs(CLI::App& app, CommandLine& line) {
    CLI::App* check = app.add_subcommand(
        "check", "test the link step by step: the adapter, both lines, the pull-ups, the monitor");
    const StationArgs args = add_station_options(check, line);
    check->callback([&line, args] { line.status = check_command(args); });
}
