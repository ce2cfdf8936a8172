#pragma once
//! The one interpolation rule of every energy table.

#include <optional>
#include <span>

namespace umbra {

//! Value at x of a table on a non-decreasing energy grid: log-log between neighbours, linear
//! where any of the two energies or values is <= 0, the upper side of a step at a repeated
//! energy; nothing outside [E[0], E[n-1]] (or for NaN, or a grid of fewer than two points).
std::optional<double> interpolate_on_grid(std::span<const double> energies, std::span<const double> values,
                                          double x);

//! The interval l of x on a grid that contains it: the last index with E[l] <= x, at most n - 2.
size_t grid_interval(std::span<const double> energies, double x);

//! The rule on one interval (x0, y0)-(x1, y1): y1 when x0 == x1, linear where any operand is
//! <= 0, log-log otherwise.
double interpolate_between(double x0, double x1, double y0, double y1, double x);

//! The same rule with the logarithms of the grid, the values and x supplied (log_x = log(x));
//! gives bit for bit the result of interpolate_on_grid.
std::optional<double> interpolate_on_grid(std::span<const double> energies, std::span<const double> values,
                                          std::span<const double> log_energies,
                                          std::span<const double> log_values, double x, double log_x);

//! The same as the variant above for queries in non-decreasing order: `hint` (start at 0) keeps
//! the last interval found, which is walked forward instead of bisecting from scratch.
std::optional<double> interpolate_on_grid(std::span<const double> energies, std::span<const double> values,
                                          std::span<const double> log_energies,
                                          std::span<const double> log_values, double x, double log_x,
                                          size_t& hint);

}  // namespace umbra
