// view: the simulated monitor's picture, live, in a second terminal.
#include "commands.h"
#include "view.h"

void add_view_verbs(CLI::App& app, CommandLine& line) {
    CLI::App* view = app.add_subcommand(
        "view", "draw the simulated monitor's picture live, next to the tool run with "
                "IICADJUST_PORT=sim (Ctrl-C ends it)");
    std::string& state = line.text();
    std::string& model = line.text();
    state = view::default_view_state();
    view->add_option("--state", state,
                     "the monitor's state file (IICADJUST_SIM_STATE, else iicadjust-sim.state "
                     "in the working folder)");
    view->add_option("--model", model,
                     "the model file whose VCP codes to follow, read again when it is saved "
                     "(else the model the tool runs, else the demo model's)");
    view->callback([&line, &state, &model] { line.status = view::run_view({state, model}); });
}
