// The volume-integrated photon point kernel against closed forms, the coupled dose against a
// converged reference, and the shield evaluator against direct calculations.
#include <gtest/gtest.h>

#include <cmath>

#include "data.hpp"
#include "material.hpp"
#include "physics.hpp"
#include "secondary_gamma.hpp"
#include "shield.hpp"

using namespace umbra;

namespace {

// Fluence at the surface of a sphere of radius R with a uniform source density s and
// attenuation μ: (s / 2μ)·[1 − (1 − e^{−2μR}) / (2μR)]; s·R/2 in void.
double uniform_sphere(double s, double mu, double R) {
  if (mu == 0) return s * R / 2;
  double x = 2 * mu * R;
  return s / (2 * mu) * (1 - (1 - std::exp(-x)) / x);
}

Material steel() {
  return *Material::new_({{"C", 0.0008},
                          {"Si", 0.01},
                          {"P", 0.00045},
                          {"S", 0.0003},
                          {"Cr", 0.19},
                          {"Mn", 0.02},
                          {"Fe", 0.6838},
                          {"Ni", 0.095}},
                         "mass", 8.0);
}
Material concrete() {
  // NIST "Concrete, Ordinary" (NISTIR 5632), mass fractions.
  return *Material::new_({{"H", 0.01},
                          {"C", 0.001},
                          {"O", 0.529107},
                          {"Na", 0.016},
                          {"Mg", 0.002},
                          {"Al", 0.033872},
                          {"Si", 0.337021},
                          {"K", 0.013},
                          {"Ca", 0.044},
                          {"Fe", 0.014}},
                         "mass", 2.3);
}
}  // namespace

TEST(PhotonKernel, UniformSphereInVoidAndInAnAbsorbingMedium) {
  for (double mu : {0.0, 0.01, 0.1, 1.0, 5.0}) {
    for (double R : {0.5, 10.0, 100.0}) {
      std::vector<double> outer = {R};
      ChordTable t = make_chord_table(outer, 0, R, [](double) { return 1.0; });
      std::vector<double> m = {mu};
      EXPECT_NEAR(t.fluence(m) / uniform_sphere(1.0, mu, R), 1.0, 2e-3) << "mu " << mu << " R " << R;
    }
  }
}

TEST(PhotonKernel, UniformSphereSplitIntoShellsWithAVoidGap) {
  // The same sphere as three regions of equal attenuation sums to the closed form: the chords
  // cross region boundaries and dip into inner regions.
  const double mu = 0.3, R = 20.0;
  std::vector<double> outer = {4.0, 11.0, 20.0};
  std::vector<double> m = {mu, mu, mu};
  double sum = 0;
  for (size_t j = 0; j < 3; ++j) sum += make_chord_table(outer, j, R, [](double) { return 1.0; }).fluence(m);
  EXPECT_NEAR(sum / uniform_sphere(1.0, mu, R), 1.0, 2e-3);
  // A void inner region lets the chords through it unattenuated: more fluence than a full one.
  std::vector<double> hollow = {0.0, mu, mu};
  double with_void = 0;
  for (size_t j = 1; j < 3; ++j)
    with_void += make_chord_table(outer, j, R, [](double) { return 1.0; }).fluence(hollow);
  double without = 0;
  for (size_t j = 1; j < 3; ++j)
    without += make_chord_table(outer, j, R, [](double) { return 1.0; }).fluence(m);
  EXPECT_GT(with_void, without);
}

TEST(PhotonKernel, ThinShellInVoid) {
  // A shell of radius r emitting S photons, seen from R: S·ln((R+r)/(R−r)) / (8π·r·R).
  for (auto [r, R] : {std::pair{1.0, 1.5}, {10.0, 10.2}, {10.0, 100.0}, {50.0, 50.05}}) {
    const double dr = 1e-6 * r, S = 1.0;
    std::vector<double> outer = {r, r + dr, R};
    const double s = S / (4 * PI * r * r * dr);
    std::vector<double> m = {0.0, 0.0, 0.0};
    double phi = make_chord_table(outer, 1, R, [&](double) { return s; }).fluence(m);
    const double rm = r + dr / 2;
    EXPECT_NEAR(phi / (S * std::log((R + rm) / (R - rm)) / (8 * PI * rm * R)), 1.0, 1e-3) << r << " " << R;
  }
}

TEST(SecondaryGamma, ConvergedAgainstAFinerExactReference) {
  // The default nodes with the kernel interpolated between knot energies, against many times the
  // nodes with the kernel computed at every photon energy: steel and concrete at fast energies,
  // and thermal neutrons in water (hydrogen capture) before lead (absorption edges).
  std::vector<types::Layer> layers = {{steel(), 30.0}, {concrete(), 70.0}};
  Material water = *Material::new_({{"H", 0.111894}, {"O", 0.888106}}, "mass", 1.0);
  Material lead = *Material::new_({{"Pb", 1.0}}, "mass", 11.35);
  std::vector<types::Layer> thermal = {{water, 20.0}, {std::nullopt, 5.0}, {lead, 10.0}};
  const BuildupModel none{buildup::None{}};
  {
    ShieldEvaluator fast(thermal, Source{Mono{0.0253}, Particle::Neutron});
    ShieldEvaluator fine(thermal, Source{Mono{0.0253}, Particle::Neutron});
    fine.set_quadrature({12, 8, 12, 0.5, 16});
    fine.set_exact_kernel(true);
    for (double r : {35.0, 27.0, 22.0, 10.0}) {
      auto a = fast.secondary(fast.truncate(r), "AP", none);
      auto b = fine.secondary(fine.truncate(r), "AP", none);
      ASSERT_TRUE(a && b);
      EXPECT_GT(b->secondary_photon_dose, 0);
      EXPECT_NEAR(a->secondary_photon_dose / b->secondary_photon_dose, 1.0, 2e-3) << "thermal " << r;
    }
  }
  for (double energy : {14.1e6, 2e6}) {
    ShieldEvaluator fast(layers, Source{Mono{energy}, Particle::Neutron});
    ShieldEvaluator fine(layers, Source{Mono{energy}, Particle::Neutron});
    fine.set_quadrature({12, 8, 12, 0.5, 16});
    fine.set_exact_kernel(true);
    for (double r : {100.0, 45.0, 30.0, 3.0}) {
      auto a = fast.secondary(fast.truncate(r), "AP", none);
      auto b = fine.secondary(fine.truncate(r), "AP", none);
      ASSERT_TRUE(a && b);
      EXPECT_GT(b->secondary_photon_dose, 0);
      EXPECT_NEAR(a->secondary_photon_dose / b->secondary_photon_dose, 1.0, 2e-3) << energy << " " << r;
    }
  }
}

TEST(SecondaryGamma, KernelInterpolatedInEnergyMatchesTheKernelAtEveryEnergy) {
  std::vector<types::Layer> layers = {{steel(), 30.0}, {concrete(), 70.0}};
  const BuildupModel none{buildup::None{}};
  ShieldEvaluator interpolated(layers, Source{Mono{14.1e6}, Particle::Neutron});
  ShieldEvaluator exact(layers, Source{Mono{14.1e6}, Particle::Neutron});
  exact.set_exact_kernel(true);
  ShieldEvaluator finer(layers, Source{Mono{14.1e6}, Particle::Neutron});
  finer.set_exact_kernel(true);
  finer.set_quadrature({12, 8, 12, 0.5, 32});
  for (double r : {100.0, 45.0, 30.0, 3.0}) {
    double a = interpolated.secondary(interpolated.truncate(r), "AP", none)->secondary_photon_dose;
    double b = exact.secondary(exact.truncate(r), "AP", none)->secondary_photon_dose;
    double f = finer.secondary(finer.truncate(r), "AP", none)->secondary_photon_dose;
    EXPECT_NEAR(a / b, 1.0, 1e-3) << r;
    EXPECT_NEAR(b / f, 1.0, 2e-3) << r;
  }
}

TEST(SecondaryGamma, MatchesTheEvaluatorOfTheWholeShield) {
  std::vector<types::Layer> layers = {{std::nullopt, 10.0}, {steel(), 5.0}, {concrete(), 20.0}};
  const BuildupModel none{buildup::None{}};
  auto direct = calculate_secondary_photon_dose_rate(layers, "ISO", none, 14.1e6);
  ShieldEvaluator shield(layers, Source{Mono{14.1e6}, Particle::Neutron});
  auto viaEvaluator = shield.secondary(shield.whole(), "ISO", none);
  ASSERT_TRUE(direct && viaEvaluator);
  EXPECT_EQ(direct->secondary_photon_dose, viaEvaluator->secondary_photon_dose);
  EXPECT_EQ(direct->neutron_dose, (*calculate_uncollided_flux(layers, Particle::Neutron, none, 14.1e6)).flux *
                                      *get_dose_coefficient(Particle::Neutron, "ISO", 14.1e6) * 1e-12);
}

TEST(ShieldEvaluator, TruncationsAgreeToTheBitWithDirectCalculations) {
  std::vector<types::Layer> layers = {{steel(), 7.5}, {std::nullopt, 3.0}, {concrete(), 40.0}};
  const BuildupModel none{buildup::None{}};
  std::vector<Source> sources = {Source{Mono{2e6}, Particle::Neutron}, Source{Mono{1.25e6}, Particle::Photon},
                                 Source{Spectrum{{{1.17e6, 1.0}, {1.33e6, 1.0}}}, Particle::Photon}};
  for (const Source& source : sources) {
    ShieldEvaluator shield(layers, source);
    for (double r : {0.3, 7.5, 7.5 + 1e-13, 9.0, 10.5, 33.3, 50.5, 80.0}) {
      auto t = shield.truncate(r);
      std::vector<types::Layer> stack;
      double inner = 0;
      for (const auto& layer : layers) {
        double outer = inner + layer.thickness;
        if (outer <= r + 1e-12) {
          stack.push_back(layer);
          inner = outer;
          continue;
        }
        if (inner < r - 1e-12) stack.push_back({layer.material, r - inner});
        break;
      }
      ASSERT_EQ(t.count, stack.size());
      auto dose = calculate_dose(stack, source, "AP", none);
      ASSERT_TRUE(dose);
      EXPECT_EQ(*shield.dose(t, "AP"), *dose->dose) << r;
      EXPECT_EQ(*shield.flux(t), dose->flux) << r;
      if (source.particle == Particle::Neutron) {
        auto direct = calculate_secondary_photon_dose_rate(stack, "AP", none, 2e6);
        auto truncated = shield.secondary(t, "AP", none);
        ASSERT_TRUE(direct && truncated);
        EXPECT_EQ(direct->secondary_photon_dose, truncated->secondary_photon_dose) << r;
        EXPECT_EQ(direct->neutron_dose, truncated->neutron_dose) << r;
      }
    }
  }
}

TEST(SecondaryGamma, AStopRequestEndsTheLayerLoop) {
  Material water = *Material::new_({{"H2O", 1.0}}, "mass", 1.0);
  Material iron = *Material::new_({{"Fe", 1.0}}, "mass", 7.874);
  std::vector<types::Layer> layers;  // alternating, so that no two neighbours are one region
  for (int k = 0; k < 100; ++k) {
    layers.push_back({water, 0.5});
    layers.push_back({iron, 0.5});
  }
  int polls = 0;
  StopCheck stop = [&polls] { return ++polls >= 3; };
  auto stopped =
      calculate_secondary_photon_dose_rate(layers, "AP", BuildupModel{buildup::None{}}, 14.1e6, stop);
  EXPECT_EQ(polls, 3);  // asked once per emitting layer until the answer was yes
  auto whole = calculate_secondary_photon_dose_rate(layers, "AP", BuildupModel{buildup::None{}}, 14.1e6);
  ASSERT_TRUE(stopped.has_value() && whole.has_value());
  EXPECT_LT(stopped->secondary_photon_dose, whole->secondary_photon_dose);
}
