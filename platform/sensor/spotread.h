// ArgyllCMS's spotread as its makers drive it: started once for a run on a
// pseudo-terminal of its own and kept, one key a reading at its prompt, so
// that the instrument is opened (and calibrated, when it asks) once rather
// than for every reading.  What it says is read as it comes: its prompts,
// its results, a misread, a request to calibrate and its own diagnostics.
#pragma once
#include <poll.h>

#include <cstdint>
#include <string>

#include "process.h"
#include "sensor.h"

namespace plat {

// How long a reading may take before it has failed: SENSOR_TIMEOUT_MS, or
// what a test set (sensor.cpp).
int reading_timeout_ms();
// That time for a message: "30 s", "0.3 s".
std::string reading_timeout_text();

// spotread's words for a session with these settings: verbose (it names
// the instrument), emissive, the instrument's port, a CRT's refresh mode
// (-Y r) unless the operator's own options set -Y, no calibration at the
// start (-N) unless `calibrate`, then the operator's options.
std::vector<std::string> spotread_words(const SensorSettings& s, bool calibrate);

class SpotreadSession {
public:
    // What tend found.
    enum class News {
        None,             // nothing yet
        Reading,          // a reading's result or its failure, in `reading`
        CalibrationStep,  // the instrument asks the operator to do something, in `said`
        Ready,            // the instrument waits for a reading's key (calibrated, if it asked)
    };

    // Starts spotread for these settings; `calibrate`: it may calibrate the
    // instrument, with an operator to follow its steps.  False with why.
    bool open(const SensorSettings& s, bool calibrate, std::string& error);
    // Open, with the instrument these settings name.
    bool open_for(const SensorSettings& s) const;
    // A reading wanted: its key goes as soon as spotread waits for one; one
    // already under way is given up (its result is dropped when it comes).
    void request();
    // No reading wanted any more: one under way is dropped when it comes.
    void give_up();
    // Takes in what spotread said, without waiting.  A failure that ends
    // the session closes it.
    News tend(SensorReading& reading, std::string& said);
    // The operator did the calibration step asked: spotread goes on.
    void go_on();
    // Ends spotread as it expects to be ended (it keeps the instrument's
    // calibration for the next run), stopping it if it does not go; not
    // `gently`: stopped at once (it no longer answers).  The instrument's
    // name stays known.
    void close(bool gently = true);

    // The descriptors that bring news; how many (up to 3).
    int watch(pollfd* fds) const { return watch_process(proc_, fds); }
    // When a reading under way has failed for taking too long; 0: nothing
    // is timed (no reading asked for, or the operator is being waited on).
    int64_t deadline_ms() const;
    // The instrument as spotread named it: its type and serial where it
    // says them, else the program and its port.
    std::string identity(int port) const;

private:
    void take_line(const std::string& line, News& news, SensorReading& r);
    void take_result(const SensorReading& got, News& news, SensorReading& r);
    void take_prompt(const std::string& tail, News& news, SensorReading& r, std::string& said);
    void fail(const std::string& why, News& news, SensorReading& r, bool gently = true);
    void ended(News& news, SensorReading& r);
    void press_if_wanted();

    Process proc_;
    pid_t owner_ = 0;  // the process that opened it (a fork's copy never ends it)
    SensorSettings settings_;
    bool calibrate_ = false;      // calibration steps go to the operator
    bool ready_once_ = false;     // its reading prompt came at least once
    bool at_prompt_ = false;      // it waits for a reading's key
    bool wanted_ = false;         // a reading is asked for, its key not yet sent
    bool in_flight_ = false;      // a key was sent, its result not yet in
    bool drop_next_ = false;      // the reading under way was given up
    bool with_operator_ = false;  // a calibration step waits on the operator
    int64_t deadline_ms_ = 0;
    std::string since_prompt_;  // what it said since its last prompt
    std::string diagnostic_;    // its own words on why it cannot go on
    std::string type_, serial_;
};

}  // namespace plat
