// STUB: to be replaced.
#include <cstdlib>
#include "dos.h"
#include "platform.h"
namespace plat {
// A platform layer that does nothing: display calls are ignored, the program counts as headless,
// and exiting throws ProgramExit.
void reset_for_tests() {}
bool headless() { return true; }
void set_video_mode(int) {}
void refresh_display() {}
void refresh_display_if_due() {}
void defer_stderr(const std::string&) {}
}  // namespace plat
void dos_exit(int status) { throw plat::ProgramExit{status}; }
