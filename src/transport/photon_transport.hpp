#pragma once
//! Photon transport from a point source at the centre of the shells: the uncollided photons by
//! the exact point kernel with the full cross sections, their first collisions as the fixed source
//! of a multigroup spherical discrete-ordinates solve, and the scattered photons carried beyond an
//! outer void along straight rays.

#include <span>
#include <vector>

#include "error.hpp"
#include "stop.hpp"
#include "transport/photon_constants.hpp"
#include "transport/solution.hpp"
#include "types.hpp"

namespace umbra::transport {

//! The largest mesh: cells × directions (the angular fluxes of every group are kept, about 150
//! doubles per cell-direction).
inline constexpr double kMaxCellDirections = 64000.0;

//! Numerical settings; the defaults are the module's.
struct TransportSettings {
  int directions = 16;         //!< Gauss–Legendre order
  double cell_depth = 0.1;     //!< spacing of the radial lattice in mean free paths at the highest line
  int per_decade = 0;          //!< 0: the fixed group structure; otherwise a lattice of this density
  ConstantSettings constants;  //!< quadratures of the group constants
  double tolerance = 1e-8;     //!< within-group convergence
  StopCheck stop = {};
};

//! How many source lines get their own fine groups below them (the strongest by weight).
inline constexpr int kRefinedLines = 4;
//! Fine groups per group of the structure below each such line.
inline constexpr int kRefinement = 8;

//! The group structure of a solve: `base` (of per_decade groups per decade) with each of the
//! kRefinedLines strongest lines as a bound and, below it, kRefinement bounds evenly spaced in
//! lethargy over one group width. Photons scattered through small angles keep energies just
//! below their line, where a heavy medium's cross section changes fastest across a group; a group
//! average there misjudges how far they go (in lead at 6 mean free paths the build-up of the base
//! structure alone is 3–7 % low and depends on where the line falls in its group).
GroupStructure refine_below_lines(const GroupStructure& base, const SpectrumLines& lines, int per_decade);

//! Solves for a photon source of normalised lines (energy eV, weight summing to 1) in the shells.
//! Leading void shells are a cavity around the source, trailing ones move the dose point out;
//! a void between two materials is crossed along straight rays.
Result<TransportSolution> photon_transport(std::span<const types::Layer> layers, const SpectrumLines& lines,
                                           const TransportSettings& settings = {});

}  // namespace umbra::transport
