#pragma once
//! Shield and source vocabulary shared by the core.

namespace umbra {

//! The particle a source emits or a table describes.
enum class Particle { Neutron, Photon };

//! "neutron" or "photon".
constexpr const char* particle_name(Particle p) { return p == Particle::Neutron ? "neutron" : "photon"; }

}  // namespace umbra
