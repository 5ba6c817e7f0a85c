// The virtual parallel port as a device simulated on its two lines (the
// simulated monitor) sees it: how the adapter's lines sit in the registers,
// and what the device tells the port: where the lines now are, and what of
// its own output (a log) could not be written.  The port passes the lines
// on to the bus listener and the trace, and the notes to standard error and
// to a command's report.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

// The adapter's lines: data bit 0 pulls SCL low, data bit 1 pulls SDA low;
// status bit 3 reads 1 while SCL is low, status bit 6 while SDA is low.
constexpr uint8_t DATA_SCL = 0x01;
constexpr uint8_t DATA_SDA = 0x02;
constexpr uint8_t STATUS_SCL_LOW = 0x08;
constexpr uint8_t STATUS_SDA_LOW = 0x40;

// The lines as the bus now carries them, after anything moved them.
void port_lines_changed(bool scl, bool sda);

// A trace or log that could not be opened or written in full: the note goes
// to standard error when the program ends, and a command reports it as
// output lost.
void tell_output_lost(const std::string& note);

// The note for a trace or log that lost bytes to write errors: "iicadjust:
// PATH: WHAT could not be written in full: REASON; N bytes lost".
std::string loss_note(const std::string& path, const char* what, int error, uint64_t lost);
// The same note on standard error with async-signal-safe calls alone, for a
// signal handler.
void tell_loss_from_signal(const char* path, const char* what, int error, uint64_t lost);

}  // namespace plat
