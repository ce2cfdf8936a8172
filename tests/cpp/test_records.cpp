// Result and build-up records: quantity keys, scaling to a source strength, dose totals, and the
// data a build-up fit is made from.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include "buildup_record.hpp"
#include "fit.hpp"
#include "physics.hpp"
#include "quantity_key.hpp"
#include "secondary_gamma.hpp"

using namespace umbra;

namespace {

constexpr auto kFlux = QuantityKind::Flux;
constexpr auto kDose = QuantityKind::Dose;
using enum RecordTable;
using Table = std::map<std::string, double>;

RecordValues record(Table mc, Table sd, Table pk, Table buildup) {
  RecordValues r;
  r.tables = {std::move(mc), std::move(sd), std::move(pk), std::move(buildup)};
  return r;
}

// Plain values that fail as soon as one given value is read, and count what is read after.
class FailingRecord final : public RecordAccess {
 public:
  FailingRecord(RecordValues values, RecordTable table, std::string key)
      : values(std::move(values)), table_(table), key_(std::move(key)) {}
  RecordValues values;
  int reads_after_failure = 0;

  bool keys(RecordTable t, std::vector<std::string>& out) override { return values.keys(t, out); }
  bool contains(RecordTable t, const std::string& k, bool& out) override {
    reads_after_failure += failed_;
    return values.contains(t, k, out);
  }
  bool get(RecordTable t, const std::string& k, std::optional<double>& out) override {
    reads_after_failure += failed_;
    if (t == table_ && k == key_) failed_ = true;
    return !failed_ && values.get(t, k, out);
  }
  bool set(RecordTable t, const std::string& k, double v) override {
    reads_after_failure += failed_;
    return values.set(t, k, v);
  }

 private:
  RecordTable table_;
  std::string key_;
  bool failed_ = false;
};

void expect_tables(const RecordValues& got, const RecordValues& want) {
  for (size_t t = 0; t < kRecordTables; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(got.tables[t].size(), want.tables[t].size());
    for (const auto& [key, value] : want.tables[t]) {
      ASSERT_TRUE(got.tables[t].contains(key)) << key;
      EXPECT_DOUBLE_EQ(got.tables[t].at(key), value) << key;
    }
  }
}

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

TEST(DoseTotals, SumTheNeutronAndCoupledPhotonDosesOfEachGeometry) {
  struct Case {
    const char* name;
    RecordValues in, out;
  };
  Case cases[] = {
      {"both parts with σ and a neutron pk",
       record({{"dose-AP-neutron", 3}, {"dose-AP-coupled-photon", 1}},
              {{"dose-AP-neutron", 0.3}, {"dose-AP-coupled-photon", 0.4}}, {{"dose-AP-neutron", 2}}, {}),
       record({{"dose-AP-neutron", 3}, {"dose-AP-coupled-photon", 1}, {"dose-AP-total", 4}},
              {{"dose-AP-neutron", 0.3}, {"dose-AP-coupled-photon", 0.4}, {"dose-AP-total", 0.5}},
              {{"dose-AP-neutron", 2}, {"dose-AP-total", 2}, {"dose-AP-coupled-photon", 2}},
              {{"dose-AP-total", 2}, {"dose-AP-coupled-photon", 0.5}})},
      {"a missing σ counts 0",
       record({{"dose-RLAT-neutron", 3}, {"dose-RLAT-coupled-photon", 1.5}},
              {{"dose-RLAT-coupled-photon", 0.1}}, {}, {}),
       record({{"dose-RLAT-neutron", 3}, {"dose-RLAT-coupled-photon", 1.5}, {"dose-RLAT-total", 4.5}},
              {{"dose-RLAT-coupled-photon", 0.1}, {"dose-RLAT-total", 0.1}}, {}, {})},
      {"a neutron pk of 0 is the total's pk but gives no build-up",
       record({{"dose-ISO-neutron", 3}, {"dose-ISO-coupled-photon", 1}}, {}, {{"dose-ISO-neutron", 0}}, {}),
       record({{"dose-ISO-neutron", 3}, {"dose-ISO-coupled-photon", 1}, {"dose-ISO-total", 4}},
              {{"dose-ISO-total", 0}}, {{"dose-ISO-neutron", 0}, {"dose-ISO-total", 0}}, {})},
      {"a negative neutron pk likewise",
       record({{"dose-PA-neutron", 3}, {"dose-PA-coupled-photon", 1}}, {}, {{"dose-PA-neutron", -2}}, {}),
       record({{"dose-PA-neutron", 3}, {"dose-PA-coupled-photon", 1}, {"dose-PA-total", 4}},
              {{"dose-PA-total", 0}}, {{"dose-PA-neutron", -2}, {"dose-PA-total", -2}}, {})},
      {"one part alone, or parts of two geometries, make no total",
       record({{"dose-LLAT-neutron", 3},
               {"dose-ROT-coupled-photon", 1},
               {"dose-XX-neutron", 1},
               {"dose-XX-coupled-photon", 1},
               {"dose-ap-neutron", 1},
               {"dose-ap-coupled-photon", 1}},
              {}, {{"dose-LLAT-neutron", 1}, {"dose-ROT-neutron", 1}}, {}),
       record({{"dose-LLAT-neutron", 3},
               {"dose-ROT-coupled-photon", 1},
               {"dose-XX-neutron", 1},
               {"dose-XX-coupled-photon", 1},
               {"dose-ap-neutron", 1},
               {"dose-ap-coupled-photon", 1}},
              {}, {{"dose-LLAT-neutron", 1}, {"dose-ROT-neutron", 1}}, {})},
      {"an existing total is replaced",
       record({{"dose-AP-neutron", 1e-3}, {"dose-AP-coupled-photon", 3e-4}, {"dose-AP-total", 9}}, {},
              {{"dose-AP-neutron", 1e-3}}, {{"dose-AP-total", 5}, {"dose-AP-coupled-photon", 0.1}}),
       record({{"dose-AP-neutron", 1e-3}, {"dose-AP-coupled-photon", 3e-4}, {"dose-AP-total", 1.3e-3}},
              {{"dose-AP-total", 0}},
              {{"dose-AP-neutron", 1e-3}, {"dose-AP-total", 1e-3}, {"dose-AP-coupled-photon", 1e-3}},
              {{"dose-AP-total", 1.3}, {"dose-AP-coupled-photon", 0.3}})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(synthesize_dose_totals(c.in));
    expect_tables(c.in, c.out);
    ASSERT_TRUE(synthesize_dose_totals(c.in));  // a second call recomputes the same entries
    expect_tables(c.in, c.out);
  }
}

TEST(DoseTotals, EveryGeometryGetsItsTotalAndAFailedReadStopsAtOnce) {
  RecordValues all;
  for (auto g : kDoseGeometries) {
    std::string n = format_quantity_key({kDose, g, key_particle::kNeutron});
    all[Mc][n] = 2;
    all[Mc][format_quantity_key({kDose, g, key_particle::kCoupledPhoton})] = 1;
    all[Pk][n] = 4;
  }
  RecordValues done = all;
  ASSERT_TRUE(synthesize_dose_totals(done));
  for (auto g : kDoseGeometries) {
    std::string t = format_quantity_key({kDose, g, key_particle::kTotal});
    EXPECT_EQ(done[Mc].at(t), 3);
    EXPECT_EQ(done[Buildup].at(t), 0.75);
  }
  // The PA neutron pk cannot be read: AP is done, PA has its mc and σ totals (written before the
  // pk is read) and nothing else, and no later geometry is touched.
  FailingRecord failing(all, Pk, "dose-PA-neutron");
  EXPECT_FALSE(synthesize_dose_totals(failing));
  EXPECT_EQ(failing.reads_after_failure, 0);
  EXPECT_TRUE(failing.values[Buildup].contains("dose-AP-total"));
  EXPECT_TRUE(failing.values[Mc].contains("dose-PA-total") &&
              failing.values[McStdDev].contains("dose-PA-total"));
  EXPECT_FALSE(failing.values[Pk].contains("dose-PA-total") ||
               failing.values[Buildup].contains("dose-PA-total"));
  EXPECT_FALSE(failing.values[Mc].contains("dose-RLAT-total"));
}

TEST(FitData, SigmaOfABuildupValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> pk, sd;
    double sigma;
  };
  const Case cases[] = {
      {2.0, 0.1, 0.05},          {2.0, std::nullopt, 0.005},
      {std::nullopt, 0.1, 0.01}, {std::nullopt, std::nullopt, 0.01},
      {0.0, 0.1, 0.01},          {-1.0, 0.1, 0.01},
      {nan, 0.1, 0.01},          {1.0, 0.0, 1e-10},
      {1.0, 1e-30, 1e-10},       {1e-20, 1.0, 1e20},
      {inf, 1.0, 1e-10},         {1.0, nan, 1e-10},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(fit_sigma(c.pk, c.sd), c.sigma);
}

TEST(FitData, QuantitiesEveryRecordHoldsWithNonZeroBuildup) {
  // Three points; build-up tables of the records, with pk and σ for "a" only.
  std::vector<RecordValues> records = {
      record({}, {{"a", 0.2}}, {{"a", 2}}, {{"a", 1.5}, {"c", 1}, {"b", 2}, {"d", 1}, {"e", 1}}),
      record({}, {{"a", 0.4}}, {{"a", 4}}, {{"a", 2.5}, {"b", 3}, {"c", 0}, {"d", 1}, {"f", 1}}),
      record({}, {}, {{"a", 2}}, {{"a", 3.5}, {"b", 4}, {"c", 1}, {"d", 1}}),
  };
  std::vector<RecordAccess*> access;
  for (auto& r : records) access.push_back(&r);
  auto data = select_fit_data(access);
  ASSERT_TRUE(data.has_value());
  // "c" has a zero, "e" is missing from later records, "f" is not in the first: left out.
  const FitData want = {{"a", {{1.5, 2.5, 3.5}, {0.1, 0.1, 0.005}}},
                        {"b", {{2, 3, 4}, {0.01, 0.01, 0.01}}},
                        {"d", {{1, 1, 1}, {0.01, 0.01, 0.01}}}};
  ASSERT_EQ(data->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*data)[i].first, want[i].first);
    EXPECT_EQ((*data)[i].second.first, want[i].second.first);
    for (size_t j = 0; j < want[i].second.second.size(); ++j)
      EXPECT_DOUBLE_EQ((*data)[i].second.second[j], want[i].second.second[j]);
  }
}

TEST(FitData, RefusesWhatCannotBeFittedAndReadsNothingPastADrop) {
  const double inf = std::numeric_limits<double>::infinity();
  auto two = [](Table first, Table second) {
    return std::vector<RecordValues>{record({}, {}, {}, std::move(first)),
                                     record({}, {}, {}, std::move(second))};
  };
  const std::string none = message(err::InvalidFitData{
      "BuildupFit has no quantity with all-points non-zero build-up values. Either MC tallies returned 0 "
      "(re-run "
      "with more particles or use variance reduction), or the points dropped per quantity differ (this "
      "implementation requires the same kept-set across quantities)."});
  const std::pair<std::vector<RecordValues>, std::string> cases[] = {
      {two({{"a", 1}}, {{"a", inf}}), "Build-up value of 'a' in result 1 is not finite: inf"},
      {two({{"a", -inf}}, {{"a", 1}}), "Build-up value of 'a' in result 0 is not finite: -inf"},
      {two({{"a", 1}, {"b", 1}}, {{"a", 1}, {"b", std::nan("")}}),
       "Build-up value of 'b' in result 1 is not finite: NaN"},
      {two({{"a", 0}, {"b", 1}}, {{"a", 1}, {"b", 0}}), none},
      {two({{"a", 1}}, {{"b", 1}}), none},
      {two({}, {}), none},
  };
  for (auto [records, want] : cases) {
    SCOPED_TRACE(want);
    std::vector<RecordAccess*> access;
    for (auto& r : records) access.push_back(&r);
    auto data = select_fit_data(access);
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(message(data.error()), want);
  }
  // A zero in the first record drops "b" before its value in the second, which would fail, is read.
  RecordValues first = record({}, {}, {}, {{"a", 1}, {"b", 0}});
  FailingRecord second(record({}, {}, {}, {{"a", 2}, {"b", 1}}), Buildup, "b");
  std::vector<RecordAccess*> access = {&first, &second};
  auto data = select_fit_data(access);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->size(), 1u);
  // Reading "a" of the second record fails instead: the selection stops there.
  FailingRecord failing(record({}, {}, {}, {{"a", 2}, {"b", 1}}), Buildup, "a");
  access = {&first, &failing};
  select_fit_data(access);
  EXPECT_EQ(failing.reads_after_failure, 0);
}
