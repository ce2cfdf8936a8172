#pragma once
//! Lookups over the compiled-in energy tables: neutron removal cross sections per nuclide, photon
//! removal cross sections per element, ICRP 116 fluence-to-dose coefficients and the G-P build-up
//! coefficients. The photon-production records are in gamma_data.hpp.

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "error.hpp"
#include "interpolation.hpp"
#include "particle.hpp"

namespace umbra {

//! A named table on an energy grid (eV); views into the embedded data.
struct EnergyTable {
  std::string_view name;
  std::span<const double> energies;
  std::span<const double> values;
  //! Natural logarithms of energies and values, computed once per process so that an
  //! interpolation needs only the logarithm of its query.
  std::span<const double> log_energies = {};
  std::span<const double> log_values = {};
  //! The grid's index by log energy (built with the logarithms).
  GridIndex index = {};
};

//! Which compiled-in table list. GpBuildup: the G-P photon build-up coefficients of ANSI/ANS-6.4.3,
//! tables named "{medium} {response} {coefficient}" (see buildup_gp.hpp). The responses beyond
//! effective dose: "air_kerma" (photons, air kerma free-in-air per fluence, pGy·cm², ICRP 116's
//! E/Φ over E/K) and "H*(10)" (photons and neutrons, ambient dose equivalent per fluence, pSv·cm²,
//! ICRP 74).
enum class TableSet {
  NeutronRemovalXs,
  PhotonRemovalXs,
  NeutronDoseCoefficients,
  PhotonDoseCoefficients,
  GpBuildup,
  NeutronResponses,
  PhotonResponses,
  //! The photon interaction components per element (barns per atom) from 1 keV to 100 MeV on one
  //! grid per element: coherent, incoherent, photoelectric, and pair production in the fields of
  //! the nucleus and of the electrons together.
  PhotonCoherentXs,
  PhotonIncoherentXs,
  PhotonPhotoelectricXs,
  PhotonPairXs,
  //! Per element: the incoherent scattering function S(x, Z) and the coherent form factor F(x, Z);
  //! their "energies" are the momentum-transfer variable x = sin(θ/2)/λ in Å⁻¹.
  IncoherentScatteringFunction,
  CoherentFormFactor,
  //! Per subshell with a binding energy of at least 1 keV, named "{element} {shell}" ("Pb K",
  //! "Pb L1"): its photoelectric cross section (barns per atom) from its threshold up.
  SubshellPhotoelectricXs,
  //! Per such subshell: the fluorescence photons of the whole relaxation cascade that follows a
  //! vacancy in it, the "energies" being the photon energies (eV) and the values the photons per
  //! vacancy (lines of at least 1 keV and 1e-4 photons per vacancy).
  FluorescenceLines,
};
//! Every table list, in the order of the enumeration.
inline constexpr std::array<TableSet, 15> kTableSets = {TableSet::NeutronRemovalXs,
                                                        TableSet::PhotonRemovalXs,
                                                        TableSet::NeutronDoseCoefficients,
                                                        TableSet::PhotonDoseCoefficients,
                                                        TableSet::GpBuildup,
                                                        TableSet::NeutronResponses,
                                                        TableSet::PhotonResponses,
                                                        TableSet::PhotonCoherentXs,
                                                        TableSet::PhotonIncoherentXs,
                                                        TableSet::PhotonPhotoelectricXs,
                                                        TableSet::PhotonPairXs,
                                                        TableSet::IncoherentScatteringFunction,
                                                        TableSet::CoherentFormFactor,
                                                        TableSet::SubshellPhotoelectricXs,
                                                        TableSet::FluorescenceLines};

//! Number of tables in a list.
size_t table_count(TableSet set);
//! The i-th table of a list (tables are sorted by name in byte order).
EnergyTable table_at(TableSet set, size_t i);
//! The table of that exact name (a hash lookup; the name maps are built once, on first use).
std::optional<EnergyTable> find_table(TableSet set, std::string_view name);

//! Neutron removal cross section of a nuclide in barns.
Result<double> get_removal_cross_section(std::string_view nuclide, double energy_ev);

//! Photon removal cross section of an element in barns per atom.
Result<double> get_photon_removal_xs(std::string_view element, double energy_ev);

//! The table get_dose_coefficient reads for a geometry or response name, resolved once per process
//! for the exact table names; null when the name is not one exactly (get_dose_coefficient then
//! matches it as it documents).
const EnergyTable* dose_table(Particle particle, std::string_view geometry);

//! Fluence-to-effective-dose coefficient in pSv·cm²; the geometry is matched after full Unicode
//! upper-casing ("ap", "Ap", "AP"). A response name instead of a geometry ("air_kerma" for photons,
//! in pGy·cm²; "H*(10)", in pSv·cm²) reads that response's table, matched exactly.
Result<double> get_dose_coefficient(Particle particle, std::string_view geometry, double energy_ev);
//! The same with log(energy_ev) supplied (read only when energy_ev > 0).
Result<double> get_dose_coefficient(Particle particle, std::string_view geometry, double energy_ev,
                                    double log_energy);

}  // namespace umbra
