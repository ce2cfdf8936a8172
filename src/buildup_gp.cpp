#include "buildup_gp.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "data.hpp"
#include "format.hpp"
#include "interpolation.hpp"

namespace umbra::gp {

namespace {
constexpr std::array<std::string_view, 5> kMedia = {"air", "concrete", "iron", "lead", "water"};
constexpr std::array<std::string_view, 2> kResponses = {"exposure", "energy_absorption"};

// (tanh(x/Xk − 2) − tanh(−2)) / (1 − tanh(−2)) with tanh(−2) evaluated once.
const double kTanhMinus2 = std::tanh(-2.0);

// ln-ln between two positive values, the end values exactly at the ends.
double log_log(double y0, double y1, double t) {
  if (t == 0.0) return y0;
  if (t == 1.0) return y1;
  return std::exp(std::log(y0) + t * (std::log(y1) - std::log(y0)));
}
// Linear in ln E.
double lin_log(double y0, double y1, double t) {
  if (t == 0.0) return y0;
  if (t == 1.0) return y1;
  return y0 + t * (y1 - y0);
}
}  // namespace

std::span<const std::string_view> media() { return kMedia; }
std::span<const std::string_view> responses() { return kResponses; }

std::optional<Response> parse_response(std::string_view name) {
  if (name == kResponses[0]) return Response::Exposure;
  if (name == kResponses[1]) return Response::EnergyAbsorption;
  return std::nullopt;
}

std::string_view response_name(Response r) { return kResponses[r == Response::Exposure ? 0 : 1]; }

std::optional<Set> find_set(std::string_view medium, Response response) {
  const std::string_view* name = nullptr;
  for (const auto& m : kMedia)
    if (m == medium) name = &m;
  if (!name) return std::nullopt;
  const std::string prefix = std::string(medium) + " " + std::string(response_name(response)) + " ";
  constexpr std::array<std::string_view, 5> coefficient = {"b", "c", "a", "Xk", "d"};
  std::array<EnergyTable, 5> t;
  for (size_t k = 0; k < coefficient.size(); ++k) {
    auto found = find_table(TableSet::GpBuildup, prefix + std::string(coefficient[k]));
    if (!found) return std::nullopt;
    t[k] = *found;
    // The five tables of a set share one grid (stored once).
    if (t[k].energies.data() != t[0].energies.data() || t[k].energies.size() != t[0].energies.size())
      return std::nullopt;
  }
  return Set{*name,       response,    t[0].energies, t[0].log_energies, t[0].values,
             t[1].values, t[2].values, t[3].values,   t[4].values};
}

bool covers(const Set& set, double energy_ev) {
  return energy_ev >= set.energies.front() && energy_ev <= set.energies.back();
}

Result<Coefficients> coefficients(const Set& s, double energy_ev, bool clamp) {
  const auto& e = s.energies;
  if (clamp && !std::isnan(energy_ev)) energy_ev = std::clamp(energy_ev, e.front(), e.back());
  if (!covers(s, energy_ev))
    return fail(err::InvalidBuildup{"energy " + display(energy_ev) +
                                    " eV is outside the G-P build-up data of " + std::string(s.medium) +
                                    " (" + std::string(response_name(s.response)) + "): [" +
                                    display(e.front()) + ", " + display(e.back()) + "] eV"});
  size_t l = grid_interval(e, energy_ev);
  double t;
  if (e[l + 1] == e[l])  // the upper side of a step (an absorption edge)
    t = 1.0;
  else if (energy_ev == e[l])
    t = 0.0;
  else if (energy_ev == e[l + 1])
    t = 1.0;
  else
    t = (std::log(energy_ev) - s.log_energies[l]) / (s.log_energies[l + 1] - s.log_energies[l]);
  return Coefficients{log_log(s.b[l], s.b[l + 1], t), log_log(s.c[l], s.c[l + 1], t),
                      lin_log(s.a[l], s.a[l + 1], t), log_log(s.xk[l], s.xk[l + 1], t),
                      lin_log(s.d[l], s.d[l + 1], t)};
}

double buildup_factor(const Coefficients& k, double x) {
  if (!(x > 0)) return x == 0 ? 1.0 : std::nan("");
  double kx = k.c * std::pow(x, k.a) + k.d * (std::tanh(x / k.xk - 2.0) - kTanhMinus2) / (1.0 - kTanhMinus2);
  // (K^x − 1)/(K − 1) without cancellation near K = 1; its limit there is x.
  double growth = kx == 1.0 ? x : std::expm1(x * std::log1p(kx - 1.0)) / (kx - 1.0);
  return 1.0 + (k.b - 1.0) * growth;
}

Result<ShieldValue> shield_buildup(const Model& model, double energy_ev, std::span<const types::Layer> layers,
                                   std::span<const double> layer_tau, double tau, bool clamp) {
  const bool extrapolated = tau > MAX_MFP;
  if (!model.per_layer) {
    auto k = coefficients(*model.sets.front(), energy_ev, clamp);
    if (!k) return std::unexpected(std::move(k.error()));
    return ShieldValue{buildup_factor(*k, tau), extrapolated, !covers(*model.sets.front(), energy_ev)};
  }
  if (model.sets.size() != layers.size())
    return fail(err::InvalidBuildup{"G-P build-up with " + std::to_string(model.sets.size()) +
                                    " media (one per layer) for a shield of " +
                                    std::to_string(layers.size()) + " layers"});
  for (size_t n = 0; n < layers.size(); ++n)
    if (layers[n].material && !model.sets[n])
      return fail(err::InvalidBuildup{"G-P build-up: layer " + std::to_string(n + 1) +
                                      " has a material but no medium (None is for void layers only)"});
  // Broder: 1 + Σ [Bₙ(Tₙ) − Bₙ(Tₙ₋₁)]; a layer adding no depth adds nothing.
  double b = 1.0, depth = 0.0;
  bool outside = false;
  for (size_t n = 0; n < layers.size(); ++n) {
    double next = depth + layer_tau[n];
    if (model.sets[n]) {
      auto k = coefficients(*model.sets[n], energy_ev, clamp);
      if (!k) return std::unexpected(std::move(k.error()));
      outside = outside || !covers(*model.sets[n], energy_ev);
      if (layer_tau[n] != 0.0) b += buildup_factor(*k, next) - buildup_factor(*k, depth);
    }
    depth = next;
  }
  return ShieldValue{b, extrapolated, outside};
}

}  // namespace umbra::gp
