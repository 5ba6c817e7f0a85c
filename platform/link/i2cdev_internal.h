// The message-level link through a Linux I2C adapter (i2cdev.cpp), as the
// port dispatch opens and closes it.  Not for program modules: they see it
// through msglink.h.
#pragma once
#include <string>
#include <vector>

namespace plat {

// The names in a folder (sysfs, /dev), sorted; none when it cannot be read.
std::vector<std::string> folder_names(const std::string& dir);

// True for the settings that name an I2C adapter: "/dev/i2c-N", "i2c:NAME",
// "drm:CONNECTOR" or a sysfs path ("/sys/...").
bool is_i2c_setting(const std::string& setting);

// The device node of the adapter whose sysfs name (under
// /sys/bus/i2c/devices/i2c-*/name) is name, or starts with it when exactly
// one does.  Empty, with the reason in error, when none or several match;
// several are listed with their nodes and selectors.  root is prefixed to
// the sysfs paths, for a listing over a fake tree.
std::string i2c_find_adapter(const std::string& name, std::string& error,
                             const std::string& root = "");

// The device node that any adapter setting names: i2c:NAME as above,
// drm:CONNECTOR by the connector's ddc link, a sysfs path by the adapter's
// folder or the one device holding it, /dev/i2c-N itself.  Empty, with the
// reason in error, when there is none.
std::string i2c_node_for(const std::string& setting, std::string& error,
                         const std::string& root = "");

// For the adapter i2c-N: the DRM connector whose DDC lines it carries
// (card0-VGA-1), empty for none; its sysfs device path (the USB interface
// or other device holding it when that holds no other adapter, else its own
// folder), empty when unknown; and the selector that names it across
// boots, drm:CONNECTOR or the device path.
std::string i2c_connector(const std::string& bus, const std::string& root = "");
std::string i2c_device_path(const std::string& bus, const std::string& root = "");
std::string i2c_selector(const std::string& bus, const std::string& root = "");

// What the adapter at node says it can do (I2C_FUNCS), asked without
// taking it; 0 when it cannot be asked.
unsigned long i2c_node_functions(const std::string& node);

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
// The node of the open adapter (/dev/i2c-N), empty when none is open.
std::string i2c_link_node();

// One text line per transfer into path, from now on until the link closes.
bool i2c_trace_open(const std::string& path, std::string& error);

}  // namespace plat
