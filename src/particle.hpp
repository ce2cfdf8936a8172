#pragma once
//! The two particles the module transports. Depends on nothing of the module, so that the table
//! lookups (data.hpp) and the source records (types.hpp) can both name it.

namespace umbra {

//! The particle a source emits or a table describes.
enum class Particle { Neutron, Photon };

//! "neutron" or "photon".
constexpr const char* particle_name(Particle p) { return p == Particle::Neutron ? "neutron" : "photon"; }

}  // namespace umbra
