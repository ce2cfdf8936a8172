#pragma once
//! The quantity keys of build-up records: "flux-{particle}" and "dose-{geometry}-{particle}", the
//! one grammar by which records, fits and the buildup= resolution name what a value counts.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace umbra {

//! The irradiation geometries of the fluence-to-dose coefficients (ICRP 116), in their documented
//! order: the order in which geometries are listed and visited.
inline constexpr std::array<std::string_view, 6> kDoseGeometries = {"AP", "PA", "RLAT", "LLAT", "ROT", "ISO"};

//! The response quantities accepted wherever a geometry is: air kerma free-in-air (photons, Gy) and
//! the ambient dose equivalent H*(10) (photons and neutrons, Sv). Their keys read
//! "dose-air_kerma-photon" and "dose-H*(10)-neutron".
inline constexpr std::array<std::string_view, 2> kResponses = {"air_kerma", "H*(10)"};

//! The particle parts of a quantity key.
namespace key_particle {
inline constexpr std::string_view kNeutron = "neutron";
inline constexpr std::string_view kPhoton = "photon";
//! The photons the neutrons of a neutron source produce in the shield.
inline constexpr std::string_view kCoupledPhoton = "coupled-photon";
//! The neutron and coupled-photon doses together.
inline constexpr std::string_view kTotal = "total";
}  // namespace key_particle

//! What a quantity key counts.
enum class QuantityKind { Flux, Dose };

//! A quantity key in parts. The parts view the text they were parsed from (or given by the caller);
//! the geometry is kept as written, since records may carry any name, even an empty one.
struct QuantityKey {
  QuantityKind kind;
  std::string_view geometry;  //!< empty for a flux
  std::string_view particle;

  bool operator==(const QuantityKey&) const = default;
};

//! The text of a key: "flux-{particle}" or "dose-{geometry}-{particle}".
std::string format_quantity_key(const QuantityKey& key);

//! The particle a key ends with, its last "-"-separated part ("coupled-photon" taken whole), or
//! empty when that is none of the key particles. Read from the end alone: "x-coupled-photon" ends
//! with the coupled photon whatever "x" is.
std::string_view key_particle_of(std::string_view key);

//! The parts of a key that ends with a key particle and begins with "flux" or "dose-{geometry}";
//! nothing otherwise. format_quantity_key gives the key back.
std::optional<QuantityKey> parse_quantity_key(std::string_view key);

}  // namespace umbra
