#pragma once
//! Radionuclide half-lives, decay chains and discrete photon lines (ENDF/B-VIII.1 decay
//! sublibrary, compiled in), and the photon spectrum of a named radionuclide.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "types.hpp"

namespace umbra {

//! One decay mode of a nuclide.
struct DecayMode {
  std::string_view label;     //!< ENSDF-style: "B-", "EC" (also beta+), "IT", "A", "B-N", "SF", ...
  std::string_view daughter;  //!< daughter key ("Ba137_m1"); empty for spontaneous fission
  double branching;           //!< fraction of the decays
};

//! The decay record of one nuclide or isomer: views into the embedded data.
struct DecayNuclide {
  std::string_view name;  //!< key: "Cs137", "Ba137_m1", "n1"
  size_t index;           //!< position in the sorted table
  double half_life;       //!< s; 0 for a stable nuclide, and where the evaluation gives only a
                          //!< lower limit (Te123: > 9.2e16 y; the double-beta emitters)
  bool stable;
  bool photon_continuum;  //!< the evaluation gives photons as a continuous spectrum too
  std::span<const double> gamma_energies, gamma_yields;  //!< eV, photons per decay; ascending energy
  std::span<const double> xray_energies, xray_yields;    //!< X-rays and annihilation photons
};

//! Number of nuclides in the decay table and the i-th one in name order.
size_t decay_nuclide_count();
DecayNuclide decay_nuclide_at(size_t i);

//! The record under that exact key.
std::optional<DecayNuclide> find_decay_nuclide(std::string_view key);

//! The decay modes of a nuclide, in the evaluation's order.
std::vector<DecayMode> decay_modes(const DecayNuclide& n);

//! The key of a nuclide name as users write it: the key itself ("Cs137", "Ba137_m1"), any letter
//! case ("cs137", "CS137"), a hyphen before the mass number ("Cs-137") and a metastable state
//! written "m", "mN", "_mN" or "-mN" after the mass number ("Tc99m", "Ba-137m", "Ir192m2").
//! Nothing when the text has none of these shapes; the key is not looked up.
std::optional<std::string> decay_key(std::string_view name);

//! The record of a name in any of the spellings of decay_key; UnknownNuclide (with the name as
//! given) when it is not in the decay table.
Result<DecayNuclide> lookup_decay_nuclide(std::string_view name);

//! A descendant is taken to be in secular equilibrium with the named nuclide, and its photons
//! added, when its half-life is at most this fraction of the named nuclide's: its equilibrium
//! activity then differs from the branching-weighted parent activity by T_p/(T_p - T_d) - 1,
//! at most about 1 %.
inline constexpr double kEquilibriumHalfLifeRatio = 0.01;
//! ... and at most this many seconds (30 days), so that it grows in within a year of a chemical
//! separation. The chain stops at the first descendant that fails either test (Ra-226 at Pb-210,
//! U-238 at U-234).
inline constexpr double kEquilibriumMaxHalfLife = 30.0 * 86400.0;

//! Which lines a radionuclide spectrum keeps.
struct DecayOptions {
  bool daughters = true;           //!< add the short-lived descendants in secular equilibrium
  bool xrays = true;               //!< add X-rays and annihilation photons (STYP 9)
  double min_energy_ev = 10000.0;  //!< drop lines below this energy (the photon dose grid starts here)
  double min_intensity = 0.0;      //!< drop lines below this many photons per decay
};

//! A member of the decay chain counted in a radionuclide spectrum.
struct ChainMember {
  std::string_view nuclide;
  size_t index;             //!< its position in the decay table
  double decays_per_decay;  //!< its decays per decay of the named nuclide (1 for the nuclide itself)
};

//! The photons emitted per decay of a named radionuclide (with its chain).
struct DecayPhotons {
  DecayNuclide nuclide;
  std::vector<ChainMember> chain;  //!< the nuclide first, then its descendants as reached
  SpectrumLines lines;             //!< (energy eV, photons per decay), ascending energy
  double photons_per_decay;        //!< sum of the line weights
};

//! The chain of a nuclide: itself (1 decay per decay), then, with `daughters`, every descendant
//! that passes the equilibrium tests above, with its decays summed over the branches that reach
//! it. Empty for a stable nuclide.
std::vector<ChainMember> decay_chain(const DecayNuclide& head, bool daughters);

//! The spontaneous-fission neutrons emitted per decay of a named radionuclide (with its chain).
struct DecayNeutrons {
  DecayNuclide nuclide;
  std::vector<ChainMember> chain;  //!< the nuclide first, then its descendants as reached
  SpectrumLines lines;             //!< (energy eV, neutrons per decay), ascending energy
  double neutrons_per_decay;       //!< sum of the line weights
};

//! The neutron spectrum of spontaneous fission of a radionuclide per decay: for every member of its
//! chain with a spontaneous-fission neutron spectrum in the decay data, that spectrum's lines (one
//! per interval of the evaluation's table, at its mean energy) times the member's decays per decay
//! and its spontaneous-fission branching ratio. The cuts min_energy_ev and min_intensity apply as
//! for photons; `xrays` does not. Only Cf-252 carries such a spectrum in ENDF/B-VIII.1 (ν̄ =
//! 3.7676, 3.09 % spontaneous fission: 0.1165 neutrons per decay). Fails with UnknownNuclide for a
//! name without decay data, NoDecayNeutrons for a stable nuclide, one without such a spectrum, or
//! when the cuts leave no line.
Result<DecayNeutrons> decay_neutrons(std::string_view name, const DecayOptions& options);

//! The discrete photon lines of a radionuclide per decay. Fails with UnknownNuclide for a name
//! without decay data, NoDecayPhotons for a stable nuclide, one whose chain has no discrete
//! photon line (continuum only or no photon data), or when the cuts leave no line. The cuts are
//! taken as given (the binding refuses negative or NaN ones).
Result<DecayPhotons> decay_photons(std::string_view name, const DecayOptions& options);

}  // namespace umbra
