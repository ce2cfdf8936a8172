#include "transport/slab_buildup.hpp"

#include <algorithm>
#include <cmath>

#include "transport/transport_result.hpp"

namespace umbra::transport {

Result<SlabBuildup> SlabBuildup::solve(std::span<const types::Layer> slabs, const Source& source,
                                       std::optional<std::string_view> response,
                                       const buildup::Transport& model, double s_min, double s_max,
                                       const StopCheck& stop) {
  SlabBuildup out;
  std::vector<types::Layer> layers;
  for (const auto& slab : slabs)
    if (slab.material && slab.thickness > 0.0) {
      layers.push_back(slab);
      out.thickness_ += slab.thickness;
    }
  if (layers.empty()) {
    out.depth_ = {0.0};
    out.log_flux_ = out.log_dose_ = {0.0};
    return out;
  }
  // τ_min: the most penetrating line's optical depth at normal incidence.
  const BuildupModel none{buildup::None{}};
  std::vector<std::pair<double, double>> lines;
  if (const auto* s = std::get_if<Spectrum>(&source.energy))
    lines = s->lines;
  else
    lines = {{std::get<Mono>(source.energy).energy, 1.0}};
  out.tau_min_ = INFINITY;
  for (const auto& [e, w] : lines) {
    if (!(w > 0)) continue;
    auto t = calculate_transmission_fraction(layers, source.particle, e);
    if (!t) return std::unexpected(std::move(t.error()));
    out.tau_min_ = std::fmin(out.tau_min_, -std::log(*t));
  }
  if (!(out.tau_min_ > 0.0) || !std::isfinite(out.tau_min_)) out.tau_min_ = 1.0;  // only weightless lines
  const double lo = out.tau_min_ * (std::fmax(s_min, 1.0) - 1.0);
  const double hi = std::fmax(
      lo, std::fmin(out.tau_min_ * (std::fmax(s_max, s_min) - 1.0), kDepths[std::size(kDepths) - 1]));
  std::vector<double> grid = {lo};
  for (const double depth : kDepths)
    if (depth > lo && depth < hi) grid.push_back(depth);
  if (hi > lo) grid.push_back(hi);
  std::vector<types::Layer> scaled = layers;
  for (const double depth : grid) {
    if (stop_requested(stop)) break;
    const double s = 1.0 + depth / out.tau_min_;
    for (size_t k = 0; k < layers.size(); ++k) scaled[k].thickness = layers[k].thickness * s;
    // One solve gives both factors: the dose's from its result, the flux's from the same
    // transport fluxes over the point kernel's uncollided flux.
    const std::string_view geometry = response.value_or("");
    auto r = transport_result(scaled, source, response ? &geometry : nullptr, model, stop);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!r->transport) break;  // stopped
    auto bare = calculate_flux(scaled, source, none, stop);
    if (!bare) return std::unexpected(std::move(bare.error()));
    const double b_flux = bare->flux > 0.0 ? r->flux / bare->flux : 1.0;
    out.depth_.push_back(depth);
    out.log_flux_.push_back(std::log(b_flux));
    out.log_dose_.push_back(std::log(response ? r->buildup_factor : b_flux));
  }
  if (out.depth_.empty()) {  // stopped before the first solve
    out.depth_ = {0.0};
    out.log_flux_ = out.log_dose_ = {0.0};
  }
  return out;
}

namespace {

// Monotone cubic Hermite interpolation (Fritsch and Carlson, SIAM J. Numer. Anal. 17 (1980) 238)
// of y over x at t, x ascending with at least two points, t inside.
double pchip(const std::vector<double>& x, const std::vector<double>& y, double t) {
  const size_t n = x.size();
  const size_t j = std::clamp<size_t>(std::upper_bound(x.begin(), x.end(), t) - x.begin(), 1, n - 1);
  auto secant = [&](size_t k) { return (y[k + 1] - y[k]) / (x[k + 1] - x[k]); };
  // The slope at point k: zero at an extremum, else the weighted harmonic mean of the secants.
  auto slope = [&](size_t k) {
    if (k == 0) return secant(0);
    if (k == n - 1) return secant(n - 2);
    const double d0 = secant(k - 1), d1 = secant(k);
    if (d0 * d1 <= 0.0) return 0.0;
    const double h0 = x[k] - x[k - 1], h1 = x[k + 1] - x[k];
    const double w0 = 2.0 * h1 + h0, w1 = h1 + 2.0 * h0;
    return (w0 + w1) / (w0 / d0 + w1 / d1);
  };
  const double h = x[j] - x[j - 1], u = (t - x[j - 1]) / h;
  const double m0 = slope(j - 1) * h, m1 = slope(j) * h;
  const double u2 = u * u, u3 = u2 * u;
  return (2 * u3 - 3 * u2 + 1) * y[j - 1] + (u3 - 2 * u2 + u) * m0 + (-2 * u3 + 3 * u2) * y[j] +
         (u3 - u2) * m1;
}

}  // namespace

std::pair<double, double> SlabBuildup::at(double s) const {
  const double depth = tau_min_ * (s - 1.0);
  if (depth_.size() == 1 || !(depth > depth_.front()))
    return {std::exp(log_flux_.front()), std::exp(log_dose_.front())};
  if (depth >= depth_.back()) return {std::exp(log_flux_.back()), std::exp(log_dose_.back())};
  return {std::exp(pchip(depth_, log_flux_, depth)), std::exp(pchip(depth_, log_dose_, depth))};
}

}  // namespace umbra::transport
