/*
 * Builds key text from its parts and splits it again from the right, so a geometry may itself
 * contain dashes; a parsed geometry views the caller's text, which must outlive it.
 */
#include "quantity_key.hpp"

namespace umbra {

std::string format_quantity_key(const QuantityKey& key) {
  std::string s = key.kind == QuantityKind::Flux ? "flux-" : "dose-";
  if (key.kind == QuantityKind::Dose) (s += key.geometry) += '-';
  return s += key.particle;
}

std::string_view key_particle_of(std::string_view key) {
  // The coupled photon first: its key also ends with "-photon".
  for (std::string_view particle :
       {key_particle::kCoupledPhoton, key_particle::kNeutron, key_particle::kPhoton, key_particle::kTotal}) {
    // Strictly longer, so the index of the dash cannot wrap below zero.
    if (key.size() > particle.size() && key.ends_with(particle) &&
        key[key.size() - particle.size() - 1] == '-')
      return particle;
  }
  return {};
}

std::optional<QuantityKey> parse_quantity_key(std::string_view key) {
  std::string_view particle = key_particle_of(key);
  if (particle.empty()) return std::nullopt;
  std::string_view head = key.substr(0, key.size() - particle.size() - 1);
  if (head == "flux") return QuantityKey{QuantityKind::Flux, {}, particle};
  // "dose--photon" leaves "dose-" and so an empty geometry; "dose-photon" leaves "dose" and is
  // refused.
  if (head.starts_with("dose-")) return QuantityKey{QuantityKind::Dose, head.substr(5), particle};
  return std::nullopt;
}

}  // namespace umbra
