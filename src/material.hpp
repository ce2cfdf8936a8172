#pragma once
//! Materials: composition, fraction type and density, their nuclide mass fractions and mixing.

#include <memory>
#include <string>

#include "composition.hpp"
#include "error.hpp"

namespace umbra {

//! What a shell is made of. Immutable once built; copies share the resolved mass fractions.
class Material {
 public:
  //! Validates density (> 0) and fractions (non-empty, each finite and > 0), then resolves the
  //! nuclide mass fractions once (an error in them is kept and reported when they are asked for).
  static Result<Material> new_(NuclideList composition, std::string fraction, double density);

  //! Mixes two materials by mass fractions of the components (normalised by their sum).
  static Result<Material> mass_mix(const Material& a, const Material& b, double frac_a, double frac_b);
  //! Mixes two materials by volume fractions of the components (normalised by their sum).
  static Result<Material> volume_mix(const Material& a, const Material& b, double frac_a,
                                     double frac_b);

  //! Nuclide mass fractions sorted by name, summing to 1 (or the error of the composition).
  const Result<NuclideList>& mass_fractions() const { return *resolved_; }

  //! Composition as supplied: keys in order, fractions not normalised.
  const NuclideList& composition() const { return composition_; }
  //! "mass" or "atom" as supplied (other values fail when the fractions are resolved).
  const std::string& fraction() const { return fraction_; }
  //! Density in g/cm³.
  double density() const { return density_; }

 private:
  Material(NuclideList composition, std::string fraction, double density);

  NuclideList composition_;
  std::string fraction_;
  double density_;
  std::shared_ptr<const Result<NuclideList>> resolved_;
};

//! Resolves a composition to nuclide mass fractions (mass or atom fraction type).
Result<NuclideList> resolve_mass_fractions(const NuclideList& composition, std::string_view fraction);

}  // namespace umbra
