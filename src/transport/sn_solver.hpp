#pragma once
//! Multigroup one-dimensional spherical discrete-ordinates transport: the sweep over a radial mesh
//! with the angular-redistribution term, and the group-by-group solve with source iteration within
//! each group. Groups are ordered by falling energy and scatter only downward (or within a group).

#include <cstdint>
#include <span>
#include <vector>

#include "stop.hpp"
#include "transport/angular.hpp"

namespace umbra::transport {

//! Most directions a solve takes.
inline constexpr int kMaxDirections = 64;

//! Scattering from one group into another: kernel[m * n + k] is the source in direction k (in the
//! normalisation Σ_k w_k Q_k = emission density) per unit angular flux in direction m. For
//! macroscopic transfer cross section Σ and redistribution probability P(m → k):
//! kernel = Σ · w_m · P(m → k) / w_k.
struct TransferBlock {
  std::uint32_t from = 0;
  std::vector<double> kernel;
  //! Optional bands of the rows: row m is zero outside [band[2m], band[2m + 1]) (the scattered
  //! directions of forward-peaked transfers cover few angular cells). Empty: full rows.
  std::vector<std::uint16_t> band;
  //! Instead of a kernel and bands of its own (both empty), another block's times `scale`: the
  //! owner of the medium keeps that block alive (a refined medium shares its base's blocks).
  const TransferBlock* shared = nullptr;
  double scale = 1.0;

  const std::vector<double>& values() const { return shared ? shared->kernel : kernel; }
  const std::vector<std::uint16_t>& bands() const { return shared ? shared->band : band; }
};

//! The bands of a block's rows from its zeros.
void find_bands(TransferBlock& block, int n);

//! Isotropic production in one group per unit scalar flux of another (fluorescence, annihilation):
//! a macroscopic cross section times the photons per event (1/cm).
struct IsotropicYield {
  std::uint32_t from = 0;
  double sigma = 0.0;
};

//! The group constants of one medium.
struct GroupMedium {
  std::vector<double> total;                           //!< total cross section per group (1/cm)
  std::vector<std::vector<TransferBlock>> scatter;     //!< scatter[g]: the blocks into group g
  std::vector<std::vector<IsotropicYield>> isotropic;  //!< isotropic[g]: the productions into group g
};

//! The medium index of a void cell: a void shell between two materials, which the photons cross
//! along straight rays (its fluxes are not computed: they stay zero).
inline constexpr std::uint32_t kVoidCell = 0xFFFFFFFFu;

//! A radial mesh of cells, each of one medium or a void between two of them (neither the first
//! nor the last cell, never two in a row). radius[0] ≥ 0 is a reflecting centre (the flux leaving
//! inward returns outward with the same radiance: exact for a central void); the outer edge has no
//! incoming photons.
struct SnMesh {
  std::vector<double> radius;         //!< cell edges (cm), ascending, cells + 1 of them
  std::vector<std::uint32_t> medium;  //!< medium of each cell
  int cells() const { return static_cast<int>(medium.size()); }
};

//! Convergence controls.
struct SnControls {
  double tolerance = 1e-8;   //!< estimated relative error of a group's scalar flux at which to stop
  int max_iterations = 500;  //!< within-group iterations per group
  StopCheck stop = {};
};

//! The converged fluxes and how they were reached.
struct SnSolution {
  int groups = 0, cells = 0, directions = 0;
  std::vector<double> scalar;   //!< [g * cells + i]: cell-average scalar flux
  std::vector<double> surface;  //!< [g * directions + k]: angular flux leaving the outer edge (0 inward)
  std::vector<double> leakage;  //!< per group: photons leaving the outer edge per 4π (Σ_k w_k μ_k ψ_k r²)
  int iterations = 0;           //!< within-group iterations, summed over the groups
  double residual = 0.0;        //!< largest estimated relative error of a group's scalar flux
  double balance = 0.0;   //!< largest relative imbalance of a group: |sources − removal − leakage| / sources
  bool converged = true;  //!< every group within the tolerance
  bool stopped = false;   //!< a stop request ended the solve early
};

//! Solves the fixed-source problem (media: the constants of each medium index of the mesh). fixed_source[(g *
//! cells + i) * n + k] is the cell-average source of group g in cell i and direction k (normalised so that
//! Σ_k w_k Q_k is the emission density per cm³, for a mesh in which volumes count r² dr without 4π). Groups
//! whose source and in-scatter are all zero are skipped.
SnSolution solve(const SnMesh& mesh, std::span<const GroupMedium* const> media, const Quadrature& quadrature,
                 std::span<const double> fixed_source, int groups, const SnControls& controls);

}  // namespace umbra::transport
