// Text in and out of the commands: numbers from the command line, text from
// outside made printable, the one JSON document of a run, and the end of the
// program's output.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// A number from 0 to 255, decimal or 0x hexadecimal.  False when it is not.
bool parse_byte(const std::string& text, uint8_t& value);
// A number from 0 to 0xFF in hexadecimal, with or without 0x.
bool parse_hex_byte(const std::string& text, uint8_t& value);

// "0x%02X".
std::string hex_byte(unsigned value);

// Text from outside (a file name, a port, an adapter's or a monitor's name)
// as it may go to a terminal: bytes that are not UTF-8, and control
// characters but the line end, as \xNN.
std::string printable(const std::string& text);

// The one JSON document of a run: printed whole on standard output, bytes
// that are not UTF-8 as U+FFFD.  False, with a message on standard error,
// when standard output did not take it.
bool print_json(const nlohmann::json& document);

// Puts /dev/null where standard input, output or error is closed, so that
// no file the command opens (a trace, a port) takes their place and
// receives what was meant for them; a closed standard output is then told
// by output_complete.
void keep_standard_files_open();

// Ends the program's output: false, with a message on standard error, when
// standard output is closed or did not take everything written to it.
bool output_complete();
