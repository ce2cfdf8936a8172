#pragma once
//! The core's single error type and its message rendering.

#include <expected>
#include <string>
#include <variant>

namespace umbra {

namespace err {
//! A layer thickness that is not > 0 (cm).
struct InvalidThickness {
  double thickness;
};
//! A source strength that is not > 0.
struct InvalidSourceStrength {
  double strength;
};
//! An energy that is not > 0 (eV).
struct InvalidEnergy {
  double energy;
};
//! A density that is not > 0 (g/cm³).
struct InvalidDensity {
  double density;
};
//! A name that is not a nuclide of the atomic-mass table.
struct UnknownNuclide {
  std::string name;
};
//! A symbol that is not an element (or has no natural abundances).
struct UnknownElement {
  std::string symbol;
};
//! An energy outside a nuclide's tabulated range (eV).
struct EnergyOutOfRange {
  std::string nuclide;
  double energy, min, max;
};
//! Composition fractions that are not > 0 (or an unknown fraction type).
struct InvalidComposition {};
//! A dose geometry other than AP, PA, RLAT, LLAT, ROT, ISO.
struct UnknownDoseGeometry {
  std::string name;
};
//! A chemical formula that does not parse.
struct FormulaParse {
  std::string detail;
};
//! Compiled-in data that cannot be read.
struct DataLoading {
  std::string detail;
};
//! A request whose work or memory would exceed a documented limit; the detail says which.
struct LimitExceeded {
  std::string detail;
};
//! A spectrum with a weight that is not finite.
struct InvalidSpectrum {};
//! A nuclide of the decay data that yields no discrete photon line (stable, continuum only, no
//! photon data, or every line cut away).
struct NoDecayPhotons {
  std::string nuclide;
  std::string reason;
};
//! A build-up model that cannot be evaluated for this source or shield (the message in full).
struct InvalidBuildup {
  std::string detail;
};
//! Build-up records a fit cannot be made from (the message in full).
struct InvalidFitData {
  std::string detail;
};
//! An activity that is not a positive finite number of becquerels.
struct InvalidActivity {
  double activity;
};
//! A dose-rate unit the module does not know.
struct UnknownUnit {
  std::string name;
};
//! A nuclide of the decay data that emits no neutron the module has a spectrum for.
struct NoDecayNeutrons {
  std::string nuclide;
  std::string reason;
};
//! A response quantity asked of a particle it is not defined for (the message in full).
struct InvalidResponse {
  std::string detail;
};
//! A design thickness that cannot be found (the message in full).
struct ThicknessSolve {
  std::string detail;
};
//! A source shape, dose point or slab arrangement that cannot be evaluated (the message in full).
struct InvalidGeometry {
  std::string detail;
};
}  // namespace err

//! Tagged union of every failure the core reports; variants in their fixed order (the first eleven
//! as first published, later ones appended).
using CalcError =
    std::variant<err::InvalidThickness, err::InvalidSourceStrength, err::InvalidEnergy, err::InvalidDensity,
                 err::UnknownNuclide, err::UnknownElement, err::EnergyOutOfRange, err::InvalidComposition,
                 err::UnknownDoseGeometry, err::FormulaParse, err::DataLoading, err::LimitExceeded,
                 err::InvalidSpectrum, err::NoDecayPhotons, err::InvalidBuildup, err::InvalidFitData,
                 err::InvalidActivity, err::UnknownUnit, err::NoDecayNeutrons, err::ThicknessSolve,
                 err::InvalidResponse, err::InvalidGeometry>;

//! A value or the error that prevented it.
template <class T>
using Result = std::expected<T, CalcError>;

//! Shorthand for returning an error from a function that yields Result<T>.
template <class E>
std::unexpected<CalcError> fail(E&& e) {
  return std::unexpected<CalcError>(CalcError(std::forward<E>(e)));
}

//! The error's message, numbers in the float display form.
std::string message(const CalcError& e);

}  // namespace umbra
