// Result and build-up records: quantity keys, scaling to a source strength.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include "buildup_record.hpp"
#include "physics.hpp"
#include "quantity_key.hpp"
#include "secondary_gamma.hpp"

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

TEST(Scale, ReplacesTheStrengthAndScalesOnlyPerSourceValues) {
  CalcResult flux{std::nullopt, 2e-6, 3.5, std::exp(-3.5), 1.7, 30.0, 1.0, 41.0};
  CalcResult dose = flux;
  dose.dose = 4e-15;
  SecondaryGammaResult secondary{3e-15, 1e-17, 3.01e-15, 100.0, 1.0};
  for (double strength : {2.5e3, 1.0, 3.7e10, 1e-30, 0.1}) {
    SCOPED_TRACE(strength);
    for (const CalcResult& r : {flux, dose}) {
      auto s = r.scale(strength);
      ASSERT_TRUE(s.has_value());
      EXPECT_DOUBLE_EQ(s->flux, r.flux * strength);
      EXPECT_EQ(s->dose.has_value(), r.dose.has_value());
      if (r.dose) {
        EXPECT_DOUBLE_EQ(*s->dose, *r.dose * strength);
      }
      EXPECT_EQ(s->source_strength, strength);
      EXPECT_EQ(std::tie(s->optical_thickness, s->transmission_fraction, s->buildup_factor,
                         s->total_distance_cm, s->buildup_extrapolated_mfp),
                std::tie(r.optical_thickness, r.transmission_fraction, r.buildup_factor, r.total_distance_cm,
                         r.buildup_extrapolated_mfp));
      // Scaling again starts from the per-source values, not from the scaled ones.
      auto again = s->scale(7.0);
      EXPECT_DOUBLE_EQ(again->flux, r.flux * 7.0);
      EXPECT_EQ(again->source_strength, 7.0);
    }
    auto s = secondary.scale(strength);
    ASSERT_TRUE(s.has_value());
    EXPECT_DOUBLE_EQ(s->neutron_dose, secondary.neutron_dose * strength);
    EXPECT_DOUBLE_EQ(s->secondary_photon_dose, secondary.secondary_photon_dose * strength);
    EXPECT_DOUBLE_EQ(s->total_dose, secondary.total_dose * strength);
    EXPECT_EQ(s->total_distance_cm, secondary.total_distance_cm);
    EXPECT_DOUBLE_EQ(s->scale(7.0)->total_dose, secondary.total_dose * 7.0);
  }
}

TEST(Scale, RefusesAStrengthThatIsNotPositive) {
  CalcResult r{1e-15, 2e-6, 3.5, std::exp(-3.5), 1.0, 30.0};
  SecondaryGammaResult secondary{3e-15, 1e-17, 3.01e-15, 100.0};
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  for (double strength : {0.0, -0.0, -1.0, -inf, nan}) {
    const std::string want = message(err::InvalidSourceStrength{strength});
    ASSERT_FALSE(r.scale(strength).has_value());
    EXPECT_EQ(message(r.scale(strength).error()), want);
    ASSERT_FALSE(secondary.scale(strength).has_value());
    EXPECT_EQ(message(secondary.scale(strength).error()), want);
    EXPECT_FALSE(strength_factor(2.0, strength).has_value());
  }
}

TEST(Scale, BuildupRecordTablesFollowTheStrengthExceptTheBuildupFactor) {
  const std::pair<RecordTable, bool> tables[] = {{RecordTable::Mc, true},
                                                 {RecordTable::McStdDev, true},
                                                 {RecordTable::Pk, true},
                                                 {RecordTable::Buildup, false}};
  auto factor = strength_factor(4.0, 10.0);  // a record scaled to 4 before, now to 10
  ASSERT_EQ(*factor, 2.5);
  for (auto [table, scales] : tables) {
    EXPECT_EQ(scales_with_strength(table), scales);
    EXPECT_EQ(scaled_value(table, 3.0, *factor), scales ? 7.5 : 3.0);
  }
}
