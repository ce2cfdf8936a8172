#pragma once
//! Shield and source records shared by the core.

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "material.hpp"
#include "particle.hpp"

namespace umbra {

//! One energy in eV.
struct Mono {
  double energy;
};
//! (energy in eV, relative weight) lines, kept exactly as given.
using SpectrumLines = std::vector<std::pair<double, double>>;
struct Spectrum {
  SpectrumLines lines;
};
//! A source energy: one line or a weighted spectrum.
using EnergySpec = std::variant<Mono, Spectrum>;

//! A point source: its energy and particle.
struct Source {
  EnergySpec energy;
  Particle particle;
};

namespace types {
//! One spherical shell: an optional material (absent: void) and a thickness in cm.
struct Layer {
  std::optional<Material> material;
  double thickness;
};
}  // namespace types

}  // namespace umbra
