// Interpolation and the compiled-in cross-section and dose-coefficient tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "composition.hpp"
#include "data.hpp"
#include "interpolation.hpp"
#include "types.hpp"

using namespace umbra;

namespace {
std::optional<double> interp(std::vector<double> e, std::vector<double> v, double x) {
  return interpolate_on_grid(e, v, x);
}

std::string error_of(const Result<double>& r) { return r ? "no error" : message(r.error()); }

constexpr double kAvogadro = 6.02214076e23;

// Mean atomic mass of an element from the compiled-in abundances and masses.
double mean_mass(const char* element) {
  double m = 0;
  auto nuclides = expand_element(element);
  for (const auto& [n, w] : *nuclides) m += w;
  return m;
}

// Mass attenuation (cm²/g) of an element from the photon removal table.
double mass_attenuation(const char* element, double energy_ev) {
  return *get_photon_removal_xs(element, energy_ev) * 1e-24 * kAvogadro / mean_mass(element);
}

// Log-log interpolation between two tabulated reference points.
double loglog(double x0, double y0, double x1, double y1, double x) {
  return std::exp(std::log(y0) + std::log(x / x0) / std::log(x1 / x0) * std::log(y1 / y0));
}
}  // namespace

TEST(Interpolation, Rules) {
  EXPECT_NEAR(*interp({1, 10}, {1, 100}, 3.1623), 10.0, 1e-3);          // log-log
  EXPECT_NEAR(*interp({1, 10}, {0, 100}, 3.1623), 24.0256, 1e-3);       // linear: y0 = 0
  EXPECT_NEAR(*interp({0, 10}, {1, 100}, 5), 50.5, 1e-12);              // linear: x0 = 0
  EXPECT_DOUBLE_EQ(*interp({1, 10}, {1, 100}, 10), 100.0);              // last point inside
  EXPECT_DOUBLE_EQ(*interp({1, 10}, {3, 100}, 1), 3.0);                 // first point inside
  EXPECT_FALSE(interp({1, 10}, {1, 100}, std::nextafter(10.0, 11.0)));  // just above
  EXPECT_FALSE(interp({1, 10}, {1, 100}, 0.999));
  EXPECT_FALSE(interp({1, 10}, {1, 100}, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(interp({1}, {1}, 1));
  EXPECT_FALSE(interp({}, {}, 1));
  // Steps at a repeated energy take the upper side.
  EXPECT_DOUBLE_EQ(*interp({1, 2, 2, 3}, {1, 5, 7, 9}, 2), 7.0);
  EXPECT_NEAR(*interp({1, 2, 2, 3}, {1, 5, 7, 9}, 1.5),
              std::exp(std::log(5.0) * std::log(1.5) / std::log(2.0)), 1e-12);
  EXPECT_DOUBLE_EQ(*interp({1, 2, 2}, {1, 0, 4}, 2), 4.0);
}

TEST(DataTables, ErrorMessages) {
  EXPECT_EQ(error_of(get_removal_cross_section("Fe60", 1e6)), "unknown nuclide: Fe60");
  EXPECT_EQ(error_of(get_removal_cross_section("fe56", 1e6)), "unknown nuclide: fe56");
  EXPECT_EQ(error_of(get_removal_cross_section("H1", 3e7)),
            "energy 30000000 eV is outside data range [0.00001, 20000000] for nuclide H1");
  EXPECT_EQ(error_of(get_removal_cross_section("H1", std::nan(""))),
            "energy NaN eV is outside data range [0.00001, 20000000] for nuclide H1");
  EXPECT_TRUE(get_removal_cross_section("Ag110_m1", 1e6).has_value());
  EXPECT_TRUE(get_removal_cross_section("n1", 1e6).has_value());
  EXPECT_EQ(error_of(get_photon_removal_xs("Fe", 0.5)),
            "energy 0.5 eV is outside data range [1, 100000000000] for nuclide Fe");
  EXPECT_EQ(error_of(get_photon_removal_xs("Md", 1e6)), "unknown element: Md");
  EXPECT_EQ(error_of(get_photon_removal_xs("fe", 1e6)), "unknown element: fe");
  EXPECT_EQ(error_of(get_dose_coefficient(Particle::Photon, "AP", 5000)),
            "energy 5000 eV is outside data range [10000, 10000000000] for nuclide photon dose AP");
  EXPECT_EQ(error_of(get_dose_coefficient(Particle::Neutron, "AP", 1e-5)),
            "energy 0.00001 eV is outside data range [0.001, 10000000000] for nuclide neutron dose AP");
  EXPECT_EQ(error_of(get_dose_coefficient(Particle::Photon, "iso", 2e10)),
            "energy 20000000000 eV is outside data range [10000, 10000000000] for nuclide photon dose iso");
  EXPECT_EQ(error_of(get_dose_coefficient(Particle::Neutron, "XY", 1e6)),
            "unknown dose geometry: XY (expected AP, PA, RLAT, LLAT, ROT, or ISO)");
  EXPECT_EQ(error_of(get_dose_coefficient(Particle::Neutron, "", 1e6)),
            "unknown dose geometry:  (expected AP, PA, RLAT, LLAT, ROT, or ISO)");
}

TEST(DataTables, DoseGeometryIsUpperCasedFully) {
  const double iso = *get_dose_coefficient(Particle::Neutron, "ISO", 1e6);
  for (const char* name : {"iso", "Iso", "\xc4\xb1so" /* dotless i */, "i\xc5\xbfo" /* long s */})
    EXPECT_EQ(*get_dose_coefficient(Particle::Neutron, name, 1e6), iso) << name;
  EXPECT_EQ(*get_dose_coefficient(Particle::Photon, "rLaT", 662e3),
            *get_dose_coefficient(Particle::Photon, "RLAT", 662e3));
  EXPECT_FALSE(get_dose_coefficient(Particle::Neutron, "I\xc3\x9f", 1e6).has_value());
  EXPECT_FALSE(get_dose_coefficient(Particle::Neutron, "AP ", 1e6).has_value());
}

TEST(DataTables, ICRP116Rows) {
  // ICRP Publication 116 (2010), effective dose per fluence, pSv cm².
  struct Row {
    Particle p;
    double e;
    double ap, pa, llat, rlat, rot, iso;
  };
  const Row rows[] = {
      {Particle::Neutron, 1e-3, 3.09, 1.85, 1.04, 0.893, 1.70, 1.29},
      {Particle::Neutron, 1e6, 301, 148, 115, 97.4, 174, 137},
      {Particle::Photon, 1e4, 0.0685, 0.0184, 0.0189, 0.0182, 0.0337, 0.0288},
      {Particle::Photon, 662e3, 3.17, 2.63, 2.12, 1.97, 2.54, 2.17},
  };
  // The tables hold the published numbers exactly; a lookup at a grid energy returns them up to
  // the rounding of exp(log(y)).
  auto stored = [](Particle p, const char* geometry, double e) {
    auto t = *find_table(
        p == Particle::Neutron ? TableSet::NeutronDoseCoefficients : TableSet::PhotonDoseCoefficients,
        geometry);
    for (size_t k = 0; k < t.energies.size(); ++k)
      if (t.energies[k] == e) return t.values[k];
    return -1.0;
  };
  for (const auto& r : rows) {
    const std::pair<const char*, double> columns[] = {{"AP", r.ap},     {"PA", r.pa},   {"LLAT", r.llat},
                                                      {"RLAT", r.rlat}, {"ROT", r.rot}, {"ISO", r.iso}};
    for (auto [geometry, value] : columns) {
      EXPECT_EQ(stored(r.p, geometry, r.e), value) << geometry << " " << r.e;
      EXPECT_DOUBLE_EQ(*get_dose_coefficient(r.p, geometry, r.e), value) << geometry << " " << r.e;
    }
  }
  const std::vector<std::string> order = {"AP", "ISO", "LLAT", "PA", "RLAT", "ROT"};
  for (auto set : {TableSet::NeutronDoseCoefficients, TableSet::PhotonDoseCoefficients}) {
    ASSERT_EQ(table_count(set), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(table_at(set, i).name, order[i]);
  }
  EXPECT_EQ(table_at(TableSet::NeutronDoseCoefficients, 0).energies.size(), 68u);
  EXPECT_EQ(table_at(TableSet::PhotonDoseCoefficients, 0).energies.size(), 55u);
  EXPECT_EQ(table_at(TableSet::PhotonDoseCoefficients, 0).energies[17], 6.62e5);
}

TEST(DataTables, NeutronRemovalReferenceValues) {
  // H1, ENDF/B-VIII.1: sigma_t - 1/2 (1 + mu_cm) sigma_el = 26.94673 b at 1e-5 eV.
  EXPECT_NEAR(*get_removal_cross_section("H1", 1e-5), 26.94673, 26.94673 * 1e-6);
  // At 20 MeV elastic scattering on hydrogen is nearly isotropic in the centre-of-mass frame:
  // removal is about half of sigma_el (0.48 b), 0.245 b.
  EXPECT_NEAR(*get_removal_cross_section("H1", 2e7), 0.245, 0.002);
  // O16: 0 K elastic 3.793904 b plus non-elastic 0.008545 b at 1e-5 eV (FENDL-3.2c).
  EXPECT_NEAR(*get_removal_cross_section("O16", 1e-5), 1.90550, 1e-5);
}

TEST(DataTables, PhotonRemovalAgainstNIST) {
  // Hubbell & Seltzer, NISTIR 5632 (X-ray mass attenuation coefficients, with coherent
  // scattering), cm²/g at 0.6, 0.8 and 1.25 MeV; 0.662 MeV by log-log interpolation.
  // Removal counts half of coherent scattering, which is small except for heavy elements at a
  // few hundred keV: for lead at 662 keV it is about 6 % of the total, so removal lies ~3 % below.
  struct Ref {
    const char* element;
    double mu06, mu08, mu125, tolerance_662;
  };
  for (const Ref& r :
       {Ref{"Pb", 0.1248, 0.08870, 0.05876, 0.045}, Ref{"Fe", 0.07704, 0.06699, 0.05350, 0.02}}) {
    EXPECT_NEAR(mass_attenuation(r.element, 1.25e6) / r.mu125, 1.0, 0.02) << r.element;
    double ratio = mass_attenuation(r.element, 0.662e6) / loglog(0.6, r.mu06, 0.8, r.mu08, 0.662);
    EXPECT_LE(ratio, 1.005) << r.element;
    EXPECT_NEAR(ratio, 1.0, r.tolerance_662) << r.element;
  }
  // Water (H 0.111894, O 0.888106 by mass): 0.08956, 0.07865, 0.06323 cm²/g.
  auto water = [](double e) {
    return 0.111894 * mass_attenuation("H", e) + 0.888106 * mass_attenuation("O", e);
  };
  EXPECT_NEAR(water(1.25e6) / 0.06323, 1.0, 0.02);
  EXPECT_NEAR(water(0.662e6) / loglog(0.6, 0.08956, 0.8, 0.07865, 0.662), 1.0, 0.02);
  // Tabulated end points, EPDL97: H 2.3582e-6 b at 1 eV and 0.020718 b at 100 GeV; Pb 0.00011386 b
  // and 41.18471 b.
  EXPECT_NEAR(*get_photon_removal_xs("H", 1.0), 2.3582e-6, 5e-11);
  EXPECT_NEAR(*get_photon_removal_xs("H", 1e11), 0.020718, 5e-7);
  EXPECT_NEAR(*get_photon_removal_xs("Pb", 1.0), 0.00011386, 5e-9);
  EXPECT_NEAR(*get_photon_removal_xs("Pb", 1e11), 41.18471, 5e-6);
}

TEST(DataTables, Invariants) {
  auto check = [](TableSet set, size_t count, bool strictly_positive) {
    ASSERT_EQ(table_count(set), count);
    for (size_t i = 0; i < count; ++i) {
      EnergyTable t = table_at(set, i);
      if (i) {
        EXPECT_LT(table_at(set, i - 1).name, t.name);  // byte order, no duplicates
      }
      ASSERT_GE(t.energies.size(), 2u) << t.name;
      ASSERT_EQ(t.energies.size(), t.values.size());
      for (size_t k = 0; k < t.energies.size(); ++k) {
        if (k) {
          ASSERT_LE(t.energies[k - 1], t.energies[k]) << t.name;
        }
        if (strictly_positive) {
          ASSERT_GT(t.values[k], 0) << t.name;
        } else {
          ASSERT_GE(t.values[k], 0) << t.name;
        }
      }
      EXPECT_TRUE(find_table(set, t.name).has_value());
    }
  };
  check(TableSet::NeutronRemovalXs, 557, false);
  check(TableSet::PhotonRemovalXs, 100, true);
  check(TableSet::NeutronDoseCoefficients, 6, true);
  check(TableSet::PhotonDoseCoefficients, 6, true);
  // Every nuclide a composition can name has a neutron table starting at 1e-5 eV; every photon
  // table runs from 1 eV to 100 GeV.
  for (size_t i = 0; i < table_count(TableSet::NeutronRemovalXs); ++i)
    EXPECT_EQ(table_at(TableSet::NeutronRemovalXs, i).energies.front(), 1e-5);
  for (size_t i = 0; i < table_count(TableSet::PhotonRemovalXs); ++i) {
    EXPECT_EQ(table_at(TableSet::PhotonRemovalXs, i).energies.front(), 1.0);
    EXPECT_EQ(table_at(TableSet::PhotonRemovalXs, i).energies.back(), 1e11);
  }
  EXPECT_EQ(table_at(TableSet::PhotonRemovalXs, 0).name, "Ac");
  EXPECT_FALSE(find_table(TableSet::PhotonRemovalXs, "Md").has_value());
}

TEST(Interpolation, PrecomputedLogarithmsGiveIdenticalResults) {
  for (auto set : {TableSet::NeutronRemovalXs, TableSet::PhotonRemovalXs, TableSet::NeutronDoseCoefficients,
                   TableSet::PhotonDoseCoefficients}) {
    for (size_t i = 0; i < table_count(set); i += set == TableSet::NeutronRemovalXs ? 7 : 1) {
      EnergyTable t = table_at(set, i);
      ASSERT_EQ(t.log_energies.size(), t.energies.size());
      for (double e = t.energies.front(); e <= t.energies.back(); e *= 1.37) {
        auto plain = interpolate_on_grid(t.energies, t.values, e);
        auto fast = interpolate_on_grid(t.energies, t.values, t.log_energies, t.log_values, e, std::log(e));
        ASSERT_EQ(plain.has_value(), fast.has_value());
        ASSERT_EQ(*plain, *fast) << t.name << " " << e;  // bit for bit
      }
    }
  }
}

TEST(DataTables, ConcurrentFirstUseSeesOneTable) {
  // The name indexes and logarithm tables are built on first use; racing first users all see the
  // finished tables.
  std::vector<std::thread> threads;
  std::vector<double> values(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto t = find_table(TableSet::NeutronRemovalXs, "O16");
      values[i] =
          *interpolate_on_grid(t->energies, t->values, t->log_energies, t->log_values, 2e6, std::log(2e6)) +
          *get_photon_removal_xs("Fe", 1e6) + *get_dose_coefficient(Particle::Neutron, "AP", 1e6);
    });
  for (auto& t : threads) t.join();
  for (int i = 1; i < 8; ++i) EXPECT_EQ(values[i], values[0]);
}
