#pragma once
//! The transport build-up along the rays through parallel slabs. A ray from a source outside the
//! slabs to a dose point outside them crosses every slab between them, each over its thickness
//! times one slant factor s ≥ 1 (the ray's length over its rise). Its build-up is that of the
//! spherical problem whose shells are those slabs, in the order the ray crosses them, each s
//! times as thick: a point source at the centre, the dose point at the surface (the voids between
//! and beyond the slabs left out, as a point kernel's build-up depends on the material crossed).
//! The factor is solved on a grid of s and interpolated between.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "physics.hpp"

namespace umbra::transport {

//! The build-up factors of the flux and of the dose (a response) of a source's lines along a ray
//! of slant factor s, on a grid in the extra optical depth Δ = τ_min (s − 1), τ_min the smallest
//! optical depth of the lines across the slabs at normal incidence.
class SlabBuildup {
 public:
  //! Solves the grid for the material slabs (ray order; thicknesses at normal incidence) and the
  //! source (photon lines). With no slab every factor is 1. Errors are those of the solves; a
  //! stop request leaves the grid short (the caller discards the result).
  //! The rays' slant factors lie in [s_min, s_max]: the grid holds both ends and the points of
  //! kDepths between them.
  static Result<SlabBuildup> solve(std::span<const types::Layer> slabs, const Source& source,
                                   std::optional<std::string_view> response, const buildup::Transport& model,
                                   double s_min, double s_max, const StopCheck& stop);

  //! The factors (flux, dose) of a ray of slant factor s ≥ 1: their logarithms interpolated between
  //! the grid's points by monotone cubics,
  //! the end points' beyond them (past Δ = 40 the rays carry less than e^−40 of the normal one's).
  std::pair<double, double> at(double s) const;

  //! The normal thickness of the slabs (cm): a ray's slant factor is its length in them over this.
  double thickness() const { return thickness_; }

  //! The grid's extra optical depths (in mean free paths at τ_min) between the ends.
  static constexpr double kDepths[] = {0.0, 0.5, 1.0, 2.0, 3.0, 4.5, 6.5, 9.0, 12.0, 16.0, 21.0, 28.0, 40.0};

 private:
  double thickness_ = 0.0, tau_min_ = 0.0;
  std::vector<double> depth_, log_flux_, log_dose_;
};

}  // namespace umbra::transport
