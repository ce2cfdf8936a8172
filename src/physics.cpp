#include "physics.hpp"

#include <cmath>
#include <utility>

#include "data.hpp"
#include "interpolation.hpp"
#include "transport/transport_result.hpp"

namespace umbra {

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

double BuildupModel::evaluate(double mu_t) const { return evaluate(mu_t, std::nan("")); }

double BuildupModel::evaluate(double mu_t, double energy_ev) const {
  return std::visit(Overloaded{
                        [](const buildup::None&) { return 1.0; },
                        [&](const buildup::Linear& m) { return (mu_t * m.a) + 1.0; },
                        [&](const buildup::Polynomial& m) {
                          double b = 1.0, p = mu_t;
                          for (double c : m.coeffs) {
                            b = b + p * c;
                            p = mu_t * p;
                          }
                          return b;
                        },
                        [&](const buildup::Taylor& m) {
                          return (m.a * std::exp(-(m.alpha1 * mu_t))) +
                                 ((1.0 - m.a) * std::exp(-(m.alpha2 * mu_t)));
                        },
                        [](const buildup::Constant& m) { return m.value; },
                        [&](const buildup::GeometricProgression& m) {
                          if (m.per_layer || m.sets.empty() || !m.sets.front()) return std::nan("");
                          auto k = gp::coefficients(*m.sets.front(), energy_ev);
                          return k ? gp::buildup_factor(*k, mu_t) : std::nan("");
                        },
                        [](const buildup::Transport&) { return std::nan(""); },
                    },
                    model);
}

Result<ShieldBuildup> shield_buildup(const BuildupModel& model, Particle particle, double energy_ev,
                                     Layers layers, std::span<const double> layer_tau, double tau,
                                     bool clamp) {
  if (std::holds_alternative<buildup::Transport>(model.model))
    return fail(err::InvalidBuildup{
        "transport build-up is computed for the whole source and shield: calculate_flux, "
        "calculate_dose, calculate_slab_dose, calculate_sweep and solve_thickness take it, "
        "this calculation does not yet"});
  const auto* g = std::get_if<buildup::GeometricProgression>(&model.model);
  if (!g) return ShieldBuildup{model.evaluate(tau, energy_ev), 0.0};
  if (particle != Particle::Photon)
    return fail(
        err::InvalidBuildup{"G-P build-up factors are for photons: no G-P build-up for a neutron source"});
  auto b = gp::shield_buildup(*g, energy_ev, layers, layer_tau, tau, clamp);
  if (!b) return std::unexpected(std::move(b.error()));
  return ShieldBuildup{b->value, b->extrapolated ? tau : 0.0, b->outside_data};
}

namespace {
// Σ of one layer with log(energy_ev) supplied.
Result<double> layer_macro_xs(const types::Layer& layer, Particle particle, double energy_ev, double log_e) {
  if (!layer.material) return 0.0;
  const Material& material = *layer.material;
  if (!material.mass_fractions()) return std::unexpected(material.mass_fractions().error());
  double sum = 0.0;
  // Nuclides of one element are adjacent in name order and share the element's photon cross
  // section: it is looked up once per run of the same element.
  const NuclideRef* previous = nullptr;
  double sigma = 0.0;
  for (const NuclideRef& n : material.nuclides()) {
    if (particle == Particle::Neutron) {
      if (!n.neutron) return fail(err::UnknownNuclide{std::string(n.nuclide)});
      auto v = interpolate_on_grid(n.neutron->energies, n.neutron->values, n.neutron->log_energies,
                                   n.neutron->log_values, energy_ev, log_e, &n.neutron->index);
      if (!v)
        return fail(err::EnergyOutOfRange{std::string(n.nuclide), energy_ev, n.neutron->energies.front(),
                                          n.neutron->energies.back()});
      sigma = *v;
    } else if (!previous || previous->element != n.element) {
      if (!n.photon) return fail(err::UnknownElement{n.element});
      auto v = interpolate_on_grid(n.photon->energies, n.photon->values, n.photon->log_energies,
                                   n.photon->log_values, energy_ev, log_e, &n.photon->index);
      if (!v)
        return fail(err::EnergyOutOfRange{n.element, energy_ev, n.photon->energies.front(),
                                          n.photon->energies.back()});
      sigma = *v;
      previous = &n;
    }
    if (!n.atomic_mass) return std::unexpected(n.atomic_mass.error());
    sum += mass_attenuation_share(sigma, n.mass_fraction, *n.atomic_mass);
  }
  return material.density() * sum;
}
}  // namespace

Result<double> layer_macro_xs(const types::Layer& layer, Particle particle, double energy_ev) {
  return layer_macro_xs(layer, particle, energy_ev, std::log(energy_ev));
}

namespace {
// τ of the whole shield at one energy (log_e its logarithm).
Result<double> optical_thickness(Layers layers, Particle particle, double energy_ev, double log_e) {
  double tau = 0.0;
  for (const auto& layer : layers) {
    auto sigma = layer_macro_xs(layer, particle, energy_ev, log_e);
    if (!sigma) return std::unexpected(std::move(sigma.error()));
    tau += *sigma * layer.thickness;
  }
  return tau;
}
}  // namespace

Result<double> strength_factor(double from, double to) {
  if (!(to > 0)) return fail(err::InvalidSourceStrength{to});
  return to / from;
}

Result<CalcResult> CalcResult::scale(double strength) const {
  auto k = strength_factor(source_strength, strength);
  if (!k) return std::unexpected(k.error());
  CalcResult r = *this;
  r.flux = *k * r.flux;
  if (r.dose) r.dose = *k * *r.dose;
  r.source_strength = strength;
  return r;
}

Result<SpectrumLines> normalise_spectrum(const SpectrumLines& lines) {
  double w = 0.0;
  for (const auto& [e, weight] : lines) {
    if (!std::isfinite(weight)) return fail(err::InvalidSpectrum{});
    w += weight;
  }
  if (std::isinf(w)) return fail(err::InvalidSpectrum{});  // finite weights whose sum overflows
  if (lines.empty() || !(w > 0)) return fail(err::InvalidEnergy{0.0});
  SpectrumLines out;
  out.reserve(lines.size());
  for (const auto& [e, weight] : lines) out.emplace_back(e, weight / w);
  return out;
}

Result<double> calculate_transmission_fraction(Layers layers, Particle particle, double energy_ev) {
  if (energy_ev <= 0) return fail(err::InvalidEnergy{energy_ev});
  auto tau = optical_thickness(layers, particle, energy_ev, std::log(energy_ev));
  if (!tau) return std::unexpected(std::move(tau.error()));
  return std::exp(-*tau);
}

Result<double> calculate_transmission_fraction_spectrum(Layers layers, const SpectrumLines& lines,
                                                        Particle particle, const StopCheck& stop) {
  auto norm = normalise_spectrum(lines);
  if (!norm) return std::unexpected(std::move(norm.error()));
  double total = 0.0;
  for (const auto& [e, w] : *norm) {
    if (stop_requested(stop)) break;
    if (e <= 0) return fail(err::InvalidEnergy{e});
    auto tau = optical_thickness(layers, particle, e, std::log(e));
    if (!tau) return std::unexpected(std::move(tau.error()));
    total += std::exp(-*tau) * w;
  }
  return total;
}

Result<double> layer_sigmas(Layers layers, Particle particle, double energy_ev, double log_e,
                            std::span<double> sigma) {
  for (size_t i = 0; i < layers.size(); ++i) {
    auto s = layer_macro_xs(layers[i], particle, energy_ev, log_e);
    if (!s) return std::unexpected(std::move(s.error()));
    sigma[i] = *s;
  }
  return 0.0;
}

Result<CalcResult> line_flux_from_sigmas(Layers layers, std::span<const double> sigma, Particle particle,
                                         const BuildupModel& model, double energy_ev, bool clamp,
                                         bool* outside) {
  double tau = 0.0, r = 0.0;
  // Only a G-P model with one medium per layer needs the layers' optical thicknesses.
  const auto* g_model = std::get_if<buildup::GeometricProgression>(&model.model);
  const bool per_layer = g_model && g_model->per_layer;
  std::vector<double> layer_tau;
  for (size_t i = 0; i < layers.size(); ++i) {
    r += layers[i].thickness;
    tau += sigma[i] * layers[i].thickness;
    if (per_layer) layer_tau.push_back(sigma[i] * layers[i].thickness);
  }
  double t = std::exp(-tau);
  double g = 1.0 / (r * (r * FOUR_PI));
  auto b = shield_buildup(model, particle, energy_ev, layers, layer_tau, tau, clamp);
  if (!b) return std::unexpected(std::move(b.error()));
  if (outside) *outside = b->outside_data;
  double flux = (t * g) * b->value;
  // Far beyond its 40 mfp the G-P form can overflow to inf where exp(-tau) is already 0: nothing
  // gets through, and inf * 0 must not turn that into NaN.
  if (g_model && t == 0.0) flux = 0.0;
  // Field by field: an aggregate initialiser has the compiler clear the whole record first.
  CalcResult out;
  out.flux = flux;
  out.optical_thickness = tau;
  out.transmission_fraction = t;
  out.buildup_factor = b->value;
  out.total_distance_cm = r;
  out.buildup_extrapolated_mfp = b->extrapolated_mfp;
  return out;
}

namespace {
// One line: the flux with build-up as calculate_uncollided_flux forms it; with `clamp`, a G-P
// model outside its data takes its nearest end's factor and `outside` says so.
Result<CalcResult> line_flux(Layers layers, Particle particle, const BuildupModel& model, double energy_ev,
                             double log_e, bool clamp, bool* outside) {
  if (energy_ev <= 0) return fail(err::InvalidEnergy{energy_ev});
  // The layers' Σ, on the stack for the usual few layers.
  constexpr size_t kInline = 8;
  double inline_sigma[kInline];
  std::vector<double> heap_sigma;
  std::span<double> sigma(inline_sigma, layers.size() <= kInline ? layers.size() : 0);
  if (layers.size() > kInline) {
    heap_sigma.resize(layers.size());
    sigma = heap_sigma;
  }
  auto ok = layer_sigmas(layers, particle, energy_ev, log_e, sigma);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return line_flux_from_sigmas(layers, sigma, particle, model, energy_ev, clamp, outside);
}
}  // namespace

Result<CalcResult> calculate_uncollided_flux(Layers layers, Particle particle, const BuildupModel& model,
                                             double energy_ev) {
  return line_flux(layers, particle, model, energy_ev, std::log(energy_ev), false, nullptr);
}

namespace {
// The weighted sums of the spectrum operations; with a geometry, also the dose. The build-up factor
// is the ratio of the result (dose, else flux) with build-up to the result without it.
Result<CalcResult> spectrum_result(Layers layers, const SpectrumLines& lines, Particle particle,
                                   const BuildupModel& model, const std::string_view* geometry,
                                   const StopCheck& stop) {
  auto norm = normalise_spectrum(lines);
  if (!norm) return std::unexpected(std::move(norm.error()));
  CalcResult out{std::nullopt, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0};
  CalcResult::SpectrumBuildup diag;
  diag.lines = norm->size();
  double dose = 0.0;
  // The result with and without build-up, and the parts of the former from the flagged lines, each
  // without the spreading 1/(4πR²), the same for every line (and infinite for an empty shield).
  double with = 0.0, without = 0.0, extrapolated = 0.0, outside = 0.0;
  for (const auto& [e, w] : *norm) {
    if (stop_requested(stop)) break;
    bool line_outside = false;
    const double log_e = std::log(e);
    auto r = line_flux(layers, particle, model, e, log_e, true, &line_outside);
    if (!r) return r;
    double h = 1.0;
    if (geometry) {
      auto coefficient = get_dose_coefficient(particle, *geometry, e, log_e);
      if (!coefficient) return std::unexpected(std::move(coefficient.error()));
      h = *coefficient;
      dose += w * ((r->flux * h) * PSV_TO_SV);
    }
    out.flux += w * r->flux;
    out.optical_thickness += w * r->optical_thickness;
    out.transmission_fraction += w * r->transmission_fraction;
    out.total_distance_cm = r->total_distance_cm;
    out.buildup_extrapolated_mfp = std::fmax(out.buildup_extrapolated_mfp, r->buildup_extrapolated_mfp);
    double attenuated = r->transmission_fraction * r->buildup_factor;
    if (r->transmission_fraction == 0.0) attenuated = 0.0;  // as the flux: nothing gets through
    const double part = w * (attenuated * h);
    with += part;
    without += w * (r->transmission_fraction * h);
    if (r->buildup_extrapolated_mfp > 0) {
      ++diag.extrapolated_lines;
      extrapolated += part;
    }
    if (line_outside) {
      ++diag.outside_lines;
      outside += part;
    }
  }
  // Nothing gets through (0 with and without build-up): there is nothing to build up.
  out.buildup_factor = without != 0 ? with / without : 1.0;
  if (with > 0) {
    diag.extrapolated_share = extrapolated / with;
    diag.outside_share = outside / with;
  }
  out.spectrum = diag;
  if (geometry) out.dose = dose;
  return out;
}
}  // namespace

Result<CalcResult> calculate_uncollided_flux_spectrum(Layers layers, const SpectrumLines& lines,
                                                      Particle particle, const BuildupModel& model,
                                                      const StopCheck& stop) {
  return spectrum_result(layers, lines, particle, model, nullptr, stop);
}

Result<CalcResult> calculate_dose_rate(Layers layers, Particle particle, const BuildupModel& model,
                                       std::string_view geometry, double energy_ev) {
  const double log_e = std::log(energy_ev);
  auto r = line_flux(layers, particle, model, energy_ev, log_e, false, nullptr);
  if (!r) return r;
  auto h = get_dose_coefficient(particle, geometry, energy_ev, log_e);
  if (!h) return std::unexpected(std::move(h.error()));
  r->dose = (r->flux * *h) * PSV_TO_SV;
  return r;
}

Result<CalcResult> calculate_dose_rate_spectrum(Layers layers, const SpectrumLines& lines, Particle particle,
                                                const BuildupModel& model, std::string_view geometry,
                                                const StopCheck& stop) {
  return spectrum_result(layers, lines, particle, model, &geometry, stop);
}

Result<CalcResult> calculate_flux(Layers layers, const Source& source, const BuildupModel& model,
                                  const StopCheck& stop) {
  if (const auto* t = std::get_if<buildup::Transport>(&model.model))
    return transport::transport_result(layers, source, nullptr, *t, stop);
  if (const auto* s = std::get_if<Spectrum>(&source.energy))
    return calculate_uncollided_flux_spectrum(layers, s->lines, source.particle, model, stop);
  return calculate_uncollided_flux(layers, source.particle, model, std::get<Mono>(source.energy).energy);
}

Result<CalcResult> calculate_dose(Layers layers, const Source& source, std::string_view geometry,
                                  const BuildupModel& model, const StopCheck& stop) {
  if (const auto* t = std::get_if<buildup::Transport>(&model.model))
    return transport::transport_result(layers, source, &geometry, *t, stop);
  if (const auto* s = std::get_if<Spectrum>(&source.energy))
    return calculate_dose_rate_spectrum(layers, s->lines, source.particle, model, geometry, stop);
  return calculate_dose_rate(layers, source.particle, model, geometry, std::get<Mono>(source.energy).energy);
}

Result<CalcResult> calculate_radionuclide_dose_rate(Layers layers, std::string_view nuclide,
                                                    double activity_bq, std::string_view geometry,
                                                    const BuildupModel& model, const DecayOptions& options,
                                                    Particle particle, const StopCheck& stop) {
  if (!(activity_bq > 0) || std::isinf(activity_bq)) return fail(err::InvalidActivity{activity_bq});
  SpectrumLines lines;
  double per_decay = 0.0;
  if (particle == Particle::Neutron) {
    auto neutrons = decay_neutrons(nuclide, options);
    if (!neutrons) return std::unexpected(std::move(neutrons.error()));
    lines = std::move(neutrons->lines);
    per_decay = neutrons->neutrons_per_decay;
  } else {
    auto photons = decay_photons(nuclide, options);
    if (!photons) return std::unexpected(std::move(photons.error()));
    lines = std::move(photons->lines);
    per_decay = photons->photons_per_decay;
  }
  auto per_particle =
      calculate_dose(layers, Source{Spectrum{std::move(lines)}, particle}, geometry, model, stop);
  if (!per_particle) return per_particle;
  return per_particle->scale(activity_bq * per_decay);  // particles per second
}

Result<double> dose_rate_unit_factor(std::string_view unit) {
  // Air kerma (Gy) has the same rate forms as the doses (Sv).
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"Sv/s", 1.0},         {"Sv/h", 3600.0},  {"mSv/h", 3.6e6},      {"uSv/h", 3.6e9},
      {"\u00b5Sv/h", 3.6e9}, {"nSv/h", 3.6e12}, {"Gy/s", 1.0},         {"Gy/h", 3600.0},
      {"mGy/h", 3.6e6},      {"uGy/h", 3.6e9},  {"\u00b5Gy/h", 3.6e9}, {"nGy/h", 3.6e12}};
  for (const auto& [name, factor] : kUnits)
    if (unit == name) return factor;
  return fail(err::UnknownUnit{std::string(unit)});
}

}  // namespace umbra
