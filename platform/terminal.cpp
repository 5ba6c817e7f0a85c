// STUB: to be replaced.
#include "platform.h"
namespace plat {
int terminal_probe() { return 3; }
Display* terminal_display() { return nullptr; }
}  // namespace plat
