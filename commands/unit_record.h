// The unit a job's record names, so that the records join every job to its
// unit: given with --unit (a serial, or the unit whole as DTR1795/12), or
// read back from the EDID block in the monitor's memory (the 16 bytes that
// hold the manufacturer, the product and the serial).
#pragma once
#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

#include "verbs.h"

// What --unit gave.
struct UnitGiven {
    std::string text;          // as given; "" when not given
    std::string manufacturer;  // "" when a serial alone was given
    int product = -1;
    uint32_t serial = 0;
    bool given() const { return !text.empty(); }
};

// Adds --unit to a verb; `reads_back` says what the verb does without it.
void add_unit_option(CLI::App& verb, UnitGiven& unit, bool reads_back);

// --unit read: STATUS_DONE, or the report ended with "bad input".
int check_unit(Report& report, UnitGiven& unit);

// The record names the unit given.  A serial alone is of the model's
// manufacturer and product: `model` (the verb's model file), else the model
// the work file names, when there is one.  Without `model` the record
// names the work file's model as the job's, given or not.
void name_given_unit(Job& job, const UnitGiven& unit, const ModelBytes* model = nullptr);

// Bus idle.  The unit read back from the monitor's EDID block onto the
// record and into the report ("unit", null when the block names none);
// what was found, in a line for people.
std::string read_unit_back(Job& job);
