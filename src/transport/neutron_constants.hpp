#pragma once
//! Multigroup neutron constants of a material from the compiled-in library: the nuclides' group
//! total cross sections, their P_L transfer moments (scattering and neutron-emitting reactions
//! with their multiplicities, upscatter among the thermal groups) and the extended transport
//! correction, mixed by atom density; and the pointwise total cross section of the uncollided
//! neutrons.

#include <memory>
#include <vector>

#include "data.hpp"
#include "error.hpp"
#include "material.hpp"
#include "transport/photon_groups.hpp"
#include "transport/sn_solver.hpp"

namespace umbra::transport {

//! A material as neutron transport sees it: atoms per barn·cm of each nuclide of the library.
struct NeutronComposition {
  struct Nuclide {
    NeutronGroupNuclide groups;
    EnergyTable total;  //!< pointwise total cross section (barns), 10 keV and up
    double density;     //!< atoms per barn·cm
  };
  std::vector<Nuclide> nuclides;
};

//! The nuclides of a material with their atom densities (UnknownNuclide for a key the library
//! lacks).
Result<NeutronComposition> neutron_composition(const Material& material);

//! The library's group structure (descending bounds).
const GroupStructure& neutron_groups();

//! The energy below which a source line's total cross section is its group's mean (the pointwise
//! table starts there).
inline constexpr double kPointwiseTotalFrom = 1.0e4;

//! Macroscopic total cross section (1/cm) at one energy: pointwise from kPointwiseTotalFrom up,
//! the mean of its group below.
double neutron_total(const NeutronComposition& composition, double energy);

//! The mean of the macroscopic total cross section (1/cm) over [lo, hi] in the material's own
//! narrow-resonance flux (1/(E Σ_t)): the harmonic mean in lethargy of the pointwise tables
//! (lo ≥ kPointwiseTotalFrom).
double neutron_total_mean(const NeutronComposition& composition, double lo, double hi);

//! The group constants of a composition for the solver, and the uncorrected moments a source
//! line's first collisions take.
struct NeutronMedium {
  GroupMedium groups;         //!< transport-corrected totals and within-group moments
  std::vector<double> total;  //!< uncorrected group totals (1/cm)
  int order = 0;              //!< highest Legendre moment L
  //! [(g · G + h) · (L + 1) + l]: uncorrected moment l from group g into group h (1/cm).
  std::vector<double> moments;
  //! Per edge group g, at [g · (edge_near · (L + 1) + 1)]: what a collision at g's upper bound
  //! gives, per collision (the nuclides' edge rows weighted by their pointwise total there): the
  //! moments into groups g … g + edge_near − 1, then the neutrons in all.
  std::vector<double> edges;
};

//! The P_0..P_L moments per collision that a source line's first collisions send into every group,
//! [h · (L + 1) + l]: into its own group and the next edge_near − 1 from the two edge rows around
//! the line, interpolated in lethargy (a line at a group's bottom has the next group's upper-bound
//! row), the rest from its group's mean row, scaled to the neutrons per collision of the
//! interpolated rows. A line without edge rows (below 10 keV) takes its group's mean row.
std::vector<double> line_collision_moments(const NeutronMedium& medium, double energy);

//! The constants of a composition, cached (32 kept; thread-safe).
std::shared_ptr<const NeutronMedium> neutron_medium(const NeutronComposition& composition);

}  // namespace umbra::transport
