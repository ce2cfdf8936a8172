// Neutron-induced photon production: records, line and continuum lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "data.hpp"
#include "gamma_data.hpp"
#include "interpolation.hpp"

using namespace umbra;

namespace {
// Production of photons within 1 keV of `photon_ev` (the same level's photon reached through
// several reactions is listed once per reaction), 0 when absent.
double line_near(const char* nuclide, double neutron_ev, double photon_ev) {
  auto lines = get_gamma_lines(nuclide, neutron_ev);
  double sum = 0;
  for (auto [e, s] : lines) {
    if (std::fabs(e - photon_ev) < 1e3) sum += s;
  }
  return sum;
}

double trapezoid(std::span<const double> x, std::span<const double> y) {
  double s = 0;
  for (size_t i = 1; i < x.size(); ++i) s += 0.5 * (y[i] + y[i - 1]) * (x[i] - x[i - 1]);
  return s;
}
}  // namespace

TEST(Gamma, NoRecordMeansNoPhotons) {
  for (double e : {1e-5, 1e6, 1.4e7}) {
    EXPECT_TRUE(get_gamma_lines("Pb206", e).empty());
    EXPECT_TRUE(get_gamma_continuum("Pb206", e).empty());
    EXPECT_TRUE(get_gamma_lines("Xx99", e).empty());
    EXPECT_TRUE(get_gamma_continuum("", e).empty());
  }
  // Keys that borrow their cross sections from a neighbour, and evaluations without photon
  // production (FENDL-3.2c cross sections of Mn55, the JEFF-3.1.1 ACE table of Pa231), carry no
  // photon data; the JEFF-3.2 tungsten files give theirs.
  for (const char* key : {"Pb206", "Re187", "Pu239", "Mn55", "Pa231"})
    EXPECT_FALSE(lookup_gamma_nuclide(key).has_value()) << key;
  for (const char* key : {"W182", "W184", "Ta181", "Cu63", "Dy161"})
    EXPECT_TRUE(lookup_gamma_nuclide(key).has_value()) << key;
}

// Radiative capture on hydrogen, given as a two-body photon product: one photon per capture with
// the capture cross section, its energy from the kinematics.
TEST(Gamma, HydrogenCaptureLine) {
  // At 0.0253 eV: sigma(n,gamma) = 0.3326 b (Mughabghab, Atlas of Neutron Resonances, 6th ed.,
  // 2018) and E_gamma = 2223.25 keV (Kessler et al., Phys. Lett. A 255 (1999) 221); the evaluation's
  // Q value (2.224648 MeV) puts its line 0.08 keV higher.
  auto thermal = get_gamma_lines("H1", 0.0253);
  ASSERT_EQ(thermal.size(), 1u);
  EXPECT_NEAR(thermal[0].first, 2223.25e3, 0.2e3);
  EXPECT_NEAR(thermal[0].second, 0.3326, 0.01 * 0.3326);
  EXPECT_TRUE(get_gamma_continuum("H1", 0.0253).empty());
  // At 14 MeV the photon takes E* = Q + A/(A+1) E less the recoil E*^2 / (2 M c^2) of the
  // deuteron (M c^2 = 1875.613 MeV).
  const double awr = 0.99916733, q = 2.224648e6, e = 1.4e7;
  const double available = q + awr / (awr + 1) * e;
  const double expected = available - available * available / (2 * 1875.613e6);
  auto fast = get_gamma_lines("H1", e);
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_NEAR(fast[0].first, expected, 1e-3 * expected);
}

TEST(Gamma, TableShape) {
  ASSERT_GT(gamma_nuclide_count(), 300u);
  for (size_t i = 0; i < gamma_nuclide_count(); ++i) {
    GammaNuclide n = gamma_nuclide_at(i);
    if (i) {
      EXPECT_LT(gamma_nuclide_at(i - 1).name, n.name);
    }
    EXPECT_TRUE(n.line_count > 0 || n.continuum_count > 0) << n.name;
    EXPECT_TRUE(find_table(TableSet::NeutronRemovalXs, n.name).has_value()) << n.name;
    if (n.line_count) {
      auto [lowest, highest] = gamma_line_range(n);
      EXPECT_LT(lowest, highest) << n.name;
    }
  }
}

TEST(Gamma, IronInelasticLine) {
  // 56Fe first excited level 846.8 keV; inelastic threshold 846.8 x 57/56 = 862 keV.
  EXPECT_EQ(line_near("Fe56", 0.7e6, 846.8e3), 0.0);
  double at2 = line_near("Fe56", 2e6, 846.8e3);
  double at14 = line_near("Fe56", 14e6, 846.8e3);
  EXPECT_GT(at2, 0.3);  // ~0.5-0.8 b near 2 MeV
  EXPECT_LT(at2, 2.0);
  EXPECT_GT(at14, 0.05);  // discrete-level reactions only: the evaluation's continuum photons are in MF6
  // Lines come out sorted by photon energy, each with positive production.
  auto lines = get_gamma_lines("Fe56", 14e6);
  ASSERT_FALSE(lines.empty());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_GT(lines[i].second, 0);
    if (i) {
      EXPECT_LE(lines[i - 1].first, lines[i].first);
    }
  }
  auto [lowest, highest] = gamma_line_range(*lookup_gamma_nuclide("Fe56"));
  EXPECT_TRUE(get_gamma_lines("Fe56", lowest * 0.5).empty());
  EXPECT_TRUE(get_gamma_lines("Fe56", highest * 1.5).empty());
  EXPECT_TRUE(get_gamma_lines("Fe56", std::nan("")).empty());
}

TEST(Gamma, OxygenLineAt14MeV) {
  // 16O 6.129 MeV (3- level) photons from inelastic scattering of 14 MeV neutrons, ~0.1-0.3 b.
  double s = line_near("O16", 14e6, 6.129e6);
  EXPECT_GT(s, 0.05);
  EXPECT_LT(s, 0.5);
  EXPECT_EQ(line_near("O16", 5e6, 6.129e6), 0.0);  // below threshold
}

TEST(Gamma, ContinuumSpectraAreNormalised) {
  int tables = 0, spectra = 0, off = 0;
  for (size_t i = 0; i < gamma_nuclide_count(); ++i) {
    for (const auto& c : gamma_continua(gamma_nuclide_at(i))) {
      ++tables;
      EXPECT_TRUE(std::is_sorted(c.neutron_energies.begin(), c.neutron_energies.end()));
      for (size_t k = 0; k < c.spectra.size(); ++k) {
        const auto& s = c.spectra[k];
        ++spectra;
        // ascending; two at one energy are a step (a histogram law between incident energies)
        if (k) {
          EXPECT_LE(c.spectra[k - 1].incident_energy, s.incident_energy);
          if (k > 1) {
            EXPECT_LT(c.spectra[k - 2].incident_energy, s.incident_energy);
          }
        }
        bool empty = true;
        for (double d : s.density) {
          EXPECT_GE(d, 0);
          empty &= d == 0;
        }
        // a spectrum of zeros is the source's own statement that no continuum photons occur
        if (!empty && std::fabs(trapezoid(s.photon_energies, s.density) - 1.0) > 0.01) ++off;
      }
    }
  }
  EXPECT_GT(tables, 100);
  EXPECT_EQ(off, 0) << "of " << spectra << " spectra";
}

TEST(Gamma, ContinuumBelowFirstIncidentEnergyIsTheFirstSpectrum) {
  int checked = 0;
  for (size_t i = 0; i < gamma_nuclide_count(); ++i) {
    GammaNuclide n = gamma_nuclide_at(i);
    for (const auto& t : gamma_continua(n)) {
      const auto& first = t.spectra.front();
      double e = std::sqrt(t.neutron_energies.front() * first.incident_energy);
      double sigma = t.production_at(e);
      if (t.spectra.size() < 2 || !(e < first.incident_energy) || !(sigma > 0)) continue;
      bool found = false;
      auto result = get_gamma_continuum(n.name, e);
      for (const auto& c : result)
        found |= c.production_xs == sigma &&
                 c.photon_energies ==
                     std::vector<double>(first.photon_energies.begin(), first.photon_energies.end()) &&
                 c.density == std::vector<double>(first.density.begin(), first.density.end());
      EXPECT_TRUE(found) << n.name;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

namespace {
// A tabulated spectrum at x, linear between its points, 0 outside; x must not be a grid energy.
double linear_at(const GammaSpectrumView& s, double x) {
  const auto& e = s.photon_energies;
  if (e.empty() || !(x > e.front() && x < e.back())) return 0.0;
  size_t i = std::upper_bound(e.begin(), e.end(), x) - e.begin() - 1;
  return s.density[i] + (x - e[i]) / (e[i + 1] - e[i]) * (s.density[i + 1] - s.density[i]);
}
}  // namespace

TEST(Gamma, ContinuumBlendAndRange) {
  // Between two tabulated incident energies the spectrum is the blend, linear in the incident
  // energy, of the two spectra (each linear between its points): exact inside every interval of
  // the blended grid, steps included. At the last incident energy it is the last spectrum;
  // beyond the production grid the continuum is dropped.
  int checked = 0;
  for (size_t i = 0; i < gamma_nuclide_count(); ++i) {
    GammaNuclide n = gamma_nuclide_at(i);
    auto tables = gamma_continua(n);
    if (tables.size() != 1 || tables[0].spectra.size() < 2) continue;
    const auto& t = tables[0];
    const auto& a = t.spectra[t.spectra.size() - 2];
    const auto& b = t.spectra.back();
    if (!(b.incident_energy > a.incident_energy)) continue;  // a step at the last energy
    double at = a.incident_energy + 0.3 * (b.incident_energy - a.incident_energy);
    double w = (at - a.incident_energy) / (b.incident_energy - a.incident_energy);
    auto m = get_gamma_continuum(n.name, at);
    if (m.size() != 1) continue;
    const auto& x = m[0].photon_energies;
    const auto& d = m[0].density;
    ASSERT_TRUE(std::is_sorted(x.begin(), x.end())) << n.name;
    for (size_t k = 0; k + 1 < x.size(); ++k) {
      if (!(x[k + 1] > x[k])) continue;
      double mid = 0.5 * (x[k] + x[k + 1]);
      double want = linear_at(a, mid) + (linear_at(b, mid) - linear_at(a, mid)) * w;
      double got = 0.5 * (d[k] + d[k + 1]);
      ASSERT_NEAR(got, want, 1e-9 * std::fabs(want) + 1e-300) << n.name << " at " << mid;
    }
    auto last = get_gamma_continuum(n.name, b.incident_energy);
    if (last.size() == 1) {
      EXPECT_NEAR(trapezoid(last[0].photon_energies, last[0].density),
                  trapezoid(b.photon_energies, b.density), 1e-9)
          << n.name;
    }
    EXPECT_TRUE(get_gamma_continuum(n.name, t.neutron_energies.back() * 2).empty()) << n.name;
    ++checked;
  }
  EXPECT_GT(checked, 20);
}

TEST(Gamma, EveryBlendedContinuumIntegratesToOne) {
  // Every continuum of every record, at 60 incident energies per decade from 1e-5 eV to 150 MeV
  // and at the midpoints of all its tabulated incident energies: the trapezoidal integral of the
  // spectrum returned is 1 within 1 % (a spectrum of zeros, the source's statement that no
  // continuum photons occur, blends to less).
  int blends = 0, off = 0;
  std::string worst;
  for (size_t i = 0; i < gamma_nuclide_count(); ++i) {
    GammaNuclide n = gamma_nuclide_at(i);
    auto tables = gamma_continua(n);
    if (tables.empty()) continue;
    std::vector<double> energies;
    for (int k = 0; k <= 60 * 13; ++k) energies.push_back(1e-5 * std::pow(10.0, k / 60.0));
    for (const auto& t : tables)
      for (size_t k = 0; k + 1 < t.spectra.size(); ++k)
        energies.push_back(0.5 * (t.spectra[k].incident_energy + t.spectra[k + 1].incident_energy));
    for (double e : energies) {
      auto result = get_gamma_continuum(n.name, e);
      for (const auto& c : result) {
        double area = trapezoid(c.photon_energies, c.density);
        bool zeros = std::all_of(c.density.begin(), c.density.end(), [](double v) { return v == 0; });
        ++blends;
        if (std::fabs(area - 1.0) > 0.01 && !zeros) {
          // a blend with a spectrum of zeros carries the share of its partner
          bool partial = false;
          for (const auto& t : tables)
            for (const auto& s : t.spectra)
              partial |= std::all_of(s.density.begin(), s.density.end(), [](double v) { return v == 0; });
          if (partial) continue;
          ++off;
          if (worst.empty())
            worst = std::string(n.name) + " at " + std::to_string(e) + ": " + std::to_string(area);
        }
      }
    }
  }
  EXPECT_GT(blends, 100000);
  EXPECT_EQ(off, 0) << worst;
}

TEST(Gamma, PrimaryPhotonsMoveWithTheNeutronEnergy) {
  // A primary photon (ENDF LP = 2) has the energy E_gamma + A/(A+1)·E_n (ENDF-6 formats manual,
  // MF12): raising the neutron energy by 100 keV moves it by A/(A+1)·100 keV. The evaluations of
  // at least ten nuclides have them.
  const double dE = 1e5;
  int nuclides = 0;
  for (size_t i = 0; i < gamma_nuclide_count(); ++i) {
    GammaNuclide n = gamma_nuclide_at(i);
    auto [lowest, highest] = gamma_line_range(n);
    if (!(highest > lowest)) continue;
    double e1 = std::max(lowest, 1e-3) * 1.001, e2 = e1 + dE;
    if (e2 > highest) continue;
    auto a = get_gamma_lines(n.name, e1);
    auto b = get_gamma_lines(n.name, e2);
    std::vector<double> before;
    for (auto [e, s] : a) before.push_back(e);
    std::sort(before.begin(), before.end());
    auto has = [&](double e, double tol) {
      auto it = std::lower_bound(before.begin(), before.end(), e - tol);
      return it != before.end() && *it <= e + tol;
    };
    // A/(A+1) from the mass number: within 1e-4 of the evaluation's AWR/(AWR+1)
    std::string name(n.name);
    double a_number = std::stod(name.substr(name.find_first_of("0123456789")));
    // (lines that open between the two energies are new rather than moved)
    bool moved = false;
    for (auto [e, s] : b) moved |= !has(e, 0.0) && has(e - a_number / (a_number + 1) * dE, 1e-3 * dE);
    nuclides += moved;
  }
  EXPECT_GE(nuclides, 10);
}
