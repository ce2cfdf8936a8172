#include "interpolation.hpp"

#include <algorithm>
#include <cmath>

namespace umbra {

// The upper side of a step at a repeated energy is taken. A branch-free bisection keeps
// E[base] <= x and halves the candidate range.
size_t grid_interval(std::span<const double> E, double x) {
  const double* base = E.data();
  size_t len = E.size();
  while (len > 1) {
    size_t half = len / 2;
    base = base[half] <= x ? base + half : base;
    len -= half;
  }
  return std::min(static_cast<size_t>(base - E.data()), E.size() - 2);
}

double interpolate_between(double x0, double x1, double y0, double y1, double x) {
  if (x0 == x1) return y1;
  if (x0 <= 0 || x1 <= 0 || y0 <= 0 || y1 <= 0) return y0 + (x - x0) / (x1 - x0) * (y1 - y0);
  return std::exp(std::log(y0) + (std::log(x) - std::log(x0)) / (std::log(x1) - std::log(x0)) *
                                     (std::log(y1) - std::log(y0)));
}

namespace {
double loglog_at(std::span<const double> E, std::span<const double> V, std::span<const double> lnE,
                 std::span<const double> lnV, double x, double log_x, size_t l) {
  double x0 = E[l], x1 = E[l + 1], y0 = V[l], y1 = V[l + 1];
  if (x0 == x1) return y1;
  if (x0 <= 0 || x1 <= 0 || y0 <= 0 || y1 <= 0) return y0 + (x - x0) / (x1 - x0) * (y1 - y0);
  return std::exp(lnV[l] + (log_x - lnE[l]) / (lnE[l + 1] - lnE[l]) * (lnV[l + 1] - lnV[l]));
}
}  // namespace

std::optional<double> interpolate_on_grid(std::span<const double> E, std::span<const double> V,
                                          std::span<const double> lnE, std::span<const double> lnV, double x,
                                          double log_x, size_t& hint) {
  const size_t n = E.size();
  if (n < 2 || V.size() != n || !(x >= E[0] && x <= E[n - 1])) return std::nullopt;
  size_t i = hint < n && E[hint] <= x ? hint : 0;
  while (i + 1 < n && E[i + 1] <= x) ++i;  // the last index with E[i] <= x
  hint = i;
  return loglog_at(E, V, lnE, lnV, x, log_x, std::min(i, n - 2));
}

std::optional<double> interpolate_on_grid(std::span<const double> E, std::span<const double> V,
                                          std::span<const double> lnE, std::span<const double> lnV, double x,
                                          double log_x) {
  const size_t n = E.size();
  if (n < 2 || V.size() != n || !(x >= E[0] && x <= E[n - 1])) return std::nullopt;
  return loglog_at(E, V, lnE, lnV, x, log_x, grid_interval(E, x));
}

std::optional<double> interpolate_on_grid(std::span<const double> E, std::span<const double> V, double x) {
  const size_t n = E.size();
  // A NaN fails both comparisons and must not reach the bisection.
  if (n < 2 || V.size() != n || !(x >= E[0] && x <= E[n - 1])) return std::nullopt;
  size_t l = grid_interval(E, x);
  return interpolate_between(E[l], E[l + 1], V[l], V[l + 1], x);
}

}  // namespace umbra
