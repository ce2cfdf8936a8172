#pragma once
//! Many point-kernel results in one call: a shield at an array of energies, with the thickness of
//! one layer varied over an array, point by point or as a grid. Every point is, bit for bit, the
//! result of the single calculation of that energy and shield.

#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "geometry/slab_shield.hpp"
#include "physics.hpp"
#include "stop.hpp"
#include "types.hpp"

namespace umbra {

//! What a sweep computes at each point.
enum class SweepQuantity {
  Transmission,  //!< exp(−τ), as calculate_transmission_fraction
  Flux,          //!< the flux with build-up, as calculate_uncollided_flux
  Dose,          //!< the dose in Sv per source particle, as calculate_dose_rate
};

//! A sweep: the shield, the energies and the thicknesses of one layer.
struct SweepProblem {
  std::vector<types::Layer> layers;  //!< innermost first
  Particle particle = Particle::Photon;
  SweepQuantity quantity = SweepQuantity::Dose;
  std::string geometry;             //!< the dose geometry or response (Dose only)
  BuildupModel model;               //!< the build-up (Flux and Dose)
  std::vector<double> energies;     //!< eV; one value stands for every point
  bool vary_thickness = false;      //!< the thickness of layer `index` varies over `thicknesses`
  std::vector<double> thicknesses;  //!< cm; one value stands for every point
  size_t index = 0;                 //!< the layer whose thickness varies (< layers.size())
  //! Every energy with every thickness (energy-major), instead of energies and thicknesses taken
  //! pairwise (equal lengths, or one of them a single value).
  bool grid = false;
  //! A slab shield: the layers are slabs and each point is calculate_slab's result (Flux or Dose)
  //! at this geometry's dose point, per unit strength of its source shape; the dose point and a
  //! source beyond the swept slab move with its back face (with_slab_thickness).
  std::optional<SlabGeometry> slab;
};

//! The number of points of a sweep: 0 when an array is empty or when the arrays do not pair (the
//! caller checks which).
size_t sweep_points(const SweepProblem& problem);

//! Where point k of a sweep takes its values: the index of its energy, and of its thickness (0
//! when the thickness does not vary).
struct SweepPoint {
  size_t energy, thickness;
};
SweepPoint sweep_point(const SweepProblem& problem, size_t k);

//! What the bindings warn about: the points whose G-P build-up was read beyond its 40 mfp.
struct SweepOutcome {
  size_t extrapolated_points = 0;
  double extrapolated_mfp = 0.0;  //!< the largest such optical thickness
  size_t unconverged_points = 0;  //!< slab shields: points whose quadrature stopped short of its tolerance
  double worst_relative_error = 0.0;   //!< the largest estimated relative error of those
  size_t unconverged_transport = 0;    //!< transport build-up: points whose solve did not converge
  double worst_transport_error = 0.0;  //!< the largest estimated relative error of those
};

//! Fills `out` (sweep_points values) with the results. Errors: a thickness that is not > 0
//! (InvalidThickness) and those of the single calculation at the point; `failed_point` then names
//! the point. Polls `stop` every few hundred points; after a stop the values are meaningless.
//! Preconditions: `index` names a layer and the arrays pair (sweep_points > 0 or both empty).
Result<SweepOutcome> sweep(const SweepProblem& problem, std::span<double> out, size_t& failed_point,
                           const StopCheck& stop = {});

}  // namespace umbra
