#pragma once
//! Physical and numerical constants of the core, each defined once.

namespace umbra {

//! π.
inline constexpr double PI = 3.141592653589793;
//! 4π, the solid angle of a sphere (a product by 4 is exact: the same double as 4.0 * PI).
inline constexpr double FOUR_PI = 4.0 * PI;
//! cm² per barn.
inline constexpr double BARN_CM2 = 1e-24;
//! Avogadro constant, mol⁻¹ (SI, exact).
inline constexpr double AVOGADRO = 6.02214076e23;
//! Sv per pSv: the fluence-to-dose coefficients are tabulated in pSv·cm².
inline constexpr double PSV_TO_SV = 1e-12;
//! Radii closer than this (cm) are one radius: a layer boundary within it of r is at r, and a
//! bisection for a radius stops at this width.
inline constexpr double RADIUS_TOLERANCE_CM = 1e-12;

//! Σ/ρ contributed by one nuclide, cm²/g: its cross section in barns, mass fraction and atomic
//! mass in u (the order of operations is fixed: every caller gets the same double).
constexpr double mass_attenuation_share(double sigma_barns, double mass_fraction, double atomic_mass) {
  return ((sigma_barns * BARN_CM2) * mass_fraction) * AVOGADRO / atomic_mass;
}

}  // namespace umbra
