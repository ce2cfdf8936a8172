#pragma once
//! Shield and source records shared by the core.

#include <cmath>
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

//! The largest energy of a source, eV (a spectrum's maximum starts from 0 and skips NaN).
inline double max_energy(const Source& source) {
  if (const auto* m = std::get_if<Mono>(&source.energy)) return m->energy;
  double e = 0.0;
  for (const auto& [energy, w] : std::get<Spectrum>(source.energy).lines) e = std::fmax(e, energy);
  return e;
}

namespace types {
//! One spherical shell: an optional material (absent: void) and a thickness in cm.
struct Layer {
  std::optional<Material> material;
  double thickness;
};
}  // namespace types

}  // namespace umbra
