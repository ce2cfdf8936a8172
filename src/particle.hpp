#pragma once
//! The two particles the module transports. Depends on nothing of the module, so that the table
//! lookups (data.hpp) and the source records (types.hpp) can both name it.

#include <optional>
#include <string_view>

namespace umbra {

//! The particle a source emits or a table describes.
enum class Particle { Neutron, Photon };

//! "neutron" or "photon".
constexpr const char* particle_name(Particle p) { return p == Particle::Neutron ? "neutron" : "photon"; }

//! The particle of that exact name ("neutron" or "photon"); nothing for any other text.
constexpr std::optional<Particle> parse_particle(std::string_view text) {
  if (text == "neutron") return Particle::Neutron;
  if (text == "photon") return Particle::Photon;
  return std::nullopt;
}

}  // namespace umbra
