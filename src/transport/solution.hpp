#pragma once
//! What a transport solve in the shells gives: the fluxes at the dose point per source particle,
//! by line (uncollided) and by group (scattered and secondary), the radial solution and how the
//! solve converged.

#include <numeric>
#include <vector>

namespace umbra::transport {

//! Fluxes at the dose point per source particle, and the radial solution.
struct TransportSolution {
  std::vector<double> bounds;       //!< group bounds (eV), descending
  std::vector<double> line_energy;  //!< source lines (eV)
  std::vector<double>
      line_flux;  //!< uncollided flux of each line at the dose point (cm⁻²), full cross sections
  std::vector<double> group_flux;  //!< scattered and secondary flux per group at the dose point (cm⁻²)
  double dose_point = 0.0;         //!< radius of the dose point (cm)
  double outer_material = 0.0;     //!< outer radius of the last material shell (cm)
  std::vector<double> mesh;        //!< radial cell edges (cm)
  std::vector<double> cell_flux;   //!< [g * cells + i]: scattered flux, cell average (cm⁻²); NaN in a void
  int iterations = 0;              //!< within-group iterations, summed over the groups
  double residual = 0.0;           //!< largest estimated relative error of a group's flux
  double balance = 0.0;            //!< largest relative imbalance of a group
  bool converged = true;
  bool stopped = false;

  //! Σ line_flux
  double uncollided() const { return std::accumulate(line_flux.begin(), line_flux.end(), 0.0); }
  //! Σ group_flux
  double scattered() const { return std::accumulate(group_flux.begin(), group_flux.end(), 0.0); }
};

}  // namespace umbra::transport
