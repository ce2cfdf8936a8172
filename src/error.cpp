#include "error.hpp"

#include "format.hpp"

namespace umbra {

namespace {
struct Render {
  std::string operator()(const err::InvalidThickness& e) const {
    return "invalid layer thickness: " + display(e.thickness) + " (must be > 0)";
  }
  std::string operator()(const err::InvalidSourceStrength& e) const {
    return "invalid source strength: " + display(e.strength) + " (must be > 0)";
  }
  std::string operator()(const err::InvalidEnergy& e) const {
    return "invalid energy: " + display(e.energy) + " eV (must be > 0)";
  }
  std::string operator()(const err::InvalidDensity& e) const {
    return "invalid density: " + display(e.density) + " g/cm\u00b3 (must be > 0)";
  }
  std::string operator()(const err::UnknownNuclide& e) const { return "unknown nuclide: " + e.name; }
  std::string operator()(const err::UnknownElement& e) const { return "unknown element: " + e.symbol; }
  std::string operator()(const err::EnergyOutOfRange& e) const {
    return "energy " + display(e.energy) + " eV is outside data range [" + display(e.min) + ", " +
           display(e.max) + "] for nuclide " + e.nuclide;
  }
  std::string operator()(const err::InvalidComposition&) const {
    return "invalid composition: fractions must be > 0";
  }
  std::string operator()(const err::UnknownDoseGeometry& e) const {
    return "unknown dose geometry: " + e.name + " (expected AP, PA, RLAT, LLAT, ROT, or ISO)";
  }
  std::string operator()(const err::FormulaParse& e) const {
    return "failed to parse chemical formula: " + e.detail;
  }
  std::string operator()(const err::DataLoading& e) const { return "data loading error: " + e.detail; }
  std::string operator()(const err::LimitExceeded& e) const { return e.detail; }
  std::string operator()(const err::InvalidSpectrum&) const {
    return "invalid spectrum: weights must be finite and sum to > 0";
  }
  std::string operator()(const err::NoDecayPhotons& e) const {
    return "no decay photons for " + e.nuclide + ": " + e.reason;
  }
  std::string operator()(const err::InvalidBuildup& e) const { return e.detail; }
  std::string operator()(const err::InvalidFitData& e) const { return e.detail; }
  std::string operator()(const err::InvalidActivity& e) const {
    return "invalid activity: " + display(e.activity) + " Bq (must be > 0 and finite)";
  }
  std::string operator()(const err::ThicknessSolve& e) const { return e.detail; }
  std::string operator()(const err::InvalidResponse& e) const { return e.detail; }
  std::string operator()(const err::InvalidGeometry& e) const { return e.detail; }
  std::string operator()(const err::NoDecayNeutrons& e) const {
    return "no decay neutrons for " + e.nuclide + ": " + e.reason;
  }
  std::string operator()(const err::UnknownUnit& e) const {
    return "unknown dose-rate unit " + quoted(e.name) +
           ": must be one of [\"Sv/s\", \"Sv/h\", \"mSv/h\", \"uSv/h\", \"\u00b5Sv/h\", \"nSv/h\"] or, for "
           "air "
           "kerma, the same in Gy";
  }
};
}  // namespace

std::string message(const CalcError& e) { return std::visit(Render{}, e); }

}  // namespace umbra
