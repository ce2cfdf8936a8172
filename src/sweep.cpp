#include "sweep.hpp"

#include <cmath>

#include "constants.hpp"
#include "data.hpp"
#include "interpolation.hpp"
#include "transport/photon_transport.hpp"

namespace umbra {

size_t sweep_points(const SweepProblem& p) {
  const size_t ne = p.energies.size();
  const size_t nt = p.vary_thickness ? p.thicknesses.size() : 1;
  if (p.grid) return ne * nt;
  if (ne == nt || nt == 1) return ne;
  if (ne == 1) return nt;
  return 0;
}

SweepPoint sweep_point(const SweepProblem& p, size_t k) {
  const size_t ne = p.energies.size();
  const size_t nt = p.vary_thickness ? p.thicknesses.size() : 0;
  if (p.grid) return {nt ? k / nt : k, nt ? k % nt : 0};
  return {ne == 1 ? 0 : k, nt <= 1 ? 0 : k};
}

namespace {
// The polling interval, in points (a point costs about 0.1-1 us).
constexpr size_t kPollEvery = 256;
}  // namespace

Result<SweepOutcome> sweep(const SweepProblem& p, std::span<double> out, size_t& failed_point,
                           const StopCheck& stop) {
  SweepOutcome outcome;
  std::vector<types::Layer> layers = p.layers;  // the swept layer's thickness is set per point
  std::vector<double> sigma(layers.size());
  const size_t n = out.size();
  const size_t nt = p.vary_thickness ? p.thicknesses.size() : 0;
  const BuildupModel none{buildup::None{}};
  const BuildupModel& model = p.quantity == SweepQuantity::Transmission ? none : p.model;
  const auto* g_model = std::get_if<buildup::GeometricProgression>(&model.model);
  const bool no_buildup = std::holds_alternative<buildup::None>(model.model);
  const bool transport = std::holds_alternative<buildup::Transport>(model.model);
  const EnergyTable* dose_table_p =
      p.quantity == SweepQuantity::Dose ? dose_table(p.particle, p.geometry) : nullptr;
  // The energy whose Σ and dose coefficient are held (NaN: none yet).
  double held_energy = std::nan("");
  double h = 1.0;
  for (size_t k = 0; k < n; ++k) {
    if ((p.slab || transport || k % kPollEvery == 0) && k && stop_requested(stop)) break;
    failed_point = k;
    const SweepPoint at = sweep_point(p, k);
    const double e = p.energies[at.energy];
    if (nt) {
      const double t = p.thicknesses[at.thickness];
      if (!(t > 0)) return fail(err::InvalidThickness{t});
      layers[p.index].thickness = t;
    }
    if (p.slab) {
      // Each point the single slab calculation, at its energy.
      const Source source{Mono{e}, p.particle};
      const auto response =
          p.quantity == SweepQuantity::Dose ? std::optional<std::string_view>(p.geometry) : std::nullopt;
      // As the thickness solver: the dose point and a source beyond the swept slab move with it.
      auto r = calculate_slab(
          layers, nt ? with_slab_thickness(*p.slab, p.layers, p.index, layers[p.index].thickness) : *p.slab,
          source, response, model, 1.0, stop);
      if (!r) return std::unexpected(std::move(r.error()));
      if (r->buildup_extrapolated_mfp > 0) {
        ++outcome.extrapolated_points;
        outcome.extrapolated_mfp = std::fmax(outcome.extrapolated_mfp, r->buildup_extrapolated_mfp);
      }
      if (!r->converged) {
        ++outcome.unconverged_points;
        outcome.worst_relative_error = std::fmax(outcome.worst_relative_error, r->relative_error());
      }
      if (!r->transport_converged) {
        ++outcome.unconverged_transport;
        outcome.worst_transport_error = std::fmax(outcome.worst_transport_error, r->transport_residual);
      }
      out[k] = response ? *r->dose : r->flux;
      continue;
    }
    if (transport) {
      // Each point one transport solve of its shield at its energy.
      const Source source{Mono{e}, p.particle};
      auto r = p.quantity == SweepQuantity::Dose ? calculate_dose(layers, source, p.geometry, model, stop)
                                                 : calculate_flux(layers, source, model, stop);
      if (!r) return std::unexpected(std::move(r.error()));
      if (r->transport && !r->transport->converged && !r->transport->stopped) {
        ++outcome.unconverged_transport;
        outcome.worst_transport_error = std::fmax(outcome.worst_transport_error, r->transport->residual);
      }
      out[k] = p.quantity == SweepQuantity::Dose ? *r->dose : r->flux;
      continue;
    }
    if (!(e == held_energy)) {
      if (e <= 0) return fail(err::InvalidEnergy{e});
      const double log_e = std::log(e);
      auto ok = layer_sigmas(layers, p.particle, e, log_e, sigma);
      if (!ok) return std::unexpected(std::move(ok.error()));
      if (p.quantity == SweepQuantity::Dose) {
        const EnergyTable* t = dose_table_p;
        auto v = t ? interpolate_on_grid(t->energies, t->values, t->log_energies, t->log_values, e, log_e,
                                         &t->index)
                   : std::nullopt;
        if (!v) {  // another spelling of the geometry, or outside the table: the general rule and its error
          auto coefficient = get_dose_coefficient(p.particle, p.geometry, e, log_e);
          if (!coefficient) return std::unexpected(std::move(coefficient.error()));
          v = *coefficient;
        }
        h = *v;
      }
      held_energy = e;
    }
    double value = 0.0;
    if (g_model) {
      // The G-P rules need the layers (per-layer media, the 40 mfp flag): the single line's code.
      auto r = line_flux_from_sigmas(layers, sigma, p.particle, model, e);
      if (!r) return std::unexpected(std::move(r.error()));
      if (r->buildup_extrapolated_mfp > 0) {
        ++outcome.extrapolated_points;
        outcome.extrapolated_mfp = std::fmax(outcome.extrapolated_mfp, r->buildup_extrapolated_mfp);
      }
      value = r->flux;
    } else {
      // The same operations as line_flux_from_sigmas in the same order, without its record.
      double tau = 0.0, r = 0.0;
      for (size_t i = 0; i < layers.size(); ++i) {
        r += layers[i].thickness;
        tau += sigma[i] * layers[i].thickness;
      }
      const double t = std::exp(-tau);
      if (p.quantity == SweepQuantity::Transmission) {
        out[k] = t;
        continue;
      }
      const double g = 1.0 / (r * (r * FOUR_PI));
      value = (t * g) * (no_buildup ? 1.0 : model.evaluate(tau, e));
    }
    out[k] = p.quantity == SweepQuantity::Dose ? (value * h) * PSV_TO_SV : value;
  }
  return outcome;
}

}  // namespace umbra
