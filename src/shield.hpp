#pragma once
//! The shield evaluator: one shield and one source, made once, answering the flux, the dose and
//! the coupled secondary-photon dose at the outer surface of every truncation of the shield.
//!
//! It holds each layer's macroscopic cross sections at the source energies and the running
//! optical depths, so a truncation costs a walk over the layers instead of new table lookups;
//! for the coupled dose it holds the photon emission of every layer, the photon cross sections
//! of every layer at every photon energy and the dose coefficients, and builds the chord tables
//! of the volume-integrated photon point kernel once per truncation.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "physics.hpp"
#include "secondary_gamma.hpp"
#include "stop.hpp"

namespace umbra {

//! Node counts of the volume integral of the photon point kernel.
struct KernelQuadrature {
  int radial_points = 5;       //!< Gauss-Legendre points per radial panel
  int radial_levels = 4;       //!< geometric panels toward each end of a shell (ratio 1/4)
  int angular_points = 5;      //!< Gauss-Legendre points per panel in ln d
  double angular_width = 1.5;  //!< widest panel in ln d
  int knots_per_decade = 4;    //!< photon energies per decade at which the kernel is computed
};

//! The uncollided photon fluence at radius R from a spherically symmetric emission density
//! s(r) in one shell [a, b] of a stack of concentric regions, as a quadrature over emission
//! radius and over the distance d to the detector point (variable ln d):
//!   Φ = ∫ dr s(r)·r/(2R) ∫ exp(−τ(r, d)) d(ln d),  d from |R − r| to R + r,
//! τ the optical depth along the straight chord, which can dip into inner regions. Nodes hold
//! their weight (including s(r)·r/(2R)) and the chord length in every region.
struct ChordTable {
  size_t regions = 0;          //!< chord lengths per node
  std::vector<double> weight;  //!< per node
  std::vector<double> length;  //!< node-major: length[node * regions + k], cm

  //! Σ weight·exp(−Σ_k μ_k·L_k − shift): the fluence for region attenuation coefficients μ
  //! (cm⁻¹), multiplied by exp(−shift).
  double fluence(std::span<const double> mu, double shift = 0.0) const;
  //! The fluence as above and, in `mean_length` (one per region), the fluence-weighted mean
  //! chord length in each region: minus the derivative of ln Φ with respect to that region's μ.
  double fluence(std::span<const double> mu, double shift, std::span<double> mean_length) const;
};

//! Chord table of emitting region `j`: `outer[k]` is the outer radius of region k (the inner one
//! of region 0 is 0), R ≥ outer[j] the detector radius (regions beyond R are not crossed: the
//! last region used is the one containing R, cut at R). `emission(r)` is the density at r.
//! With `column` (one entry per region crossed, each < `columns`), regions that share a column
//! (the same material, so the same μ at every energy) have their chord lengths summed into it,
//! and the table has `columns` lengths per node: a laminated shield of a few materials then
//! costs a few lengths per node instead of one per layer.
ChordTable make_chord_table(std::span<const double> outer, size_t j, double R,
                            const std::function<double(double)>& emission, const KernelQuadrature& q = {},
                            std::span<const size_t> column = {}, size_t columns = 0);

//! Radial nodes (radius, weight) of shell [a, b] seen from R: Gauss-Legendre panels shrinking
//! geometrically toward both ends, where the emission (near a point source) and the kernel
//! (near the detector, a logarithmic peak) change fastest.
std::vector<std::pair<double, double>> radial_nodes(double a, double b, const KernelQuadrature& q = {});

//! One shield and one source (particle and energies). Truncation rule: the layers inside r,
//! the layer that contains r cut at r (a layer starting within 1e-12 cm of r is left out).
class ShieldEvaluator {
 public:
  ShieldEvaluator(Layers layers, const Source& source);
  ~ShieldEvaluator();
  ShieldEvaluator(ShieldEvaluator&&) noexcept;

  //! A truncation: the first `count` layers, the last with thickness `last_thickness`.
  struct Truncation {
    size_t count = 0;
    double last_thickness = 0.0;
  };
  //! The whole shield.
  Truncation whole() const;
  //! The stack inside radius r (empty for r ≤ 1e-12 cm).
  Truncation truncate(double r) const;

  //! Uncollided flux per source particle at the outer surface, no build-up: bit for bit the
  //! flux of calculate_uncollided_flux(_spectrum) on the truncated stack.
  Result<double> flux(const Truncation& t);
  //! Dose per source particle at the outer surface, no build-up: bit for bit calculate_dose.
  Result<double> dose(const Truncation& t, std::string_view geometry);
  //! The coupled neutron -> secondary-photon dose of the truncated stack for a neutron of the
  //! source's largest energy (see calculate_secondary_photon_dose_rate).
  Result<SecondaryGammaResult> secondary(const Truncation& t, std::string_view geometry,
                                         const BuildupModel& neutron_buildup);
  //! The secondary-photon dose of the truncation divided by the same emission's dose with no
  //! attenuation of neutrons or photons anywhere (1 where nothing emits): the coupled
  //! response with the geometric spreading of its own source taken out.
  Result<double> secondary_transmission(const Truncation& t, std::string_view geometry);

  //! Node counts (tests check convergence with finer ones); clears what depends on them.
  void set_quadrature(const KernelQuadrature& q);
  //! With `exact`, the kernel is computed at every photon energy instead of interpolated
  //! between knot energies (tests compare the two).
  void set_exact_kernel(bool exact);
  //! Polled between the emitting regions of the coupled dose and between source lines; after a
  //! stop request results are meaningless.
  void set_stop(StopCheck stop) { stop_ = std::move(stop); }

  struct Coupled;

 private:
  Result<double> truncated_tau(size_t line, const Truncation& t, double* distance);
  //! The uncollided flux of one source line at the outer surface of t, no build-up.
  Result<double> line_flux(size_t line, const Truncation& t);
  // The coupled state for the source's largest energy and `geometry` (built on first need), and
  // the outer radius r_b[k] and neutron optical depth tau_b[k] at each layer boundary of t.
  struct NeutronDepths {
    std::vector<double> r_b, tau_b;
  };
  Result<NeutronDepths> coupled_depths(const Truncation& t, std::string_view geometry, double energy);
  // The photon dose of the truncation (radii r_b and neutron depths tau_b at the layer
  // boundaries) and, with bare_too, the same emission's dose without any attenuation.
  Result<std::pair<double, double>> photon_dose(const Truncation& t, const std::vector<double>& r_b,
                                                const std::vector<double>& tau_b, const BuildupModel& model,
                                                bool bare_too);

  std::vector<types::Layer> layers_;
  Source source_;
  std::vector<double> energies_;  // of the source lines, in order
  // Σ of layer k at source energy i: sigma_[i * layers + k]
  std::vector<Result<double>> sigma_;
  std::unique_ptr<Coupled> coupled_;
  KernelQuadrature quadrature_;
  bool exact_ = false;
  StopCheck stop_;
};

}  // namespace umbra
