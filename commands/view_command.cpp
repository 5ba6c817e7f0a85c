// view: the simulated monitor's picture, live, in a second terminal.
#include "commands.h"
#include "verbs.h"
#include "view.h"

Steps declare_view(CLI::App& verb, CommandLine& line) {
    std::string& state = line.text();
    std::string& model = line.text();
    // Set before parsing, so this path stands when --state is not given.
    state = view::default_view_state();
    verb.add_option("--state", state,
                    "the monitor's state file (IICADJUST_SIM_STATE, else iicadjust-sim.state "
                    "in the working folder)");
    verb.add_option("--model", model,
                    "the model file whose VCP codes to follow, read again when it is saved "
                    "(else the model the tool runs, else the demo model's)");
    // Captured by reference because parsing fills both strings only after this function has
    // returned; they are storage of `line`, so the references still hold when the job runs.
    return {.run = [&state, &model](Job&) { return view::run_view({state, model}); }};
}
