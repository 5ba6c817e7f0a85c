// The message-level link through a Linux I2C adapter (i2cdev.cpp), as the
// port dispatch opens and closes it.  Not for program modules: they see it
// through msglink.h.
#pragma once
#include <string>

namespace plat {

// True for the settings that name an I2C adapter: "/dev/i2c-N" or "i2c:NAME".
bool is_i2c_setting(const std::string& setting);

// The device node of the adapter whose sysfs name (under
// /sys/bus/i2c/devices/i2c-*/name) is name, or starts with it when exactly
// one does.  Empty, with the reason in error, when none or several match.
// root is prefixed to the sysfs path, for a listing over a fake tree.
std::string i2c_find_adapter(const std::string& name, std::string& error,
                             const std::string& root = "");

// Opens the adapter the setting names and checks that it carries plain I2C
// messages.  False, with the reason for the operator in error, when it
// cannot be used; nothing stays open then.  The node is locked while it is
// open, so that a second copy of the program is refused as busy.
bool i2c_link_open(const std::string& setting, std::string& error);
bool i2c_link_open(const std::string& setting, std::string& error, bool& busy);
// What the open adapter says it can do (I2C_FUNCS), 0 when none is open.
unsigned long i2c_link_functions();
void i2c_link_close();
bool i2c_link_is_open();

// One text line per transfer into path, from now on until the link closes.
bool i2c_trace_open(const std::string& path, std::string& error);

}  // namespace plat
