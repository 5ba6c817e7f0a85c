// Tests against the simulated monitor on the parallel port: the port is
// opened on the simulation for a case and closed again after it.
#pragma once
#include <string>

#include "dataout.h"
#include "fixture.h"

class SimMonitorTest : public ProgramTest {
protected:
    void TearDown() override {
        plat::close_port();
        ProgramTest::TearDown();
    }
    // Opens the port on the simulated monitor with the given faults, checks
    // it as the program does, and starts the listener's record afresh.
    void open_monitor(const std::string& faults = "") {
        plat::PortSettings s;
        s.port = "sim";
        s.sim_faults = faults;
        plat::configure_port(s);
        port_chk();
        ASSERT_EQ(wport, 0x378);
        plat::clear_bus_events();
    }
};
