// The spherical discrete-ordinates solver on problems with closed-form answers: escape from a
// uniformly emitting pure absorber, the infinite-medium limit with scattering, and the exact
// azimuthal redistribution of scattered directions.

#include <gtest/gtest.h>

#include <cmath>

#include "transport/angular.hpp"
#include "transport/sn_solver.hpp"

using namespace umbra::transport;

namespace {

// One medium, one group, isotropic scattering of cross section sigma_s.
GroupMedium one_group(double sigma_t, double sigma_s, const Quadrature& q) {
  GroupMedium m;
  m.total = {sigma_t};
  m.scatter.resize(1);
  m.isotropic.resize(1);
  if (sigma_s > 0.0) {
    const int n = q.size();
    TransferBlock b;
    b.kernel.resize(static_cast<size_t>(n) * n);
    // P(m → k) = w_k / 2 for isotropic scattering: kernel = Σ_s w_m / 2.
    for (int a = 0; a < n; ++a)
      for (int k = 0; k < n; ++k) b.kernel[a * n + k] = sigma_s * q.weight[a] / 2.0;
    m.scatter[0].push_back(b);
  }
  return m;
}

// The media argument of a one-medium problem.
std::vector<const GroupMedium*> one(const GroupMedium& m) { return {&m}; }

SnMesh uniform_mesh(double radius, int cells) {
  SnMesh mesh;
  for (int i = 0; i <= cells; ++i) mesh.radius.push_back(radius * i / cells);
  mesh.medium.assign(cells, 0);
  return mesh;
}

// Uniform isotropic emission of unit density: Q_k = 1/2 in every direction.
std::vector<double> uniform_source(const SnMesh& mesh, int n) {
  return std::vector<double>(static_cast<size_t>(mesh.cells()) * n, 0.5);
}

}  // namespace

TEST(SnSolver, GaussLegendreSetAndItsAngularCells) {
  for (int n : {2, 8, 16, 64}) {
    const Quadrature q = gauss_legendre(n);
    double sum = 0.0, m2 = 0.0, m2n = 0.0;
    for (int k = 0; k < n; ++k) {
      sum += q.weight[k];
      m2 += q.weight[k] * std::pow(q.mu[k], 2 * n - 2);  // exact up to degree 2n − 1
      EXPECT_GT(q.mu[k], q.edge[k]);
      EXPECT_LT(q.mu[k], q.edge[k + 1]);
      EXPECT_GE(q.alpha[k + 1], 0.0);
    }
    m2n = 2.0 / (2 * n - 1);
    EXPECT_NEAR(sum, 2.0, 1e-14);
    EXPECT_NEAR(m2, m2n, 1e-13);
    EXPECT_EQ(q.alpha[n], 0.0);
  }
}

TEST(SnSolver, RedirectionIsAProbabilityWithTheRightMean) {
  // Over the angular cells the probabilities sum to one, and the mean new cosine is μ·μ0
  // (the addition theorem for P1).
  const Quadrature q = gauss_legendre(16);
  for (double mu_in : {-0.99, -0.3, 0.0, 0.5, 0.999})
    for (double mu0 : {-1.0, -0.7, 0.0, 0.4, 0.98, 1.0}) {
      double total = 0.0, mean = 0.0;
      // The mean from the distribution, by a fine split of [−1, 1].
      const int fine = 20000;
      double below = 0.0;
      for (int j = 1; j <= fine; ++j) {
        const double c = -1.0 + 2.0 * j / fine;
        const double now = redirected_below(mu_in, mu0, c);
        mean += (c - 1.0 / fine) * (now - below);
        below = now;
      }
      for (int k = 0; k < 16; ++k)
        total +=
            redirected_below(mu_in, mu0, q.edge[k + 1]) - (k ? redirected_below(mu_in, mu0, q.edge[k]) : 0.0);
      EXPECT_NEAR(total, 1.0, 1e-15);
      EXPECT_NEAR(mean, mu_in * mu0, 2e-4) << mu_in << " " << mu0;
    }
}

TEST(SnSolver, PureAbsorberLeaksTheEscapeProbability) {
  // A sphere emitting uniformly: the escape probability of Case, de Hoffmann and Placzek,
  // P(τ) = 3/(8τ³) [2τ² − 1 + (1 + 2τ) e^{−2τ}], τ = Σ R.
  for (double tau : {0.1, 1.0, 5.0}) {
    const Quadrature q = gauss_legendre(32);
    const SnMesh mesh = uniform_mesh(tau, 400);
    const GroupMedium m = one_group(1.0, 0.0, q);
    const auto sol = solve(mesh, one(m), q, uniform_source(mesh, 32), 1, SnControls{});
    const double emitted = std::pow(tau, 3) / 3.0;
    const double exact =
        3.0 / (8.0 * std::pow(tau, 3)) * (2.0 * tau * tau - 1.0 + (1.0 + 2.0 * tau) * std::exp(-2.0 * tau));
    EXPECT_NEAR(sol.leakage[0] / emitted, exact, 2e-3 * exact) << tau;
    EXPECT_LT(sol.balance, 1e-12);
    EXPECT_EQ(sol.iterations, 1);
  }
}

TEST(SnSolver, ScatteringMediumReachesTheInfiniteMediumFlux) {
  // Deep inside a large scattering sphere with uniform emission, φ = Q / Σ_a.
  const Quadrature q = gauss_legendre(8);
  const SnMesh mesh = uniform_mesh(40.0, 200);
  const GroupMedium m = one_group(1.0, 0.9, q);
  const auto sol = solve(mesh, one(m), q, uniform_source(mesh, 8), 1, SnControls{1e-10, 2000, {}});
  EXPECT_TRUE(sol.converged);
  EXPECT_NEAR(sol.scalar[0], 10.0, 1e-6);
  EXPECT_NEAR(sol.scalar[50], 10.0, 1e-5);  // 30 cm, 16 diffusion lengths, from the surface: e^-16 · φ
  EXPECT_LT(sol.balance, 1e-8);
  EXPECT_GT(sol.iterations, 10);
}

TEST(SnSolver, ThickCellsStayPositiveAndBalanced) {
  // Cells thousands of mean free paths thick, with a source only in the innermost cells.
  const Quadrature q = gauss_legendre(16);
  const SnMesh mesh = uniform_mesh(10.0, 10);
  const GroupMedium m = one_group(5000.0, 100.0, q);
  std::vector<double> src(10 * 16, 0.0);
  for (int k = 0; k < 16; ++k) src[k] = 0.5;
  const auto sol = solve(mesh, one(m), q, src, 1, SnControls{});
  for (double v : sol.scalar) EXPECT_GE(v, 0.0);
  for (double v : sol.surface) EXPECT_GE(v, 0.0);
  EXPECT_LT(sol.balance, 1e-8);
  EXPECT_NEAR(sol.scalar[0], 1.0 / 4900.0, 1e-3 / 4900.0);
}

TEST(SnSolver, VoidBetweenShellsIsCrossedAlongRays) {
  // A uniformly emitting absorber (τ = 1), a void, and a shell that scatters and absorbs almost
  // nothing: every photon that escapes the core, whichever way it crosses the void, leaves the
  // sphere (the escape probability of Case, de Hoffmann and Placzek), and the sweep balances.
  const Quadrature q = gauss_legendre(32);
  const GroupMedium core = one_group(1.0, 0.0, q), thin = one_group(1e-9, 0.5e-9, q);
  const std::vector<const GroupMedium*> media = {&core, &thin};
  for (double gap : {0.5, 30.0}) {
    SnMesh mesh = uniform_mesh(1.0, 400);
    mesh.radius.push_back(1.0 + gap);
    mesh.medium.push_back(kVoidCell);
    for (int i = 1; i <= 10; ++i) {
      mesh.radius.push_back(1.0 + gap + 0.1 * i);
      mesh.medium.push_back(1);
    }
    std::vector<double> src(static_cast<size_t>(mesh.cells()) * 32, 0.0);
    std::fill(src.begin(), src.begin() + 400 * 32, 0.5);
    const auto sol = solve(mesh, media, q, src, 1, SnControls{});
    const double exact = 3.0 / 8.0 * (1.0 + 3.0 * std::exp(-2.0));
    EXPECT_NEAR(sol.leakage[0] * 3.0, exact, 2e-3 * exact) << gap;
    EXPECT_LT(sol.balance, 1e-8);
    EXPECT_EQ(sol.scalar[400], 0.0);  // the void's flux is not computed
  }
  // A vanishing void between two halves of one absorber changes nothing.
  const SnMesh whole = uniform_mesh(2.0, 40);
  SnMesh split = whole;
  split.radius.insert(split.radius.begin() + 21, 1.0 + 1e-12);
  split.medium.insert(split.medium.begin() + 20, kVoidCell);
  const GroupMedium scatterer = one_group(1.0, 0.6, q);
  std::vector<double> src(40 * 32, 0.5), src_split(41 * 32, 0.5);
  std::fill(src_split.begin() + 20 * 32, src_split.begin() + 21 * 32, 0.0);
  const auto a = solve(whole, one(scatterer), q, src, 1, SnControls{});
  const auto b = solve(split, one(scatterer), q, src_split, 1, SnControls{});
  EXPECT_NEAR(b.leakage[0], a.leakage[0], 1e-9 * a.leakage[0]);
  EXPECT_NEAR(b.scalar[40], a.scalar[39], 1e-9 * a.scalar[39]);
}
