// An exec: instrument of the tests' own: it reads the values the simulated
// monitor holds from the state the monitor publishes and prints "X Y Z" for
// the level it is given (its last argument), as the noisy tube of
// noisy_tube.h shows them.  It keeps its reading count in a file, which
// drives the tube's warm-up, its noise and its outliers, so that a run of
// iicadjust meets the same rig every time.
//
//   noisy_instrument [--unit N] [--seed N] [--noise F] [--warm-up D,N]
//                    [--outlier-every N] [--outliers N,N...] [--red-gain G]
//                    [--count FILE] high|low
//
// --warm-up D,N: the white moves by D over the first N readings; the
// defaults are noisy_tube.h's.  --count: the file that keeps the count
// (default noisy-instrument.count in the working folder).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "noisy_tube.h"
#include "simstate.h"

namespace {

// The six controls' VCP codes in the demo model, in screen order.
constexpr int CODES[noisy::CONTROLS] = {0x16, 0x1A, 0xE1, 0x6C, 0x6E, 0xE2};

struct Options {
    int unit = 1;
    noisy::Properties tube;
    std::string count = "noisy-instrument.count";
    int level = -1;
};

// "A,B,C" as numbers.
std::vector<double> numbers(const std::string& text) {
    std::vector<double> v;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');) v.push_back(std::atof(part.c_str()));
    return v;
}

// The options, the level last; false on anything not understood.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        const std::string v = more ? argv[i + 1] : "";
        if (a == "high" || a == "low") o.level = a == "high" ? 0 : 1;
        else if (!more) return false;
        else if (a == "--unit") o.unit = std::atoi(v.c_str());
        else if (a == "--seed") o.tube.seed = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--noise") o.tube.noise = std::atof(v.c_str());
        else if (a == "--outlier-every") o.tube.outlier_every = std::atoi(v.c_str());
        else if (a == "--red-gain") o.tube.gain[0] = std::atof(v.c_str());
        else if (a == "--count") o.count = v;
        else if (a == "--warm-up" && numbers(v).size() == 2) {
            o.tube.warm_up = numbers(v)[0];
            o.tube.warm_up_readings = static_cast<int>(numbers(v)[1]);
        } else if (a == "--outliers") {
            for (double n : numbers(v)) o.tube.outliers_at.push_back(static_cast<int>(n));
        } else {
            return false;
        }
        if (a != "high" && a != "low") ++i;
    }
    return o.level >= 0;
}

// The count kept in the file, one more.
int next_reading(const std::string& file) {
    int n = 0;
    std::ifstream(file) >> n;
    std::ofstream(file, std::ios::trunc) << n + 1 << "\n";
    return n + 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "noisy_instrument: usage: [options] high|low\n");
        return 2;
    }
    sim::SimState state;
    if (sim::read_sim_state(sim::sim_state_path(), state) != sim::StateRead::ok) {
        std::fprintf(stderr, "noisy_instrument: no simulated monitor's state to read\n");
        return 3;
    }
    int values[noisy::CONTROLS];
    for (int c = 0; c < noisy::CONTROLS; ++c)
        values[c] = state.controls[CODES[c]] >= 0 ? state.controls[CODES[c]] : noisy::NOMINAL[c];
    const noisy::Tube tube(o.unit, o.tube);
    const colour::Xyz xyz = tube.read(o.level, values, next_reading(o.count));
    std::printf("%.6f %.6f %.6f\n", xyz.X, xyz.Y, xyz.Z);
    return 0;
}
