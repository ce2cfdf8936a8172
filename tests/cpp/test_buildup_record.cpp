// Build-up records: the quantity-key grammar.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quantity_key.hpp"

using namespace umbra;

namespace {

constexpr auto kFlux = QuantityKind::Flux;
constexpr auto kDose = QuantityKind::Dose;

}  // namespace

TEST(QuantityKey, ParsesEveryFormAndGivesTheTextBack) {
  struct Case {
    const char* key;
    std::optional<QuantityKey> parts;
  };
  const Case cases[] = {
      {"flux-neutron", QuantityKey{kFlux, "", "neutron"}},
      {"flux-photon", QuantityKey{kFlux, "", "photon"}},
      {"dose-AP-neutron", QuantityKey{kDose, "AP", "neutron"}},
      {"dose-ISO-photon", QuantityKey{kDose, "ISO", "photon"}},
      // The coupled photon is one particle, not a geometry "AP-coupled" of photons.
      {"dose-AP-coupled-photon", QuantityKey{kDose, "AP", "coupled-photon"}},
      {"dose-RLAT-total", QuantityKey{kDose, "RLAT", "total"}},
      // Geometries are kept as written, an empty one or one with hyphens included.
      {"dose--total", QuantityKey{kDose, "", "total"}},
      {"dose-X-neutron-total", QuantityKey{kDose, "X-neutron", "total"}},
      {"dose-ap-neutron", QuantityKey{kDose, "ap", "neutron"}},
      {"flux-coupled-photon", QuantityKey{kFlux, "", "coupled-photon"}},
      // Malformed: no key particle at the end, or neither a flux nor a dose before it.
      {"", std::nullopt},
      {"flux", std::nullopt},
      {"flux-", std::nullopt},
      {"dose-AP", std::nullopt},
      {"dose-AP-gamma", std::nullopt},
      {"dose-AP-Neutron", std::nullopt},
      {"dose-AP-neutron ", std::nullopt},
      {"dose-total", std::nullopt},
      {"dose-neutron", std::nullopt},
      {"flux-AP-neutron", std::nullopt},
      {"Flux-neutron", std::nullopt},
      {"fluxneutron", std::nullopt},
      {"neutron", std::nullopt},
      {"-neutron", std::nullopt},
      {"x-coupled-photon", std::nullopt},
      {"coupled-photon", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto parsed = parse_quantity_key(c.key);
    EXPECT_EQ(parsed, c.parts);
    if (parsed) {
      EXPECT_EQ(format_quantity_key(*parsed), c.key);
    }
  }
}

TEST(QuantityKey, EveryGeometryAndParticleRoundTrips) {
  EXPECT_EQ(std::vector<std::string_view>(kDoseGeometries.begin(), kDoseGeometries.end()),
            (std::vector<std::string_view>{"AP", "PA", "RLAT", "LLAT", "ROT", "ISO"}));
  using namespace key_particle;
  for (auto particle : {kNeutron, kPhoton, kCoupledPhoton, kTotal}) {
    EXPECT_EQ(parse_quantity_key(format_quantity_key({kFlux, {}, particle})),
              (QuantityKey{kFlux, {}, particle}));
    for (auto g : kDoseGeometries) {
      std::string text = format_quantity_key({kDose, g, particle});
      EXPECT_EQ(text, "dose-" + std::string(g) + "-" + std::string(particle));
      EXPECT_EQ(parse_quantity_key(text), (QuantityKey{kDose, g, particle}));
    }
  }
}

TEST(QuantityKey, TheParticleIsReadFromTheEndAlone) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"dose-AP-coupled-photon", "coupled-photon"},
      {"x-coupled-photon", "coupled-photon"},
      {"-coupled-photon", "coupled-photon"},
      {"coupled-photon", "photon"},
      {"dose-AP-secondary-photon", "photon"},
      {"flux-neutron", "neutron"},
      {"dose--total", "total"},
      {"photon", ""},
      {"dose-AP-gamma", ""},
      {"dose-AP-neutrons", ""},
  };
  for (const auto& [key, particle] : cases) EXPECT_EQ(key_particle_of(key), particle) << key;
}
