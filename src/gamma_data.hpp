#pragma once
//! Neutron-induced photon production of every nuclide with an evaluation of it (compiled in):
//! discrete lines and continuous spectra per incident neutron energy.

#include <cstddef>
#include <cstdint>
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

//! The incident energies (lowest, highest) over which a nuclide's lines are tabulated ((0, 0)
//! without lines).
std::pair<double, double> gamma_line_range(const GammaNuclide& n);

//! One tabulated continuum spectrum: incident energy, photon energies, densities. Two spectra at
//! one incident energy are a step (the evaluation's histogram law): the upper one holds there.
struct GammaSpectrumView {
  double incident_energy;
  std::span<const double> photon_energies;
  std::span<const double> density;
  size_t index;  //!< position in the table of all spectra
};
//! The continua of a record: production grid and table, and spectra. The table is the production
//! cross section (barns), or, with a group, the photons per reaction of the reaction whose cross
//! section that group holds.
struct GammaContinuumView {
  std::span<const double> neutron_energies;
  std::span<const double> production;
  std::uint32_t group;
  std::vector<GammaSpectrumView> spectra;

  //! Production cross section (barns) at a neutron energy; 0 outside the tables.
  double production_at(double neutron_energy_ev) const;
};
std::vector<GammaContinuumView> gamma_continua(const GammaNuclide& n);

}  // namespace umbra
