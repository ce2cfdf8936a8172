#pragma once
//! Neutron-induced photon production of every nuclide with an evaluation of it (compiled in):
//! discrete lines and continuous spectra per incident neutron energy.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace umbra {

//! The photon-production record of one nuclide: views into the embedded data.
struct GammaNuclide {
  std::string_view name;
  size_t index;  //!< position in the sorted table
  size_t line_count;
  size_t continuum_count;
};

//! A continuum evaluated at one neutron energy.
struct GammaContinuum {
  std::vector<double> photon_energies;  //!< eV
  std::vector<double> density;          //!< per eV
  double production_xs;                 //!< barns
};

//! The record of a nuclide with photon-production data, if any.
std::optional<GammaNuclide> lookup_gamma_nuclide(std::string_view name);

//! Number of records and the i-th record in name order.
size_t gamma_nuclide_count();
GammaNuclide gamma_nuclide_at(size_t i);

//! Discrete lines produced by a neutron of energy E: (photon energy eV, production barns), lines
//! with zero production left out, nothing outside the incident grid; empty for a name without a
//! photon-production record.
std::vector<std::pair<double, double>> get_gamma_lines(std::string_view nuclide, double neutron_energy_ev);

//! Continua produced by a neutron of energy E: one entry per table with production > 0; the
//! spectrum is the tabulated one nearest in incident energy outside the table, else the linear
//! blend of the bracketing pair on the union of their photon grids; empty for a name without a
//! photon-production record.
std::vector<GammaContinuum> get_gamma_continuum(std::string_view nuclide, double neutron_energy_ev);

//! The incident-energy grid of a nuclide's lines (empty without lines).
std::span<const double> gamma_line_grid(const GammaNuclide& n);

//! One tabulated continuum spectrum: incident energy, photon energies, densities.
struct GammaSpectrumView {
  double incident_energy;
  std::span<const double> photon_energies;
  std::span<const double> density;
  size_t index;  //!< position in the table of all spectra
};
//! The continua of a record: production grid, production cross sections and spectra.
struct GammaContinuumView {
  std::span<const double> neutron_energies;
  std::span<const double> production_xs;
  std::vector<GammaSpectrumView> spectra;
};
std::vector<GammaContinuumView> gamma_continua(const GammaNuclide& n);

}  // namespace umbra
