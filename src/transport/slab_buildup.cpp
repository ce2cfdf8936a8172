#include "transport/slab_buildup.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "transport/photon_transport.hpp"
#include "transport/transport_result.hpp"

namespace umbra::transport {

namespace {

// A grid from lo to hi (lo alone when hi ≤ lo) through lo + kDepths, ending at most at lo + 40
// (the rays beyond carry less than e^−40 of the least attenuated one's).
std::vector<double> grid_from(double lo, double hi) {
  const double last = SlabBuildup::kDepths[std::size(SlabBuildup::kDepths) - 1];
  hi = std::fmin(hi, lo + last);
  std::vector<double> grid = {lo};
  for (const double x : SlabBuildup::kDepths)
    if (lo + x < hi) grid.push_back(lo + x);
  if (hi > lo) grid.push_back(hi);
  return grid;
}

// Monotone cubic Hermite interpolation (Fritsch and Carlson, SIAM J. Numer. Anal. 17 (1980) 238)
// of y[0], y[stride], ... over x at t: the end values outside x.
double pchip(std::span<const double> x, const double* y, size_t stride, double t) {
  const size_t n = x.size();
  if (n == 1 || !(t > x.front())) return y[0];
  if (t >= x.back()) return y[(n - 1) * stride];
  const size_t j = std::clamp<size_t>(std::upper_bound(x.begin(), x.end(), t) - x.begin(), 1, n - 1);
  auto v = [&](size_t k) { return y[k * stride]; };
  auto secant = [&](size_t k) { return (v(k + 1) - v(k)) / (x[k + 1] - x[k]); };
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
  return (2 * u3 - 3 * u2 + 1) * v(j - 1) + (u3 - 2 * u2 + u) * m0 + (-2 * u3 + 3 * u2) * v(j) +
         (u3 - u2) * m1;
}

}  // namespace

Result<SlabBuildup> SlabBuildup::solve(std::span<const types::Layer> slabs,
                                       const std::optional<Material>& own, const Source& source,
                                       std::optional<std::string_view> response,
                                       const buildup::Transport& model, double s_min, double s_max,
                                       double l_max, const StopCheck& stop) {
  SlabBuildup out;
  std::vector<types::Layer> layers;
  for (const auto& slab : slabs)
    if (slab.material && slab.thickness > 0.0) {
      layers.push_back(slab);
      out.thickness_ += slab.thickness;
    }
  const bool has_own = own && l_max > 0.0;
  out.depth_ = out.own_ = {0.0};
  out.log_flux_ = out.log_dose_ = {0.0};
  if (layers.empty() && !has_own) return out;
  // The most penetrating line's optical depth across the slabs at normal incidence, and its
  // attenuation coefficient in the source's material.
  std::vector<std::pair<double, double>> lines;
  if (const auto* s = std::get_if<Spectrum>(&source.energy))
    lines = s->lines;
  else
    lines = {{std::get<Mono>(source.energy).energy, 1.0}};
  double tau_min = INFINITY, sigma_min = INFINITY;
  for (const auto& [e, w] : lines) {
    if (!(w > 0)) continue;
    if (!layers.empty()) {
      auto t = calculate_transmission_fraction(layers, source.particle, e);
      if (!t) return std::unexpected(std::move(t.error()));
      tau_min = std::fmin(tau_min, -std::log(*t));
    }
    if (has_own) {
      auto t = calculate_transmission_fraction(std::vector<types::Layer>{{own, 1.0}}, source.particle, e);
      if (!t) return std::unexpected(std::move(t.error()));
      sigma_min = std::fmin(sigma_min, -std::log(*t));
    }
  }
  // (Only weightless lines, or no attenuation: one point per grid.)
  out.tau_min_ = tau_min > 0.0 && std::isfinite(tau_min) ? tau_min : 1.0;
  out.sigma_min_ = sigma_min > 0.0 && std::isfinite(sigma_min) ? sigma_min : 1.0;
  if (!layers.empty())
    out.depth_ = grid_from(out.tau_min_ * (std::fmax(s_min, 1.0) - 1.0),
                           out.tau_min_ * (std::fmax(s_max, s_min) - 1.0));
  if (has_own) out.own_ = grid_from(0.0, out.sigma_min_ * l_max);
  const size_t nd = out.depth_.size(), no = out.own_.size();
  out.log_flux_.assign(nd * no, 0.0);
  out.log_dose_.assign(nd * no, 0.0);

  const BuildupModel none{buildup::None{}};
  const std::string_view geometry = response.value_or("");
  for (size_t i = 0; i < no; ++i)
    for (size_t j = 0; j < nd; ++j) {
      if (stop_requested(stop)) return out;
      const double s = 1.0 + out.depth_[j] / out.tau_min_, l = out.own_[i] / out.sigma_min_;
      std::vector<types::Layer> ray;
      if (l > 0.0) ray.push_back({own, l});
      for (const auto& layer : layers) ray.push_back({layer.material, layer.thickness * s});
      // One solve gives both factors: its result's (the flux's without a response), and with a
      // response the flux's from the same transport fluxes over the point kernel's uncollided flux.
      auto r = transport_result(ray, source, response ? &geometry : nullptr, model, stop);
      if (!r) return std::unexpected(std::move(r.error()));
      if (stop_requested(stop)) return out;
      if (!r->transport) continue;  // an empty ray (no slab crossed, l = 0): B = 1
      out.converged_ = out.converged_ && r->transport->converged;
      out.residual_ = std::fmax(out.residual_, r->transport->residual);
      double b_flux = r->buildup_factor;
      if (response) {
        auto bare = calculate_flux(ray, source, none, stop);
        if (!bare) return std::unexpected(std::move(bare.error()));
        b_flux = bare->flux > 0.0 ? r->flux / bare->flux : 1.0;
      }
      out.log_flux_[i * nd + j] = std::log(b_flux);
      out.log_dose_[i * nd + j] = std::log(r->buildup_factor);
    }
  return out;
}

std::pair<double, double> SlabBuildup::at(double s, double l) const {
  const double depth = tau_min_ * (s - 1.0), t = sigma_min_ * l;
  const size_t nd = depth_.size(), no = own_.size();
  if (no == 1)
    return {std::exp(pchip(depth_, log_flux_.data(), 1, depth)),
            std::exp(pchip(depth_, log_dose_.data(), 1, depth))};
  // Along Δ in every row of t, then along t.
  std::array<double, std::size(kDepths) + 2> rows_flux{}, rows_dose{};
  for (size_t i = 0; i < no; ++i) {
    rows_flux[i] = pchip(depth_, log_flux_.data() + i * nd, 1, depth);
    rows_dose[i] = pchip(depth_, log_dose_.data() + i * nd, 1, depth);
  }
  return {std::exp(pchip(own_, rows_flux.data(), 1, t)), std::exp(pchip(own_, rows_dose.data(), 1, t))};
}

}  // namespace umbra::transport
