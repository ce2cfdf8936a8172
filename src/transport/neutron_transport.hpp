#pragma once
//! Neutron transport from a point source at the centre of the shells: the uncollided neutrons by
//! the exact point kernel with the pointwise total cross section, their first collisions as the
//! fixed source of a multigroup spherical discrete-ordinates solve with P_L scattering and thermal
//! upscatter, and the scattered neutrons carried beyond an outer void along straight rays.

#include <span>

#include "error.hpp"
#include "stop.hpp"
#include "transport/solution.hpp"
#include "types.hpp"

namespace umbra::transport {

//! Numerical settings of a neutron solve; the defaults are the module's.
struct NeutronSettings {
  int directions = 16;      //!< Gauss–Legendre order
  double cell_depth = 0.1;  //!< spacing of the radial lattice in mean free paths at the highest line
  double tolerance = 1e-8;  //!< convergence of the scalar fluxes
  StopCheck stop = {};
};

//! The source energies a neutron solve takes (eV): the library's range.
inline constexpr double kNeutronFloor = 1.0e-5;
inline constexpr double kNeutronTop = 2.0e7;

//! Solves for a neutron source of normalised lines (energy eV, weight summing to 1) in the shells.
Result<TransportSolution> neutron_transport(std::span<const types::Layer> layers, const SpectrumLines& lines,
                                            const NeutronSettings& settings = {});

}  // namespace umbra::transport
