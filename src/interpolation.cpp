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
// The last index in [lo, lo + len) with energies[i] <= x, given energies[lo] <= x.
size_t last_at_most(const double* energies, size_t lo, size_t len, double x) {
  const double* base = energies + lo;
  while (len > 1) {
    size_t half = len / 2;
    base = base[half] <= x ? base + half : base;
    len -= half;
  }
  return static_cast<size_t>(base - energies);
}
}  // namespace

GridIndex build_grid_index(std::span<const double> log_energies, std::vector<std::uint32_t>& starts) {
  const size_t n = log_energies.size();
  starts.clear();
  if (n < 2 || !(log_energies.back() > log_energies.front())) return {};
  const size_t cells = n;
  const double origin = log_energies.front();
  const double scale = static_cast<double>(cells) / (log_energies.back() - origin);
  starts.resize(cells + 1);
  size_t i = 0;
  for (size_t k = 0; k <= cells; ++k) {
    const double edge = origin + static_cast<double>(k) / scale;
    while (i + 1 < n && log_energies[i + 1] <= edge) ++i;
    starts[k] = static_cast<std::uint32_t>(i);
  }
  return {starts, origin, scale};
}

size_t grid_interval(std::span<const double> energies, double x, double log_x, const GridIndex& index) {
  const size_t n = energies.size();
  const size_t cells = index.starts.size() - 1;
  const double t = (log_x - index.origin) * index.scale;
  size_t k = 0;
  if (t >= static_cast<double>(cells))
    k = cells - 1;
  else if (t >= 0)
    k = static_cast<size_t>(t);
  const size_t lo = index.starts[k], hi = index.starts[k + 1];
  // The cell's bounds are exact only up to rounding: the answer is taken from them only when the
  // energies confirm it lies within.
  if (energies[lo] <= x && (hi + 1 >= n || energies[hi + 1] > x))
    return std::min(last_at_most(energies.data(), lo, hi - lo + 1, x), n - 2);
  return grid_interval(energies, x);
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
                                          std::span<const double> log_values, double x, double log_x,
                                          const GridIndex* index) {
  const size_t n = energies.size();
  if (n < 2 || values.size() != n || !(x >= energies[0] && x <= energies[n - 1])) return std::nullopt;
  const size_t l = index && !index->starts.empty() ? grid_interval(energies, x, log_x, *index)
                                                   : grid_interval(energies, x);
  return law_at(energies, values, log_energies, log_values, x, log_x, l);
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
