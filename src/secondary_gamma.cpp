/*
 * Runs one coupled calculation on a temporary ShieldEvaluator and rescales finished results to
 * another source strength.
 */
#include "secondary_gamma.hpp"

#include "shield.hpp"

namespace umbra {

Result<SecondaryGammaResult> SecondaryGammaResult::scale(double strength) const {
  // Relative to the strength already applied: going from 2 to 6 multiplies the doses by 3.
  auto f = strength_factor(source_strength, strength);
  if (!f) return std::unexpected(f.error());
  SecondaryGammaResult r = *this;
  r.neutron_dose *= *f;
  r.secondary_photon_dose *= *f;
  r.total_dose *= *f;
  r.source_strength = strength;
  return r;
}

Result<SecondaryGammaResult> calculate_secondary_photon_dose_rate(Layers layers, std::string_view geometry,
                                                                  const BuildupModel& neutron_buildup,
                                                                  double energy_ev, const StopCheck& stop) {
  // Negated so that NaN is refused too.
  if (!(energy_ev > 0)) return fail(err::InvalidEnergy{energy_ev});
  ShieldEvaluator shield(layers, Source{Mono{energy_ev}, Particle::Neutron});
  // Must precede secondary(), whose loop over the emitting regions polls it.
  shield.set_stop(stop);
  return shield.secondary(shield.whole(), geometry, neutron_buildup);
}

}  // namespace umbra
