#pragma once
//! The transport build-up along the rays through parallel slabs. A ray from a source outside the
//! slabs to a dose point outside them crosses every slab between them, each over its thickness
//! times one slant factor s ≥ 1 (the ray's length over its rise); from a volume source with a
//! material of its own it first crosses a length l of that material. Its build-up is that of the
//! spherical problem whose shells are that length of the source's material and those slabs, in
//! the order the ray crosses them, each s times as thick: a point source at the centre, the dose
//! point at the surface (the voids between and beyond the slabs left out, as a point kernel's
//! build-up depends on the material crossed). The factor is solved on a grid of s (and l) and
//! interpolated between.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "physics.hpp"

namespace umbra::transport {

//! The build-up factors of the flux and of the dose (a response) of a source's lines along a ray,
//! on a grid in the extra optical depth Δ = τ_min (s − 1) of the slabs (τ_min the smallest optical
//! depth of the lines across them at normal incidence) and in the optical depth t = σ_min l of the
//! source's own material (σ_min its smallest attenuation coefficient over the lines).
class SlabBuildup {
 public:
  //! The rays' slant factors lie in [s_min, s_max] and their lengths in the source's material in
  //! [0, l_max] (l_max ignored without a material): each grid holds its start, its start plus the
  //! points of kDepths and its end. Solves the grid for the material slabs (ray order; thicknesses at
  //! normal incidence) and the source (photon lines). With neither slab nor source material every
  //! factor is 1. Errors are those of the solves; a stop request leaves the grid short (the caller
  //! discards the result).
  static Result<SlabBuildup> solve(std::span<const types::Layer> slabs, const std::optional<Material>& own,
                                   const Source& source, std::optional<std::string_view> response,
                                   const buildup::Transport& model, double s_min, double s_max, double l_max,
                                   const StopCheck& stop);

  //! The factors (flux, dose) of a ray of slant factor s ≥ 1 with length l in the source's own
  //! material: their logarithms interpolated between the grid's points by monotone cubics, the end
  //! points' beyond them (each grid ends at most 40 mfp beyond its start: the rays further on
  //! carry less than e^−40 of the least attenuated one's).
  std::pair<double, double> at(double s, double l = 0.0) const;

  //! The normal thickness of the slabs (cm): a ray's slant factor is its length in them over this.
  double thickness() const { return thickness_; }
  //! Every solve of the grid converged; the largest estimated relative error of a solve.
  bool converged() const { return converged_; }
  double residual() const { return residual_; }

  //! The grid's optical depths (in mean free paths) beyond its start.
  static constexpr double kDepths[] = {0.25, 0.5, 1.0, 2.0, 3.0, 4.5, 6.5, 9.0, 12.0, 16.0, 21.0, 28.0, 40.0};

 private:
  double thickness_ = 0.0, tau_min_ = 1.0, sigma_min_ = 1.0, residual_ = 0.0;
  bool converged_ = true;
  std::vector<double> depth_, own_;          //!< the grids of Δ and of t
  std::vector<double> log_flux_, log_dose_;  //!< [i * depth_.size() + j]: own_[i], depth_[j]
};

}  // namespace umbra::transport
