#pragma once
//! Standard photon build-up factors: the geometric-progression (G-P) fits of ANSI/ANS-6.4.3-1991
//! for a point isotropic source in an infinite medium (air, water, ordinary concrete, iron, lead;
//! exposure and energy-absorption responses), and Broder's rule for shields of several media.
//!
//! With x the depth in mean free paths at the photon energy (Harima et al.):
//!   K(x) = c·x^a + d·(tanh(x/Xk − 2) − tanh(−2)) / (1 − tanh(−2))
//!   B(x) = 1 + (b − 1)·(K^x − 1)/(K − 1)    (B = 1 + (b − 1)·x when K = 1)
//! The coefficients are interpolated between the standard's energies: b, c and Xk log–log, a and
//! d linearly in ln E; they are not interpolated across the lead K edge (the compiled-in grid
//! holds it as a step). The fits cover 0–40 mfp; beyond that the formula is continued and the
//! value marked as extrapolated.
//!
//! Mean free paths: the standard's build-up factors were computed without coherent scattering
//! and its depths are in mean free paths of the attenuation coefficient without it. The
//! transport core's photon removal cross sections keep half of coherent scattering, and the
//! model is evaluated at the core's optical thickness; where coherent scattering matters (lead
//! near 0.5–1 MeV: 2–4 % of the coherent-free attenuation) the depth is that much larger than the
//! standard's, and B is read slightly deeper than the standard would.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "types.hpp"

namespace umbra::gp {

//! The response the build-up factor is defined for.
enum class Response {
  Exposure,          //!< air kerma (exposure) at the point
  EnergyAbsorption,  //!< energy absorbed in the medium itself
};

//! Depth (mfp) up to which the fits hold.
inline constexpr double MAX_MFP = 40.0;

//! Names of the media with compiled-in coefficients, in byte order.
std::span<const std::string_view> media();
//! Names of the responses: "exposure", "energy_absorption".
std::span<const std::string_view> responses();
//! The response of that exact name; none for any other text.
std::optional<Response> parse_response(std::string_view name);
//! The name of a response, as parse_response reads it.
std::string_view response_name(Response r);

//! The five G-P coefficients at one energy.
struct Coefficients {
  double b, c, a, xk, d;
};

//! One medium's coefficient set for one response: tables on one energy grid (eV), views into the
//! embedded data.
struct Set {
  std::string_view medium;
  Response response;
  std::span<const double> energies, log_energies;
  std::span<const double> b, c, a, xk, d;
};

//! The set of a medium and response; nothing for an unknown medium.
std::optional<Set> find_set(std::string_view medium, Response response);

//! Coefficients at an energy (eV); InvalidBuildup outside the set's energies (or NaN). With
//! `clamp`, an energy outside them takes the coefficients of the nearest end of the data instead.
Result<Coefficients> coefficients(const Set& set, double energy_ev, bool clamp = false);

//! Whether an energy lies within a set's data.
bool covers(const Set& set, double energy_ev);

//! B at x mean free paths (x <= 0 gives 1).
double buildup_factor(const Coefficients& k, double x);

//! The G-P model of the transport core: one medium for the whole shield, or one per layer.
struct Model {
  //! One set (`per_layer` false), or one per layer, innermost first, nothing for a void layer.
  std::vector<std::optional<Set>> sets;
  bool per_layer = false;
  Response response = Response::Exposure;
};

//! B of a shield, whether any depth read lies beyond MAX_MFP, and whether the energy lay outside
//! a medium's data (only with `clamp`: the factor is then the nearest end's).
struct ShieldValue {
  double value;
  bool extrapolated;
  bool outside_data = false;
};

//! B of a shield at one photon energy from its layers (innermost first), their optical
//! thicknesses `layer_tau` (needed only by a per-layer model; may be empty otherwise) and their sum
//! `tau`. One medium: B(tau). One medium per layer: Broder's sum
//!   B = 1 + Σₙ [Bₙ(Tₙ) − Bₙ(Tₙ₋₁)],  Tₙ = τ₁ + … + τₙ,
//! each layer's build-up growing as in its own medium from the depth at which it begins.
//! Errors: energy outside a medium's data (unless `clamp`: see coefficients); a per-layer model
//! whose list does not match the layers or gives no medium for a layer with a material.
Result<ShieldValue> shield_buildup(const Model& model, double energy_ev, std::span<const types::Layer> layers,
                                   std::span<const double> layer_tau, double tau, bool clamp = false);

}  // namespace umbra::gp
