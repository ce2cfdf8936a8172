#pragma once
//! Weight-window planning for a spherical Monte Carlo mesh: importance function, radial grid,
//! energy groups, lower bounds and the plan builder with its skip-gate.

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "physics.hpp"

namespace umbra {

//! The tally quantity that drives the weight-window map.
struct Quantity {
  enum class Kind { Flux, Dose, SecondaryPhotonDose } kind;
  std::string geometry;  //!< dose geometry as given (unchecked)
};

// The planning functions poll `stop` between evaluations; after a stop request their result is
// meaningless.

//! Importance of the quantity at radius r: 1 at the source and inside a central void. For flux
//! and dose, the point-kernel response of the shield inside r with the 1/(4πr²) spreading taken
//! out; for the secondary-photon dose, the coupled photon dose of the shield inside r over the dose
//! of the same emission without attenuation (the photons come from the whole volume, whose own
//! spreading is not 1/(4πr²)).
Result<double> importance_at(Layers layers, const Source& source, const Quantity& quantity, double r_cm,
                             const StopCheck& stop = {});

//! The most edges a radial grid may have; a finer request fails before any edge is placed.
inline constexpr size_t kMaxRadialEdges = 100000;

//! Radial bin edges: layer boundaries, subdivided every log_ratio_per_bin e-folds of importance,
//! bins narrower than min_bin_width_cm merged. More than kMaxRadialEdges edges: LimitExceeded.
Result<std::vector<double>> build_radial_grid(Layers layers, const Source& source, const Quantity& quantity,
                                              double log_ratio_per_bin, double min_bin_width_cm,
                                              const StopCheck& stop = {});

//! Simple statistics of a grid.
struct GridDiagnostics {
  size_t n_bins;
  double min_bin_width_cm;
  double max_bin_width_cm;
  size_t bins_in_voids;
  double total_thickness_cm;
};
GridDiagnostics grid_diagnostics(const std::vector<double>& r_grid, Layers layers,
                                 const StopCheck& stop = {});

//! Two energy edges (eV) from the source energies and the target particle.
std::vector<double> auto_energy_bounds(const Source& source, Particle target);

//! Lower bounds per energy group and radial bin, normalised to a largest value of 1.
std::vector<std::vector<double>> lower_bounds_on_grid_energy(Layers layers, const Source& source,
                                                             const Quantity& quantity,
                                                             const std::vector<double>& r_grid,
                                                             const std::vector<double>& energy_bounds,
                                                             const StopCheck& stop = {});

//! A ready-to-attach weight-window plan.
struct WeightWindowPlan {
  std::vector<double> r_grid;
  std::vector<double> energy_bounds;
  std::vector<std::vector<double>> lower_bounds;  //!< (nE, nr)
  double tau_total;
};

//! Energy-resolved lower bounds from the point-kernel adjoint: a particle of group g at radius r
//! is worth the importance of a point source of the group's energy under the shield beyond r;
//! the lower bound is the source's importance over that, 1 for the source's group in the
//! innermost bin, clamped to [1e-300, 1e30]. A stop request ends it early (rows then incomplete).
Result<std::vector<std::vector<double>>> adjoint_lower_bounds(Layers layers, const Source& source,
                                                              const Quantity& quantity,
                                                              const std::vector<double>& r_grid,
                                                              const std::vector<double>& energy_bounds,
                                                              const StopCheck& stop = {});

//! A plan, or none when the shield is shallower than three e-folds or has fewer than three bins.
//! energy_groups 0: the one-group forward plan; n > 0: n logarithmic groups with adjoint bounds.
Result<std::optional<WeightWindowPlan>> build_weight_windows_maybe(
    Layers layers, const Source& source, const Quantity& quantity, Particle target, double log_ratio_per_bin,
    double min_bin_width_cm, size_t energy_groups = 0, const StopCheck& stop = {});

}  // namespace umbra
