// The alignment's controls as the model file and the screens know them.
#include "white_controls.h"

#include "dataout.h"
#include "globals.h"

std::string control_name(int control) {
    std::string title = adjtitle[FIRST_ITEM + control];
    // A title of spaces alone ends up empty: npos erases everything here, and npos + 1 wraps to 0
    // below.
    title.erase(0, title.find_first_not_of(' '));
    title.erase(title.find_last_not_of(' ') + 1);
    return title;
}

void stored_values(int colour, int values[align::CONTROLS], int max[align::CONTROLS]) {
    for (int c = 0; c < align::CONTROLS; ++c) {
        values[c] = colour_item_value(static_cast<int16_t>(item_of(c)), colour);
        // Unlike the value, the maximum is the same for both colours.
        max[c] = FDATA.ADJ_Data[2][item_of(c)];
    }
}

plat::SensorLevel sensor_level(int level) {
    // Every level but 0 counts as low.
    return level == 0 ? plat::SensorLevel::High : plat::SensorLevel::Low;
}
