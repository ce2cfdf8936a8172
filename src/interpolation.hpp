#pragma once
//! The one interpolation rule of every energy table.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

//! A coarse index of a grid by log energy, so that finding an interval costs a multiplication and
//! a short search instead of a bisection of the whole grid: cell k covers log energies from
//! origin + k / scale on, and starts[k] is the last grid index whose log energy is <= that start.
//! An empty index (no starts) is never read.
struct GridIndex {
  std::span<const std::uint32_t> starts;
  double origin = 0.0;
  double scale = 0.0;
};
//! Builds the index of a grid of `log_energies` (ascending, at least two) with one cell per point
//! into `starts`, and returns it viewing `starts`.
GridIndex build_grid_index(std::span<const double> log_energies, std::vector<std::uint32_t>& starts);

//! grid_interval through an index (log_x = log(x)); the same interval, checked exactly on the
//! energies (a bisection of the whole grid when the index cannot tell).
size_t grid_interval(std::span<const double> energies, double x, double log_x, const GridIndex& index);

//! The same rule with the logarithms of the grid, the values and x supplied (log_x = log(x));
//! gives bit for bit the result of interpolate_on_grid. With an index of the grid, the interval
//! is found through it (the same interval).
std::optional<double> interpolate_on_grid(std::span<const double> energies, std::span<const double> values,
                                          std::span<const double> log_energies,
                                          std::span<const double> log_values, double x, double log_x,
                                          const GridIndex* index = nullptr);

//! The same as the variant above for queries in non-decreasing order: `hint` (start at 0) keeps
//! the last interval found, which is walked forward instead of bisecting from scratch.
std::optional<double> interpolate_on_grid(std::span<const double> energies, std::span<const double> values,
                                          std::span<const double> log_energies,
                                          std::span<const double> log_values, double x, double log_x,
                                          size_t& hint);

}  // namespace umbra
