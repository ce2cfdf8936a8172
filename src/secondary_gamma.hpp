#pragma once
//! Coupled neutron -> secondary-photon dose of a monoenergetic neutron point source.

#include <string_view>

#include "error.hpp"
#include "physics.hpp"

namespace umbra {

//! Doses at the outer surface, Sv per source neutron times source_strength.
struct SecondaryGammaResult {
  double neutron_dose;
  double secondary_photon_dose;
  double total_dose;
  double total_distance_cm;
  double source_strength = 1.0;

  //! The doses for a source of `strength` (a second scaling replaces the strength rather than
  //! compounding it). InvalidSourceStrength unless > 0.
  Result<SecondaryGammaResult> scale(double strength) const;
};

//! Neutron dose (point kernel with build-up) plus the dose of the uncollided photons the neutrons
//! produce: the emission density in every material layer is the neutron flux there (point kernel
//! from the centre with the build-up factor at the local neutron depth) times the photon
//! production of its nuclides (lines and continua); the photon point kernel, attenuated along the
//! straight chord through the concentric layers, is integrated over each layer's volume. `stop` is
//! polled between the emitting layers; after a stop request the result is meaningless.
Result<SecondaryGammaResult> calculate_secondary_photon_dose_rate(Layers layers, std::string_view geometry,
                                                                  const BuildupModel& neutron_buildup,
                                                                  double energy_ev,
                                                                  const StopCheck& stop = {});

}  // namespace umbra
