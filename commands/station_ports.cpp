// ports [--probe] [--port PORT]: the parallel ports and I2C adapters of this
// machine (or the one port named), who may open them, and with --probe which
// one the monitor is on.
#include "dataout.h"
#include "ddcout.h"
#include "msglink.h"
#include "station.h"
#include "station_probe.h"
#include "verbs.h"

namespace {

// The probe of one port: opened on its own, the monitor's address and the
// EDID asked for, closed again.  On a bit-level link the bus must be idle
// before and after: a data line held low reads as every acknowledge.  A setting
// that keeps the port from opening at all (a trace naming the model) is
// the command's to refuse: `refused` receives it.
nlohmann::json probe(const plat::PortEntry& e, std::string& line, std::string& refused) {
    plat::StationPort opened;
    nlohmann::json found = nlohmann::json::object();
    const plat::StationOpen result = plat::open_station_port(e.node, opened);
    if (result != plat::StationOpen::Opened) {
        if (result == plat::StationOpen::BadSetting) refused = opened.error;
        found["error"] = opened.error;
        line = "not opened: " + opened.error;
        return found;
    }
    port_locate();  // the bus code drives the port it finds there
    const auto not_idle = [&](int held, const char* what) {
        plat::close_station_port();
        found["monitor"] = false;
        found["edid"] = nullptr;
        found["bus"] = held_lines(held);
        line = held_lines(held) + what;
        return found;
    };
    bool cleared = false;
    if (const int held = bus_idle_after_clear(cleared); held != 0)
        return not_idle(held, ": the bus is not idle, nothing was asked");
    const bool monitor = monitor_answers();
    const EdidFound edid = read_edid_at_0x50();
    if (const int held = msg_link() != 0 ? 0 : IIC_BUS_IDLE(); held != 0)
        return not_idle(held, " after the probe: what it read cannot be trusted");
    plat::close_station_port();
    found["monitor"] = monitor;
    line = monitor ? "0x6E acknowledged" : "nothing at 0x6E";
    if (edid.answered) {
        found["edid"] = {
            {"manufacturer", edid.maker}, {"product", edid.product}, {"name", edid.name}};
        char code[8];
        std::snprintf(code, sizeof code, "%04X", edid.product);
        line += "; EDID at 0x50: " + edid.maker + code +
                (edid.name.empty() ? "" : " \"" + edid.name + "\"");
    } else {
        found["edid"] = nullptr;
        line += "; no EDID at 0x50";
    }
    return found;
}

const char* kind_name(plat::PortKind kind) {
    switch (kind) {
    case plat::PortKind::Parallel: return "parport";
    case plat::PortKind::Adapter: return "i2c";
    case plat::PortKind::Simulated: return "sim";
    case plat::PortKind::None: return "none";
    }
    return "";
}

std::string describe(const plat::PortEntry& e) {
    switch (e.kind) {
    case plat::PortKind::None: return e.node + "  no port: the monitor is not reached";
    case plat::PortKind::Simulated: return e.node + "  simulated monitor: may be opened";
    default: break;
    }
    std::string text =
        e.node + (e.kind == plat::PortKind::Adapter ? "  I2C adapter" : "  parallel port");
    if (!e.name.empty()) text += " \"" + e.name + "\"";
    if (!e.connector.empty()) text += ", connector " + e.connector;
    if (!e.device.empty()) text += ", device " + e.device;
    if (!e.may_open) return text + ": cannot be opened: " + e.problem;
    return text + (e.unusable.empty() ? ": may be opened" : ": " + e.unusable);
}

// The ports to list: all the machine has, or the one --port names.  False
// with the report ended when that setting is refused.
bool ports_to_list(Report& report, const std::string& port, const std::string& root,
                   std::vector<plat::PortEntry>& ports, int& status) {
    if (port.empty()) {
        ports = plat::list_ports(root);
        return true;
    }
    report["port"] = port;
    plat::PortEntry one;
    std::string error;
    if (!plat::find_port(root, port, one, error)) {
        // The settings' messages already name themselves.
        status = report.end("bad setting", STATUS_USAGE,
                            error.rfind("iicadjust: ", 0) == 0 ? error.substr(11) : error);
        return false;
    }
    if (one.kind == plat::PortKind::Adapter && one.node.rfind("/dev/", 0) == 0)
        report["node"] = one.node;
    ports.push_back(one);
    return true;
}

// A port as the JSON list holds it.
nlohmann::json port_json(const plat::PortEntry& e) {
    nlohmann::json j = {{"node", e.node},
                        {"kind", kind_name(e.kind)},
                        {"name", e.name},
                        {"connector", e.connector},
                        {"may_open", e.may_open}};
    if (!e.connector.empty()) j["selector"] = "drm:" + e.connector;
    if (!e.device.empty()) j["selector"] = j["device"] = e.device;
    if (!e.may_open) j["problem"] = e.problem;
    if (!e.unusable.empty()) j["problem"] = e.unusable;
    j["usable"] = e.may_open && e.unusable.empty();
    return j;
}

int run_ports(Job& job, bool probing, const std::string& root) {
    Report& report = job.report;
    std::vector<plat::PortEntry> ports;
    if (int status = 0; !ports_to_list(report, job.args.port, root, ports, status)) return status;
    if (probing) Session::claim_program_files();
    nlohmann::json list = nlohmann::json::array();
    bool any_monitor = false;
    for (const plat::PortEntry& e : ports) {
        nlohmann::json j = port_json(e);
        report.say(describe(e));
        if (probing && e.may_open && e.unusable.empty() && !Session::interrupted()) {
            std::string line, refused;
            j["probe"] = probe(e, line, refused);
            if (!refused.empty()) return report.end("bad setting", STATUS_USAGE, refused);
            any_monitor = any_monitor || j["probe"].value("monitor", false);
            report.say("    " + line);
        }
        list.push_back(j);
    }
    report["ports"] = list;
    if (ports.empty())
        report.say("no parallel ports or I2C adapters (is i2c-dev loaded? modprobe i2c-dev)");
    // The simulated monitor is always there, for training; it stays out of
    // the JSON list, so that a script taking the first port never works
    // against it.
    if (job.args.port.empty())
        report.say("sim  simulated monitor, for training: always there (--port sim)");
    if (probing) report["monitor_found"] = any_monitor;
    return report.end("listed", STATUS_DONE);
}

}  // namespace

Steps declare_ports(CLI::App& verb, CommandLine& line) {
    bool& probing = line.flag();
    std::string& root = line.text();
    verb.add_flag("--probe", probing,
                  "open each port and ask who answers: the monitor at 0x6E, an EDID at 0x50");
    // A folder standing for / (its dev and sys), for trying the listing out.
    verb.add_option("--root", root, "")->group("");
    return {.run = [&probing, &root](Job& job) { return run_ports(job, probing, root); }};
}
