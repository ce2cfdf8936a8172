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
  //! Per nuclide: the pointwise total neutron cross section (barns) from 10 keV up, for the
  //! uncollided flux of neutron transport.
  NeutronTotalXs,
};
//! Every table list, in the order of the enumeration.
inline constexpr std::array<TableSet, 16> kTableSets = {TableSet::NeutronRemovalXs,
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
                                                        TableSet::FluorescenceLines,
                                                        TableSet::NeutronTotalXs};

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

//! The group structure of the multigroup neutron library.
struct NeutronGroupStructure {
  std::span<const double> bounds;  //!< eV, descending, groups + 1 of them
  int groups = 0;
  int legendre_order = 0;  //!< highest Legendre moment L of the transfer
  int first_thermal = 0;   //!< upscatter reaches only the groups from this one on
  int edge_groups = 0;     //!< groups (from the top) with edge rows
  int edge_near = 0;       //!< destination groups of an edge row, from its own group down
  //! The background cross sections (barns per atom) of the self-shielding factors, descending from
  //! infinite dilution.
  std::span<const double> sigma0;
};
const NeutronGroupStructure& neutron_group_structure();

//! The multigroup constants of one nuclide (barns), views into the embedded data.
struct NeutronGroupNuclide {
  std::string_view name;
  std::span<const double> total;       //!< per group
  std::span<const double> correction;  //!< per group: σ_(L+1)(g → g), the extended transport correction
  //! Per source group g and moment l = 0..L, at [g (L + 1) + l]: the destination groups [lo, hi)
  //! stored, as lo · 256 + hi.
  std::span<const double> bands;
  std::span<const double> transfer;  //!< the stored moments, by g, then l, then destination
  //! Per edge group g, at [g (edge_near (L + 1) + 1)]: the P_0..P_L moments per collision at g's
  //! upper bound into groups g … g + edge_near − 1 (edge_near rows of L + 1), then the neutrons
  //! per such collision.
  std::span<const double> edges;
  //! Bondarenko factors of groups shielding_first … shielding_first + shielding_groups − 1, at
  //! [((g − shielding_first) · sigma0.size() + k) · 2]: of the total, then of the transfer rows,
  //! against the background sigma0[k].
  std::span<const double> shielding;
  int shielding_first = 0;
  int shielding_groups = 0;
};
//! The constants of a nuclide (a binary search over the sorted names).
std::optional<NeutronGroupNuclide> find_neutron_groups(std::string_view nuclide);

}  // namespace umbra
