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
};

//! Neutron dose (point kernel with build-up) plus the dose of the photons the neutrons produce:
//! each material layer is a shell concentrated at its mid-radius, emitting the lines and continua
//! of its nuclides at the mid-layer neutron flux, attenuated through the outer half-layer and
//! every layer beyond.
Result<SecondaryGammaResult> calculate_secondary_photon_dose_rate(Layers layers, std::string_view geometry,
                                                                  const BuildupModel& neutron_buildup,
                                                                  double energy_ev);

}  // namespace umbra
