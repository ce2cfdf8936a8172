// Messages of the core error type.
#include <gtest/gtest.h>

#include <limits>

#include "error.hpp"

using namespace umbra;

TEST(CalcError, Messages) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<CalcError, std::string>> cases = {
      {err::InvalidThickness{-2.0}, "invalid layer thickness: -2 (must be > 0)"},
      {err::InvalidSourceStrength{0.0}, "invalid source strength: 0 (must be > 0)"},
      {err::InvalidEnergy{0.0}, "invalid energy: 0 eV (must be > 0)"},
      {err::InvalidEnergy{nan}, "invalid energy: NaN eV (must be > 0)"},
      {err::InvalidDensity{-1.5}, "invalid density: -1.5 g/cm\xc2\xb3 (must be > 0)"},
      {err::UnknownNuclide{"Ag110_m1"}, "unknown nuclide: Ag110_m1"},
      {err::UnknownElement{"Tc"}, "unknown element: Tc"},
      {err::EnergyOutOfRange{"Fe56", 3e7, 1e-5, 2e7},
       "energy 30000000 eV is outside data range [0.00001, 20000000] for nuclide Fe56"},
      {err::InvalidComposition{}, "invalid composition: fractions must be > 0"},
      {err::UnknownDoseGeometry{"XY"},
       "unknown dose geometry: XY (expected AP, PA, RLAT, LLAT, ROT, or ISO)"},
      {err::FormulaParse{"empty formula: ''"}, "failed to parse chemical formula: empty formula: ''"},
      {err::DataLoading{"x"}, "data loading error: x"},
      {err::LimitExceeded{"too many"}, "too many"},
      {err::InvalidSpectrum{}, "invalid spectrum: weights must be finite and sum to > 0"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(message(e), want);
}

TEST(CalcError, VariantOrderIsFixed) {
  EXPECT_EQ(CalcError(err::InvalidThickness{1}).index(), 0u);
  EXPECT_EQ(CalcError(err::InvalidComposition{}).index(), 7u);
  EXPECT_EQ(CalcError(err::DataLoading{""}).index(), 10u);
  EXPECT_EQ(CalcError(err::LimitExceeded{""}).index(), 11u);  // appended after the original eleven
  EXPECT_EQ(CalcError(err::NoDecayPhotons{"", ""}).index(), 13u);
  EXPECT_EQ(CalcError(err::InvalidBuildup{""}).index(), 14u);
  EXPECT_EQ(CalcError(err::InvalidFitData{""}).index(), 15u);
  EXPECT_EQ(CalcError(err::InvalidActivity{1}).index(), 16u);
  EXPECT_EQ(CalcError(err::UnknownUnit{""}).index(), 17u);
  EXPECT_EQ(CalcError(err::NoDecayNeutrons{"", ""}).index(), 18u);
  EXPECT_EQ(CalcError(err::ThicknessSolve{""}).index(), 19u);
  EXPECT_EQ(CalcError(err::InvalidResponse{""}).index(), 20u);
  EXPECT_EQ(CalcError(err::InvalidGeometry{""}).index(), 21u);
  EXPECT_EQ(std::variant_size_v<CalcError>, 22u);
}
