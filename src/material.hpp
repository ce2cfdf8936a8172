#pragma once
//! Materials: composition, fraction type and density, their nuclide mass fractions and mixing.

#include <memory>
#include <string>

#include "composition.hpp"
#include "data.hpp"
#include "error.hpp"

namespace umbra {

//! One nuclide of a material with its tables resolved once: the neutron table of the nuclide, the
//! photon table of its element, and its atomic mass (absent tables are reported when used).
struct NuclideRef {
  std::string_view nuclide;  //!< view into the material's mass-fraction list
  double mass_fraction;
  std::optional<EnergyTable> neutron;
  std::string element;
  std::optional<EnergyTable> photon;
  Result<double> atomic_mass;
};

//! What a shell is made of. Immutable once built: copies share one state (composition, fraction
//! type, density and the resolved nuclides), so taking a copy costs a reference count.
class Material {
 public:
  //! Validates density (> 0) and fractions (non-empty, each finite and > 0), then resolves the
  //! nuclide mass fractions once (an error in them is kept and reported when they are asked for).
  static Result<Material> new_(NuclideList composition, std::string fraction, double density);

  //! Mixes two materials by mass fractions of the components (normalised by their sum).
  static Result<Material> mass_mix(const Material& a, const Material& b, double frac_a, double frac_b);
  //! Mixes two materials by volume fractions of the components (normalised by their sum).
  static Result<Material> volume_mix(const Material& a, const Material& b, double frac_a, double frac_b);

  //! Nuclide mass fractions sorted by name, summing to 1 (or the error of the composition).
  const Result<NuclideList>& mass_fractions() const { return state_->fractions; }
  //! The same nuclides with their tables resolved (empty when the fractions failed).
  const std::vector<NuclideRef>& nuclides() const { return state_->nuclides; }

  //! Composition as supplied: keys in order, fractions not normalised.
  const NuclideList& composition() const { return state_->composition; }
  //! "mass" or "atom" as supplied (other values fail when the fractions are resolved).
  const std::string& fraction() const { return state_->fraction; }
  //! Density in g/cm³.
  double density() const { return state_->density; }
  //! The same value for every copy of this material (its shared state).
  const void* identity() const { return state_.get(); }

 private:
  struct State {
    NuclideList composition;
    std::string fraction;
    double density;
    Result<NuclideList> fractions;
    std::vector<NuclideRef> nuclides;
  };
  explicit Material(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;
};

//! Resolves a composition to nuclide mass fractions (mass or atom fraction type).
Result<NuclideList> resolve_mass_fractions(const NuclideList& composition, std::string_view fraction);

}  // namespace umbra
