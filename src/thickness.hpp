#pragma once
//! The design thickness of one layer: the thickness at which a flux or dose falls to a target.

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "geometry/slab_shield.hpp"
#include "physics.hpp"
#include "stop.hpp"
#include "types.hpp"

namespace umbra {

//! A shield with one layer to size, and the result that must fall to the target.
struct ThicknessProblem {
  std::vector<types::Layer> layers;     //!< innermost first; the thickness of `index` is the unknown
  size_t index = 0;                     //!< the layer to size; it must have a material
  Source source;                        //!< any energy description
  std::optional<std::string> geometry;  //!< a dose geometry, or none for the flux
  BuildupModel model;                   //!< the build-up applied to the result
  double strength = 1.0;                //!< the result is per source particle × strength
  //! Keep the dose point where it is: the outermost layer, which must then be void, gives up (or
  //! takes) what the sized layer takes (or gives up). Otherwise the stack grows with the layer and
  //! the dose point moves outward with it.
  bool keep_dose_point = false;
  //! A slab shield: the layers are slabs, the result is at this geometry's dose point from its
  //! source shape (strength per unit of the shape). Without keep_dose_point, what lies beyond the
  //! sized slab's back face (the dose point, a source there) moves with it.
  std::optional<SlabGeometry> slab;
};

//! The number of sample points over [0, upper bracket] at which the result is checked to fall with
//! the thickness.
inline constexpr int kMonotoneSamples = 32;

//! The smallest thickness (cm) of layer `index` at which the result is at most `target`, to a
//! relative 1e-10 in the thickness (for a slab shield, as closely as its quadrature's tolerance
//! allows); the value returned meets the target. 0 when the target is met
//! without the layer. The root is bracketed by doubling from the layer's given thickness and found
//! on the logarithm of the result (Illinois regula falsi). Before answering, the result is sampled
//! at kMonotoneSamples thicknesses up to the bracket: one that rises with the thickness anywhere
//! there (a G-P build-up growing faster than the attenuation with the dose point kept, a fitted
//! build-up) has no unique answer and fails with ThicknessSolve naming where it rises. Other
//! failures: a strength that is not > 0 and finite (InvalidSourceStrength, checked first), a
//! target that is not > 0 and finite, a layer index outside the shield, a void layer to
//! size, keep_dose_point without an outer void layer (or with the sized layer the outermost), a
//! target not reached within the outer void's room or by 1e6 cm, and every error of the
//! calculation itself.
Result<double> solve_thickness(const ThicknessProblem& problem, double target, const StopCheck& stop = {});

}  // namespace umbra
