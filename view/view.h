// `iicadjust view`: the simulated monitor's picture, live, in a second
// terminal.  What the view command starts; the pieces apart from the
// terminal are in picture.h.
#pragma once
#include <string>

namespace view {

// What the view watches: the state file (by default IICADJUST_SIM_STATE, else
// iicadjust-sim.state in the working folder) and the model whose VCP codes it
// follows (empty: the model the tool runs, else the demo model's).
struct ViewOptions {
    std::string state;
    std::string model;
};
std::string default_view_state();
// Runs the view until a signal ends it; the exit status.
int run_view(const ViewOptions& options);

}  // namespace view
