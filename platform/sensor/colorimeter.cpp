// The DOS-style face of the sensors for the adjustment screens: the
// reading runs beside the program (an instrument's program, or the
// simulated monitor's colorimeter at once) and the screen polls for it when
// its key wait wakes.
#include "colorimeter.h"

#include <cstdio>
#include <cstring>

#include "sensor.h"
#include "testhooks.h"

namespace {

// The colour whose target the reading under way is measured against.
int reading_colour = 1;

// Text into a fixed buffer, cut to fit.
void copy_text(char* to, size_t size, const std::string& text) {
    std::snprintf(to, size, "%s", text.c_str());
}

// The sensor's level for the DOS-style one.
plat::SensorLevel sensor_level(int level) {
    return level == CA_LOW ? plat::SensorLevel::Low : plat::SensorLevel::High;
}

// The sensor as the environment sets it now.
plat::SensorSettings current_settings() {
    plat::SensorSettings s;
    std::string error;
    plat::read_sensor_settings("", s, error);  // refused at start-up when not understood
    return s;
}

}  // namespace

int ca_present(void) { return current_settings().kind != plat::SensorSettings::Kind::None ? 1 : 0; }

int ca_operator_window(void) { return plat::operator_shows_window(current_settings()) ? 1 : 0; }

void ca_start(int level, int colour) {
    reading_colour = colour;
    plat::start_reading(current_settings(), sensor_level(level));
}

void ca_start_later(int level, int colour, unsigned ms) {
    reading_colour = colour;
    plat::start_reading_after(current_settings(), sensor_level(level), static_cast<int>(ms));
}

int ca_poll(struct ca_reading* r) {
    plat::SensorReading got;
    if (!plat::reading_done(got)) return 0;
    std::memset(r, 0, sizeof *r);
    colour::Chromaticity xy;
    std::string why = got.error;
    if (!got.ok || !colour::light_of(got.xyz, xy, why)) {
        copy_text(r->message, sizeof r->message, why);
        return -1;
    }
    r->x = xy.x;
    r->y = xy.y;
    r->Y = got.xyz.Y;
    const colour::Temperature t = colour::temperature_of(xy);
    r->has_cct = t.defined ? 1 : 0;
    r->cct = t.kelvin;
    r->duv = t.duv;
    colour::Target target;
    if (plat::colour_target(reading_colour, target)) {
        r->has_target = 1;
        copy_text(r->target, sizeof r->target, target.name);
        r->distance = colour::target_distance(xy, target.xy);
    }
    return 1;
}

void ca_stop(void) { plat::stop_reading(); }

void plat::reset_colorimeter() { reading_colour = 1; }
