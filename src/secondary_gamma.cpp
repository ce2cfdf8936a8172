#include "secondary_gamma.hpp"

#include "shield.hpp"

namespace umbra {

Result<SecondaryGammaResult> calculate_secondary_photon_dose_rate(Layers layers, std::string_view geometry,
                                                                  const BuildupModel& neutron_buildup,
                                                                  double energy_ev, const StopCheck& stop) {
  if (!(energy_ev > 0)) return fail(err::InvalidEnergy{energy_ev});
  ShieldEvaluator shield(layers, Source{Mono{energy_ev}, Particle::Neutron});
  shield.set_stop(stop);
  return shield.secondary(shield.whole(), geometry, neutron_buildup);
}

}  // namespace umbra
