#pragma once
//! Point-kernel transport: macroscopic cross sections, optical thickness, transmission,
//! uncollided flux with build-up, and dose, for one energy or a weighted spectrum.

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "buildup_gp.hpp"
#include "constants.hpp"
#include "decay.hpp"
#include "error.hpp"
#include "stop.hpp"
#include "types.hpp"

namespace umbra {

using Layers = std::span<const types::Layer>;

//! Build-up factor models B(μt), μt the total optical thickness.
namespace buildup {
struct None {};
struct Linear {
  double a;
};
struct Polynomial {
  std::vector<double> coeffs;
};
struct Taylor {
  double a, alpha1, alpha2;
};
struct Constant {
  double value;
};
//! The standard photon build-up factors of ANSI/ANS-6.4.3 (G-P fits), per photon energy.
using GeometricProgression = gp::Model;
//! The scattered photons computed by discrete-ordinates transport in the shells: the factor is
//! the transport total over the point kernel's uncollided result, for the whole source at once.
struct Transport {
  int directions = 16;       //!< Gauss–Legendre order
  double cell_depth = 0.1;   //!< radial lattice in mean free paths at the highest line
  bool fluorescence = true;  //!< fluorescence photons after photoelectric absorption
};
}  // namespace buildup

namespace transport {
struct TransportSolution;
}

//! A build-up model; parameters are used as given, unchecked.
struct BuildupModel {
  std::variant<buildup::None, buildup::Linear, buildup::Polynomial, buildup::Taylor, buildup::Constant,
               buildup::GeometricProgression, buildup::Transport>
      model;

  //! B at optical thickness mu_t for a particle of energy_ev (order of operations fixed). The five
  //! analytic models ignore the energy; transport has no factor of its own (NaN): it needs the whole
  //! problem (see calculate_flux and calculate_dose). A G-P model gives its single medium's value (NaN
  //! outside the medium's data or for a per-layer model, which needs the layers: see shield_buildup).
  double evaluate(double mu_t, double energy_ev) const;
  //! B of a model that does not depend on the energy (NaN for a G-P model).
  double evaluate(double mu_t) const;
};

//! B of a whole shield at one energy: `layer_tau` the layers' optical thicknesses (needed only by
//! a per-layer G-P model), `tau` their sum. `extrapolated_mfp` is tau when a G-P model read its
//! fits beyond their 40 mfp, else 0. Errors: a G-P model for neutrons, or one that does not fit
//! the energy or the layers (gp::shield_buildup).
//! With `clamp`, a G-P model takes the factor of the nearest end of its data for an energy outside
//! it (the lines of a spectrum) and notes `outside_data`, instead of failing.
struct ShieldBuildup {
  double value;
  double extrapolated_mfp;
  bool outside_data = false;
};
Result<ShieldBuildup> shield_buildup(const BuildupModel& model, Particle particle, double energy_ev,
                                     Layers layers, std::span<const double> layer_tau, double tau,
                                     bool clamp = false);

//! Result of a flux or dose calculation, per source particle unless scaled.
struct CalcResult {
  std::optional<double> dose;    //!< Sv per source particle, when a dose was asked for
  double flux;                   //!< cm⁻² per source particle, including build-up
  double optical_thickness;      //!< τ = Σ Σᵢ·tᵢ
  double transmission_fraction;  //!< exp(−τ)
  double buildup_factor;         //!< B applied
  double total_distance_cm;      //!< R, the sum of the thicknesses
  double source_strength = 1.0;  //!< strength baked into flux and dose
  //! The largest optical thickness beyond 40 mfp at which a G-P build-up was extrapolated; 0 when
  //! none (the bindings warn).
  double buildup_extrapolated_mfp = 0.0;
  //! For a spectrum: its number of lines, and the lines whose G-P factor was read beyond 40 mfp or
  //! at an energy outside the G-P data (the nearest end's factor), each with the share of the
  //! result (with build-up) that they carry. The bindings warn from these.
  struct SpectrumBuildup {
    size_t lines = 0;
    size_t extrapolated_lines = 0;
    double extrapolated_share = 0.0;
    size_t outside_lines = 0;
    double outside_share = 0.0;
  };
  std::optional<SpectrumBuildup> spectrum;
  //! With transport build-up: the solution (fluxes per source photon at the dose point, group
  //! structure, radial mesh, convergence).
  std::shared_ptr<const transport::TransportSolution> transport;

  //! The result for a source of `strength`: flux and dose scale with it, the rest stays; a second
  //! scaling replaces the strength rather than compounding it. InvalidSourceStrength unless > 0.
  Result<CalcResult> scale(double strength) const;
};

//! The factor that takes values per source strength `from` to strength `to`: to / from.
//! InvalidSourceStrength unless `to` > 0.
Result<double> strength_factor(double from, double to);

//! Macroscopic removal cross section of one layer at one energy, cm⁻¹ (0 for a void layer).
Result<double> layer_macro_xs(const types::Layer& layer, Particle particle, double energy_ev);

//! Σ of every layer at one energy (log_e = log(energy_ev)) into `sigma`, one per layer; the
//! errors of layer_macro_xs (the value returned means nothing).
Result<double> layer_sigmas(Layers layers, Particle particle, double energy_ev, double log_e,
                            std::span<double> sigma);

//! The flux of one energy (its result as calculate_uncollided_flux gives it, bit for bit) from the
//! layers' Σ at that energy (layer_sigmas): for callers that reuse one energy's Σ over many
//! thicknesses. With `clamp`, a G-P model outside its data takes its nearest end's factor and sets
//! `outside`.
Result<CalcResult> line_flux_from_sigmas(Layers layers, std::span<const double> sigma, Particle particle,
                                         const BuildupModel& model, double energy_ev, bool clamp = false,
                                         bool* outside = nullptr);

//! Uncollided transmission exp(−τ) through the layers at one energy (eV > 0).
Result<double> calculate_transmission_fraction(Layers layers, Particle particle, double energy_ev);

// The spectrum operations normalise the weights to a sum of 1 and poll `stop` between lines;
// after a stop request the result is meaningless.

//! Σ wᵢ exp(−τ(Eᵢ)) over the normalised lines.
Result<double> calculate_transmission_fraction_spectrum(Layers layers, const SpectrumLines& lines,
                                                        Particle particle, const StopCheck& stop = {});
//! Flux at the outer surface, exp(−τ)·B(τ)/(4πR²), per source particle; no dose.
Result<CalcResult> calculate_uncollided_flux(Layers layers, Particle particle, const BuildupModel& model,
                                             double energy_ev);
//! The line results weighted and summed field by field (R of the shield itself), except the
//! build-up factor: the ratio of the result with build-up to the result without (of the flux here,
//! of the dose in the dose operations), 1 when nothing gets through at all. A G-P model takes, for a line
//! outside its data, the factor of the nearest end of the data (a monoenergetic source there fails).
Result<CalcResult> calculate_uncollided_flux_spectrum(Layers layers, const SpectrumLines& lines,
                                                      Particle particle, const BuildupModel& model,
                                                      const StopCheck& stop = {});
//! The flux and the dose flux × h(E) in Sv (h the fluence-to-dose coefficient of the geometry).
Result<CalcResult> calculate_dose_rate(Layers layers, Particle particle, const BuildupModel& model,
                                       std::string_view geometry, double energy_ev);
//! The weighted sums of the line results, the dose included.
Result<CalcResult> calculate_dose_rate_spectrum(Layers layers, const SpectrumLines& lines, Particle particle,
                                                const BuildupModel& model, std::string_view geometry,
                                                const StopCheck& stop = {});
//! The flux of a source: its one line or its spectrum.
Result<CalcResult> calculate_flux(Layers layers, const Source& source, const BuildupModel& model,
                                  const StopCheck& stop = {});
//! The dose of a source: its one line or its spectrum.
Result<CalcResult> calculate_dose(Layers layers, const Source& source, std::string_view geometry,
                                  const BuildupModel& model, const StopCheck& stop = {});

//! The dose rate of a radionuclide of activity `activity_bq` (Bq) behind the layers: its decay
//! photons (decay_photons with `options`), or for neutrons its spontaneous-fission neutrons
//! (decay_neutrons), as a spectrum, the dose per particle scaled to the emission rate activity ×
//! particles per decay, so that `dose` is in Sv/s, `flux` in cm⁻²·s⁻¹ and `source_strength` in
//! particles/s. InvalidActivity unless the activity is > 0 and finite; the errors of
//! decay_photons or decay_neutrons and of calculate_dose.
Result<CalcResult> calculate_radionuclide_dose_rate(Layers layers, std::string_view nuclide,
                                                    double activity_bq, std::string_view geometry,
                                                    const BuildupModel& model, const DecayOptions& options,
                                                    Particle particle = Particle::Photon,
                                                    const StopCheck& stop = {});

//! The factor that turns a dose rate in Sv/s into `unit`: "Sv/s", "Sv/h", "mSv/h", "uSv/h" (also
//! "µSv/h") or "nSv/h"; UnknownUnit for any other text.
Result<double> dose_rate_unit_factor(std::string_view unit);

//! Lines with weights divided by their sum; InvalidEnergy(0) for an empty list or a sum <= 0.
Result<SpectrumLines> normalise_spectrum(const SpectrumLines& lines);

}  // namespace umbra
