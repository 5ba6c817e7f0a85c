// Control limits and capability.
#include "spc.h"

#include <algorithm>

namespace serve {

// Fills the figures in stages, returning early so that those lacking their inputs stay empty.
AxisFigures axis_figures(long count, double mean, double mr_mean, std::optional<double> target,
                         double tolerance) {
    AxisFigures f;
    f.mean = mean;
    if (count < 2) return f;
    f.mr_mean = mr_mean;
    f.ucl = mean + SPC_E2 * mr_mean;
    f.lcl = mean - SPC_E2 * mr_mean;
    f.mr_ucl = SPC_D4 * mr_mean;
    const double sigma = mr_mean / SPC_D2;
    // Points all alike give sigma 0, which the divisions below cannot take.
    if (!target || sigma <= 0 || tolerance <= 0) return f;
    const double upper = *target + tolerance, lower = *target - tolerance;
    f.cp = (upper - lower) / (6 * sigma);
    // With sigma 1, tolerance 3 and the mean 1 off target, cp is 1 but cpk 2/3.
    f.cpk = std::min(upper - mean, mean - lower) / (3 * sigma);
    return f;
}

}  // namespace serve
