#pragma once
//! The point kernel for shields of parallel slabs: any source shape, any dose point. The slabs are
//! stacked along +z from z = 0, in the order given; each ray from a source point to the dose point
//! crosses them obliquely and, from a volume with a material, first crosses the rest of the volume.
//!
//! Along a ray of length R the kernel is that of a point source at the centre of spherical shells
//! whose thicknesses are the ray's path lengths: the source material first (a self-absorbing
//! volume), then the slabs in the order the ray crosses them, then the void to the dose point:
//!   dΦ = S dV · exp(−Σⱼ Σⱼ ℓⱼ) · B / (4π R²),
//! with the same cross sections, build-up models (a G-P model with one medium per layer reads them
//! along the ray, by Broder's rule), dose coefficients and spectrum rules as the spherical kernel.
//! The result is integrated over the source by adaptive quadrature (geometry/quadrature.hpp).

#include <optional>
#include <span>
#include <string_view>

#include "../physics.hpp"
#include "shape.hpp"

namespace umbra {

//! Where the source is, where the dose is wanted, and how closely to integrate.
struct SlabGeometry {
  geometry::Shape shape;
  geometry::Vec3 dose_point{};
  double tolerance = 1e-3;  //!< relative, of the dose (of the flux without a dose geometry)
  size_t max_evaluations = 1'000'000;
};

//! The geometry after slab `index` of `slabs` is resized to `thickness`: the dose point and a source
//! that lie beyond the slab's back face move with it (the slabs behind it move too).
SlabGeometry with_slab_thickness(const SlabGeometry& geometry, std::span<const types::Layer> slabs,
                                 size_t index, double thickness);

//! The tolerances a quadrature accepts.
inline constexpr double kMinTolerance = 1e-10, kMaxTolerance = 0.5;

//! A slab-shield result for a source of `strength` particles per cm, cm² or cm³ of its shape (per
//! source particle for a point).
struct SlabResult {
  double flux = 0.0;                      //!< cm⁻², with build-up
  std::optional<double> dose;             //!< Sv, with build-up, when a dose was asked for
  double uncollided_flux = 0.0;           //!< cm⁻², without build-up
  std::optional<double> uncollided_dose;  //!< Sv, without build-up
  double buildup_factor = 1.0;            //!< the result (dose, else flux) with build-up / without
  double error = 0.0;                     //!< estimated absolute error of the dose (else flux)
  size_t evaluations = 0;                 //!< kernel evaluations spent
  bool converged = true;                  //!< the error estimate met the tolerance
  double strength = 1.0;                  //!< per cm, cm², cm³ (per particle for a point)
  double emission = 1.0;                  //!< strength × the shape's length, area or volume
  double buildup_extrapolated_mfp = 0.0;  //!< the deepest G-P depth read beyond 40 mfp (0: none)
  size_t lines = 1;                       //!< the source's energy lines
  double extrapolated_share = 0.0;        //!< share of the result from lines read beyond 40 mfp
  double outside_share = 0.0;             //!< share from lines outside the G-P energies
  bool transport_converged = true;        //!< a transport build-up: every solve converged
  double transport_residual = 0.0;        //!< its largest estimated relative error
  //! The estimated relative error (0 for a zero result).
  double relative_error() const;
};

//! The flux, and with a dose geometry the dose, at the dose point. For a G-P model with one medium
//! per layer the media are the source's material's first (when the shape has one), then one per
//! slab. Errors: InvalidSourceStrength, an invalid tolerance or evaluation cap, a dose point on a
//! point, line, disc or rectangle source or inside a volume source, a source reaching into a slab
//! with a material (InvalidGeometry), and those of the spherical kernel (energies, cross sections,
//! dose coefficients, build-up). After a stop request the values are meaningless.
Result<SlabResult> calculate_slab(std::span<const types::Layer> slabs, const SlabGeometry& geometry,
                                  const Source& source, std::optional<std::string_view> response,
                                  const BuildupModel& model, double strength = 1.0,
                                  const StopCheck& stop = {});

}  // namespace umbra
