#include "interpolation.hpp"

#include <algorithm>
#include <cmath>

namespace umbra {

// The upper side of a step at a repeated energy is taken. A branch-free bisection keeps
// energies[base] <= x and halves the candidate range.
size_t grid_interval(std::span<const double> energies, double x) {
  const double* base = energies.data();
  size_t len = energies.size();
  while (len > 1) {
    size_t half = len / 2;
    base = base[half] <= x ? base + half : base;
    len -= half;
  }
  return std::min(static_cast<size_t>(base - energies.data()), energies.size() - 2);
}

namespace {
// The law on one interval (x0, y0)-(x1, y1), the only place it is written: the upper value at a
// step, linear where an energy or value is <= 0, log-log otherwise. `logs()` gives the
// logarithms (ln x0, ln x1, ln y0, ln y1, ln x), read only on the log-log branch, so that callers
// holding precomputed logarithms get bit for bit what callers computing them get.
struct Logs {
  double x0, x1, y0, y1, x;
};
template <class LogsOf>
double interval_law(double x0, double x1, double y0, double y1, double x, LogsOf logs) {
  if (x0 == x1) return y1;
  if (x0 <= 0 || x1 <= 0 || y0 <= 0 || y1 <= 0) return y0 + (x - x0) / (x1 - x0) * (y1 - y0);
  const Logs l = logs();
  return std::exp(l.y0 + (l.x - l.x0) / (l.x1 - l.x0) * (l.y1 - l.y0));
}

double law_at(std::span<const double> energies, std::span<const double> values,
              std::span<const double> log_energies, std::span<const double> log_values, double x,
              double log_x, size_t l) {
  return interval_law(energies[l], energies[l + 1], values[l], values[l + 1], x, [&] {
    return Logs{log_energies[l], log_energies[l + 1], log_values[l], log_values[l + 1], log_x};
  });
}
}  // namespace

double interpolate_between(double x0, double x1, double y0, double y1, double x) {
  return interval_law(x0, x1, y0, y1, x, [&] {
    return Logs{std::log(x0), std::log(x1), std::log(y0), std::log(y1), std::log(x)};
  });
}

std::optional<double> interpolate_on_grid(std::span<const double> energies, std::span<const double> values,
                                          std::span<const double> log_energies,
                                          std::span<const double> log_values, double x, double log_x,
                                          size_t& hint) {
  const size_t n = energies.size();
  if (n < 2 || values.size() != n || !(x >= energies[0] && x <= energies[n - 1])) return std::nullopt;
  size_t i = hint < n && energies[hint] <= x ? hint : 0;
  while (i + 1 < n && energies[i + 1] <= x) ++i;  // the last index with energies[i] <= x
  hint = i;
  return law_at(energies, values, log_energies, log_values, x, log_x, std::min(i, n - 2));
}

std::optional<double> interpolate_on_grid(std::span<const double> energies, std::span<const double> values,
                                          std::span<const double> log_energies,
                                          std::span<const double> log_values, double x, double log_x) {
  const size_t n = energies.size();
  if (n < 2 || values.size() != n || !(x >= energies[0] && x <= energies[n - 1])) return std::nullopt;
  return law_at(energies, values, log_energies, log_values, x, log_x, grid_interval(energies, x));
}

std::optional<double> interpolate_on_grid(std::span<const double> energies, std::span<const double> values,
                                          double x) {
  const size_t n = energies.size();
  // A NaN fails both comparisons and must not reach the bisection.
  if (n < 2 || values.size() != n || !(x >= energies[0] && x <= energies[n - 1])) return std::nullopt;
  size_t l = grid_interval(energies, x);
  return interpolate_between(energies[l], energies[l + 1], values[l], values[l + 1], x);
}

}  // namespace umbra
