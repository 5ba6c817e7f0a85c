// The six controls of a white alignment as the model file and the screens
// know them: the drive screen's and the bias screen's adjustment items,
// their titles, the colour's stored values and their maxima.
#pragma once
#include <string>

#include "align.h"
#include "sensor.h"

namespace align = colour::align;

// The adjustment item of the first control; the others follow in order.
constexpr int FIRST_ITEM = 13;
constexpr int item_of(int control) { return FIRST_ITEM + control; }
// The control's item title as the screens show it, without its padding.
std::string control_name(int control);

// The colour's (1 or 2) stored values as the drive and bias screens load
// them from the model record, and each control's maximum there.
void stored_values(int colour, int values[align::CONTROLS], int max[align::CONTROLS]);

// The instrument's window of an alignment level (0 high, 1 low).
plat::SensorLevel sensor_level(int level);
