#pragma once
//! Lookups over the compiled-in energy tables: neutron removal cross sections per nuclide, photon
//! removal cross sections per element, and ICRP 116 fluence-to-dose coefficients.

#include <optional>
#include <span>
#include <string_view>

#include "error.hpp"

namespace umbra {

//! A named table on an energy grid (eV); views into the embedded data.
struct EnergyTable {
  std::string_view name;
  std::span<const double> energies;
  std::span<const double> values;
};

//! Which compiled-in table list.
enum class TableSet { NeutronRemovalXs, PhotonRemovalXs, NeutronDoseCoefficients, PhotonDoseCoefficients };

//! Number of tables in a list.
size_t table_count(TableSet set);
//! The i-th table of a list (tables are sorted by name in byte order).
EnergyTable table_at(TableSet set, size_t i);
//! The table of that exact name (bisection over the sorted names).
std::optional<EnergyTable> find_table(TableSet set, std::string_view name);

//! Neutron removal cross section of a nuclide in barns.
Result<double> get_removal_cross_section(std::string_view nuclide, double energy_ev);

//! Photon removal cross section of an element in barns per atom.
Result<double> get_photon_removal_xs(std::string_view element, double energy_ev);

enum class Particle;

//! Fluence-to-effective-dose coefficient in pSv·cm²; the geometry is matched after full Unicode
//! upper-casing ("ap", "Ap", "AP").
Result<double> get_dose_coefficient(Particle particle, std::string_view geometry, double energy_ev);

}  // namespace umbra
