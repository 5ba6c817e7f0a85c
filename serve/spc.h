// Statistical process control of the white points, from the aggregates a
// source gives: the individuals and moving-range charts' centre lines and
// limits, three sigma estimated from the mean moving range, and the
// capability against the tolerance.  Numbers alone.
#pragma once
#include <optional>

namespace serve {

// The charts' constants for moving ranges of two: the limits of the
// individuals at the mean +- E2 x the mean moving range, the moving range's
// upper limit at D4 x it, sigma estimated as it / d2.
constexpr double SPC_E2 = 2.66;
constexpr double SPC_D4 = 3.267;
constexpr double SPC_D2 = 1.128;

// One axis (x or y) of a series.
struct AxisFigures {
    double mean = 0;
    std::optional<double> ucl, lcl;  // none with fewer than two points
    std::optional<double> mr_mean, mr_ucl;
    std::optional<double> cp, cpk;  // none without one tolerance, or with no spread
};

// The figures of `count` points of mean `mean` and mean moving range
// `mr_mean`, against target +- tolerance when `target` is given.
AxisFigures axis_figures(long count, double mean, double mr_mean, std::optional<double> target,
                         double tolerance);

}  // namespace serve
