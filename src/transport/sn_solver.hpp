#pragma once
//! Multigroup one-dimensional spherical discrete-ordinates transport: the sweep over a radial mesh
//! with the angular-redistribution term, and the group-by-group solve. Groups are ordered by falling
//! energy. Scattering is given as angular transfer blocks (forward-peaked photon scattering), as
//! isotropic yields, or as Legendre moments (neutron libraries); it may go upward (thermal
//! neutrons), and the groups an upward transfer couples form a band that is solved as one system.
//! Within a group the solve is source iteration, or for hard problems GMRES with the sweep as its
//! operator, preconditioned by a diffusion solve.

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

//! Highest Legendre order of a LegendreTransfer.
inline constexpr int kMaxLegendreOrder = 7;

//! Scattering from one group into another as Legendre moments: sigma[l], l = 0 … L ≤
//! kMaxLegendreOrder, is the P_l moment of the macroscopic transfer cross section (1/cm),
//! Σ_l = 2π ∫ Σ(μ0) P_l(μ0) dμ0 over the scattering cosine μ0 (sigma[0]: the transfer cross
//! section; sigma[1] / sigma[0]: the mean scattering cosine). With the flux moments
//! φ_l(i) = Σ_m w_m P_l(μ_m) ψ_m(i), the source in direction k is
//! Q_k = Σ_l (2l + 1)/2 · Σ_l · φ_l(i) · P_l(μ_k) (so that Σ_k w_k Q_k = Σ_0 φ_0). Entries of one
//! group may have different lengths. A truncated expansion can be negative in some directions: the
//! sweep then still keeps every outgoing edge value ≥ 0 by its set-to-zero fix-up, which keeps
//! each cell's balance, while the cell-centre angular flux of such a direction may be negative
//! (the moments stay those of a balanced solution).
struct LegendreTransfer {
  std::uint32_t from = 0;
  std::vector<double> sigma;
};

//! The group constants of one medium. A list of transfers may be empty (no group has any); a
//! transfer may come from a later group (upscatter).
struct GroupMedium {
  std::vector<double> total;                            //!< total cross section per group (1/cm)
  std::vector<std::vector<TransferBlock>> scatter;      //!< scatter[g]: the blocks into group g
  std::vector<std::vector<IsotropicYield>> isotropic;   //!< isotropic[g]: the productions into group g
  std::vector<std::vector<LegendreTransfer>> legendre;  //!< legendre[g]: the Legendre transfers into g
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

//! How the scattering within a group and across an upscatter band is iterated.
enum class SnAcceleration {
  //! GMRES for the groups with Legendre-moment scattering within them and for every upscatter band;
  //! source iteration for the other groups (photons, whose within-group scattering is weak).
  automatic,
  //! Source iteration within each group; Gauss–Seidel outer iterations over an upscatter band.
  none,
  //! GMRES for every group with scattering within it and for every upscatter band.
  krylov,
};

//! Convergence controls.
struct SnControls {
  double tolerance = 1e-8;  //!< estimated relative error of a group's scalar flux at which to stop
  //! Source iteration: sweeps of a group per solve of it (per outer iteration in a band). GMRES:
  //! passes over the group or band (each sweeps every group of it once), full and Krylov ones.
  int max_iterations = 500;
  StopCheck stop = {};
  SnAcceleration acceleration = SnAcceleration::automatic;
  int max_outer_iterations = 500;  //!< Gauss–Seidel outer iterations of a band without acceleration
};

//! The converged fluxes and how they were reached.
struct SnSolution {
  int groups = 0, cells = 0, directions = 0;
  std::vector<double> scalar;   //!< [g * cells + i]: cell-average scalar flux
  std::vector<double> surface;  //!< [g * directions + k]: angular flux leaving the outer edge (0 inward)
  std::vector<double> leakage;  //!< per group: photons leaving the outer edge per 4π (Σ_k w_k μ_k ψ_k r²)
  int iterations = 0;  //!< transport sweeps of one group (within-group iterations), summed over the groups
  //! Passes over the groups of upscatter bands (Gauss–Seidel outer iterations; with GMRES, every full
  //! and Krylov pass), summed over the bands.
  int outer_iterations = 0;
  int krylov_iterations = 0;  //!< GMRES steps (each one pass over its group or band), summed
  double residual = 0.0;      //!< largest estimated relative error of a group's scalar flux
  double balance = 0.0;   //!< largest relative imbalance of a group: |sources − removal − leakage| / sources
  bool converged = true;  //!< every group within the tolerance
  bool stopped = false;   //!< a stop request ended the solve early
};

//! Solves the fixed-source problem (media: the constants of each medium index of the mesh). fixed_source[(g *
//! cells + i) * n + k] is the cell-average source of group g in cell i and direction k (normalised so that
//! Σ_k w_k Q_k is the emission density per cm³, for a mesh in which volumes count r² dr without 4π). Groups
//! (and bands) whose source and in-scatter are all zero are skipped.
//!
//! Groups are solved in order; the groups from one that receives upscatter to the last group it
//! receives from (closed under the same rule) form a band, solved together until all of them
//! converge. GMRES solves a group or band as the linear system (I − H) δ = G(x) − x for the
//! correction δ of its scattering-source state x (the flux moments the transfers use, and the
//! angular fluxes where a block does), G being one Gauss–Seidel pass of sweeps over the band and H
//! its linear part with the fix-ups of the last full pass held; it is right-preconditioned by the
//! multigroup diffusion equation of the error (synthetic acceleration), restarted with a basis of
//! bounded size. A full pass with its own fix-ups follows each correction (a loose one, and a line
//! search on the residual, while the fix-ups still change), until the estimated error of the state
//! is within the tolerance and every group balances to 10 × the tolerance. The estimated error is
//! the diffusion estimate of the error, times the largest ratio of an exact correction to its
//! diffusion estimate seen in the solve (the preconditioner's shortfall).
SnSolution solve(const SnMesh& mesh, std::span<const GroupMedium* const> media, const Quadrature& quadrature,
                 std::span<const double> fixed_source, int groups, const SnControls& controls);

}  // namespace umbra::transport
