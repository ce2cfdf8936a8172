// The spherical discrete-ordinates solver on problems with closed-form answers: escape from a
// uniformly emitting pure absorber, the infinite-medium limit with scattering (one group, and
// several with up- and downscatter), the exact azimuthal redistribution of scattered directions,
// the asymptotic decay of the flux from a point source with anisotropic (Legendre) scattering, and
// the diffusion limit of thick, nearly pure scatterers that only an accelerated solve reaches.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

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

// Isotropic emission of unit density in the innermost cell only (a point-like source).
std::vector<double> central_source(const SnMesh& mesh, int n) {
  std::vector<double> src(static_cast<size_t>(mesh.cells()) * n, 0.0);
  std::fill(src.begin(), src.begin() + n, 0.5);
  return src;
}

// A multigroup medium of Legendre transfers: scatter[g][h] is the P0 transfer from h into g, and
// every transfer has the P1 moment p1 × P0.
GroupMedium legendre_medium(const std::vector<double>& total, const std::vector<std::vector<double>>& scatter,
                            double p1) {
  GroupMedium m;
  m.total = total;
  m.legendre.resize(total.size());
  for (size_t g = 0; g < total.size(); ++g)
    for (size_t h = 0; h < total.size(); ++h)
      if (scatter[g][h] != 0.0)
        m.legendre[g].push_back({static_cast<std::uint32_t>(h), {scatter[g][h], p1 * scatter[g][h]}});
  return m;
}

SnControls with(SnAcceleration acceleration, double tolerance = 1e-8) {
  SnControls c;
  c.tolerance = tolerance;
  c.acceleration = acceleration;
  c.max_iterations = 100000;
  c.max_outer_iterations = 100000;
  return c;
}

// x with A x = b, A dense row-major (Gaussian elimination with partial pivoting).
std::vector<double> solve_dense(std::vector<double> a, std::vector<double> b) {
  const int n = static_cast<int>(b.size());
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) p = r;
    for (int k = 0; k < n; ++k) std::swap(a[c * n + k], a[p * n + k]);
    std::swap(b[c], b[p]);
    for (int r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / a[c * n + c];
      for (int k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  for (int r = n - 1; r >= 0; --r) {
    double v = b[r];
    for (int k = r + 1; k < n; ++k) v -= a[r * n + k] * x[k];
    x[r] = v / a[r * n + r];
  }
  return x;
}

// The decay length ν of the slowest source-free mode e^{−x/ν} of the discrete-ordinates equations
// with Σ_t = 1 and Legendre scattering sigma on the set q: with ψ_m = g_m e^{−x/ν},
// (1 − μ_m/ν) g_m = Σ_l (2l+1)/2 σ_l Φ_l P_l(μ_m), so the moments Φ obey Φ = M(ν) Φ with
// M_{l'l} = Σ_m w_m P_l'(μ_m) P_l(μ_m) / (1 − μ_m/ν) · (2l+1)/2 σ_l. ν is the largest root of
// det(I − M) (above the largest μ). Far from a point source in a sphere, φ ∝ e^{−r/ν} / r.
double decay_length(const Quadrature& q, const std::vector<double>& sigma) {
  const int L = static_cast<int>(sigma.size());
  auto det = [&](double nu) {
    std::vector<double> m(L * L, 0.0);
    for (int k = 0; k < q.size(); ++k) {
      std::vector<double> p(L);
      for (int l = 0; l < L; ++l)
        p[l] = l == 0 ? 1.0 : l == 1 ? q.mu[k] : ((2 * l - 1) * q.mu[k] * p[l - 1] - (l - 1) * p[l - 2]) / l;
      const double f = q.weight[k] / (1.0 - q.mu[k] / nu);
      for (int a = 0; a < L; ++a)
        for (int b = 0; b < L; ++b) m[a * L + b] -= f * p[a] * p[b] * (2 * b + 1) / 2.0 * sigma[b];
    }
    for (int a = 0; a < L; ++a) m[a * L + a] += 1.0;
    double d = 1.0;
    for (int c = 0; c < L; ++c) {
      int p = c;
      for (int r = c + 1; r < L; ++r)
        if (std::fabs(m[r * L + c]) > std::fabs(m[p * L + c])) p = r;
      if (p != c) d = -d;
      for (int k = 0; k < L; ++k) std::swap(m[c * L + k], m[p * L + k]);
      d *= m[c * L + c];
      for (int r = c + 1; r < L; ++r) {
        const double f = m[r * L + c] / m[c * L + c];
        for (int k = c; k < L; ++k) m[r * L + k] -= f * m[c * L + k];
      }
    }
    return d;
  };
  // Down from a long length to the first change of sign, then bisection.
  double hi = 1e4, lo = hi;
  const double top = det(hi);
  while ((det(lo) > 0.0) == (top > 0.0)) {
    hi = lo;
    lo *= 0.99;
  }
  for (int it = 0; it < 100; ++it) {
    const double mid = 0.5 * (lo + hi);
    ((det(mid) > 0.0) == (top > 0.0) ? hi : lo) = mid;
  }
  return 0.5 * (lo + hi);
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

TEST(SnSolver, UpAndDownscatterReachTheInfiniteMediumSpectrum) {
  // Deep inside a large sphere with uniform emission in every group, the flux is flat and solves
  // (Σ_t − S) φ = q. Groups 0–2 scatter up and down (a band), group 3 only receives from them;
  // the P1 moments do not change a flat flux.
  const std::vector<double> total = {1.0, 1.5, 2.0, 3.0};
  const std::vector<std::vector<double>> scatter = {
      {0.5, 0.1, 0.0, 0.0}, {0.3, 0.9, 0.3, 0.0}, {0.1, 0.4, 1.5, 0.0}, {0.0, 0.0, 0.1, 2.5}};
  const std::vector<double> emission = {1.0, 0.5, 0.2, 0.0};
  std::vector<double> a(16);
  for (int g = 0; g < 4; ++g)
    for (int h = 0; h < 4; ++h) a[g * 4 + h] = (g == h ? total[g] : 0.0) - scatter[g][h];
  const std::vector<double> exact = solve_dense(a, emission);
  const Quadrature q = gauss_legendre(8);
  const SnMesh mesh = uniform_mesh(40.0, 400);  // 40 mfp of the thinnest group, > 20 diffusion lengths
  const GroupMedium m = legendre_medium(total, scatter, 0.3);
  std::vector<double> src;
  for (int g = 0; g < 4; ++g) src.insert(src.end(), static_cast<size_t>(400) * 8, 0.5 * emission[g]);
  for (SnAcceleration acc : {SnAcceleration::automatic, SnAcceleration::none}) {
    const auto sol = solve(mesh, one(m), q, src, 4, with(acc));
    EXPECT_TRUE(sol.converged);
    EXPECT_LT(sol.balance, 1e-6);
    EXPECT_GE(sol.outer_iterations, 2);  // the band was iterated as a whole
    if (acc == SnAcceleration::automatic) {
      EXPECT_LE(sol.iterations, 100);  // plain: ~2000 sweeps
    }
    for (int g = 0; g < 4; ++g) EXPECT_NEAR(sol.scalar[g * 400], exact[g], 1e-7 * exact[g]) << g;
  }
  // The accelerated solve polls the stop request before each band and at least every 16 sweeps,
  // and stops when asked.
  int polls = 0;
  SnControls polled;
  polled.stop = [&polls] { return ++polls < 0; };
  const auto full = solve(mesh, one(m), q, src, 4, polled);
  EXPECT_TRUE(full.converged);
  ASSERT_GT(full.iterations, 16);
  EXPECT_GE(polls, full.iterations / 16);
  polls = 0;
  SnControls stopped;
  stopped.stop = [&polls] { return ++polls > 1; };
  const auto halted = solve(mesh, one(m), q, src, 4, stopped);
  EXPECT_TRUE(halted.stopped);
  EXPECT_FALSE(halted.converged);
  EXPECT_LE(halted.iterations, 16);
}

TEST(SnSolver, AcceleratedSolveOfThickNearlyPureScatterers) {
  // One group, Σ_t = 1, scattering ratio c (P1 moment p1) in a sphere of the given radius (mfp).
  // Plain source iteration needs thousands of sweeps here (c = 0.999: ~17000); the accelerated
  // solve must converge within a bounded number, balanced, to the same answer: against source
  // iteration where that is affordable, otherwise against diffusion theory at the centre of a
  // uniformly emitting sphere, φ(0) = q/Σ_a (1 − (R_e/L) / sinh(R_e/L)), L² = D/Σ_a, R_e = R + 2D,
  // accurate there to a few 1e-6. Thick cells (5 mfp) and a central source exercise the fix-up; a
  // cavity, a void shell and a second medium, the preconditioner's boundaries and media.
  struct Case {
    const char* name;
    double c, p1, radius;
    int cells;
    bool central, shells;
  };
  const Case cases[] = {
      {"c 0.999, 200 mfp", 0.999, 0.0, 200.0, 2000, false, false},
      {"c 0.999, P1 0.5, 200 mfp", 0.999, 0.5, 200.0, 2000, false, false},
      {"c 0.99, 50 mfp", 0.99, 0.0, 50.0, 500, false, false},
      {"c 0.99, 5 mfp cells, point source", 0.99, 0.0, 50.0, 10, true, false},
      {"c 0.99, P1 0.3, cavity, void, two media, point source", 0.99, 0.3, 30.0, 300, true, true},
  };
  const Quadrature q = gauss_legendre(16);
  for (const Case& c : cases) {
    SnMesh mesh = uniform_mesh(c.radius, c.cells);
    GroupMedium m, dense;
    m.total = {1.0};
    m.legendre = {{{0, {c.c, c.p1 * c.c}}}};
    dense.total = {2.5};
    dense.legendre = {{{0, {2.5 * c.c, 2.5 * c.p1 * c.c}}}};
    if (c.shells) {
      // A central cavity of 1 mfp, a void shell halfway, the dense medium in the outer third.
      for (double& r : mesh.radius) r += 1.0;
      mesh.medium[c.cells / 2] = kVoidCell;
      for (int i = 2 * c.cells / 3; i < c.cells; ++i) mesh.medium[i] = 1;
    }
    const std::vector<const GroupMedium*> media = {&m, &dense};
    const std::vector<double> src = c.central ? central_source(mesh, 16) : uniform_source(mesh, 16);
    const auto sol = solve(mesh, media, q, src, 1, SnControls{});
    EXPECT_TRUE(sol.converged) << c.name;
    EXPECT_LT(sol.balance, 1e-6) << c.name;
    EXPECT_LE(sol.iterations, 100) << c.name;
    EXPECT_GT(sol.krylov_iterations, 0) << c.name;
    for (double v : sol.scalar) EXPECT_GE(v, 0.0) << c.name;
    if (c.c < 0.999) {
      const auto plain = solve(mesh, media, q, src, 1, with(SnAcceleration::none, 1e-10));
      const double top = *std::max_element(plain.scalar.begin(), plain.scalar.end());
      for (int i = 0; i < c.cells; ++i)
        EXPECT_NEAR(sol.scalar[i], plain.scalar[i], 1e-6 * top) << c.name << " " << i;
    } else {
      const double absorption = 1.0 - c.c, d = 1.0 / (3.0 * (1.0 - c.p1 * c.c));
      const double x = (c.radius + 2.0 * d) / std::sqrt(d / absorption);
      const double diffusion = (1.0 - x / std::sinh(x)) / absorption;
      EXPECT_NEAR(sol.scalar[0], diffusion, 2e-5 * diffusion) << c.name;
    }
  }
  // A solve cut short by its pass limit says so.
  const SnMesh mesh = uniform_mesh(200.0, 2000);
  GroupMedium m;
  m.total = {1.0};
  m.legendre = {{{0, {0.999, 0.4995}}}};
  SnControls few;
  few.max_iterations = 4;
  const auto cut = solve(mesh, one(m), q, uniform_source(mesh, 16), 1, few);
  EXPECT_FALSE(cut.converged);
  EXPECT_GT(cut.residual, few.tolerance);
}

TEST(SnSolver, LegendreScatteringSetsTheAsymptoticDecayFromAPointSource) {
  // Far from a point source in a large sphere (Σ_t = 1) the flux falls as e^{−r/ν}/r, ν the decay
  // length of the discrete-ordinates equations with this scattering (decay_length). The cases
  // differ in ν by 15–40 %; the last expansion is negative for backward scattering (the sweep's
  // fix-up keeps the outgoing fluxes positive).
  const std::vector<std::vector<double>> cases = {{0.9}, {0.9, 0.27}, {0.9, 0.7, 0.45, 0.2}};
  const Quadrature q = gauss_legendre(32);
  const double radius = 45.0, h = 0.05;
  const SnMesh mesh = uniform_mesh(radius, static_cast<int>(radius / h));
  for (const auto& sigma : cases) {
    GroupMedium m;
    m.total = {1.0};
    m.legendre = {{{0, sigma}}};
    const auto sol = solve(mesh, one(m), q, central_source(mesh, 32), 1, SnControls{});
    EXPECT_TRUE(sol.converged);
    EXPECT_LT(sol.balance, 1e-6);
    for (double v : sol.surface) EXPECT_GE(v, 0.0);
    // Least-squares slope of ln(r φ) over 15–30 mfp.
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    int count = 0;
    for (int i = 0; i < mesh.cells(); ++i) {
      const double r = (i + 0.5) * h;
      if (r < 15.0 || r > 30.0) continue;
      const double y = std::log(r * sol.scalar[i]);
      sx += r;
      sy += y;
      sxx += r * r;
      sxy += r * y;
      ++count;
    }
    const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
    const double nu = decay_length(q, sigma);
    EXPECT_NEAR(-slope * nu, 1.0, 1e-3) << sigma.size() << " " << nu;
  }
}

TEST(SnSolver, IsotropicScatteringIsTheSameInEveryForm) {
  // Three groups with up- and downscatter, isotropic: as Legendre P0 moments, as isotropic yields
  // and as transfer blocks. Source iteration gives the same fluxes whatever the form; the
  // accelerated solve the same to its tolerance.
  const std::vector<double> total = {1.0, 1.4, 2.0};
  const std::vector<std::vector<double>> scatter = {{0.4, 0.2, 0.0}, {0.3, 0.8, 0.5}, {0.1, 0.3, 1.2}};
  const Quadrature q = gauss_legendre(8);
  const int n = 8, cells = 60;
  const SnMesh mesh = uniform_mesh(6.0, cells);
  GroupMedium moments = legendre_medium(total, scatter, 0.0), yields, blocks;
  yields.total = blocks.total = total;
  yields.isotropic.resize(3);
  blocks.scatter.resize(3);
  for (int g = 0; g < 3; ++g)
    for (int h = 0; h < 3; ++h) {
      if (scatter[g][h] == 0.0) continue;
      yields.isotropic[g].push_back({static_cast<std::uint32_t>(h), scatter[g][h]});
      TransferBlock b;
      b.from = static_cast<std::uint32_t>(h);
      b.kernel.resize(n * n);
      for (int a = 0; a < n; ++a)
        for (int k = 0; k < n; ++k) b.kernel[a * n + k] = scatter[g][h] * q.weight[a] / 2.0;
      blocks.scatter[g].push_back(b);
    }
  std::vector<double> src(static_cast<size_t>(3) * cells * n, 0.0);
  for (int i = 0; i < cells / 2; ++i)
    for (int k = 0; k < n; ++k) src[(0 * cells + i) * n + k] = 0.5;  // the top group, inner half
  const auto reference = solve(mesh, one(moments), q, src, 3, with(SnAcceleration::none, 1e-13));
  ASSERT_TRUE(reference.converged);
  const double top = *std::max_element(reference.scalar.begin(), reference.scalar.end());
  for (const GroupMedium* m : {&moments, &yields, &blocks})
    for (SnAcceleration acc : {SnAcceleration::none, SnAcceleration::krylov}) {
      const bool plain = acc == SnAcceleration::none;
      const auto sol = solve(mesh, one(*m), q, src, 3, with(acc, plain ? 1e-13 : 1e-11));
      EXPECT_TRUE(sol.converged);
      for (size_t i = 0; i < sol.scalar.size(); ++i)
        EXPECT_NEAR(sol.scalar[i], reference.scalar[i], (plain ? 1e-12 : 1e-9) * top) << i;
      for (int g = 0; g < 3; ++g)
        EXPECT_NEAR(sol.leakage[g], reference.leakage[g], (plain ? 1e-12 : 1e-9) * reference.leakage[0]);
    }
  // Blocks without upscatter (the photon form): the automatic choice is plain source iteration, to
  // the last bit.
  const GroupMedium photon_like = one_group(1.0, 0.9, q);
  const auto automatic = solve(mesh, one(photon_like), q, uniform_source(mesh, n), 1, SnControls{});
  const auto plain = solve(mesh, one(photon_like), q, uniform_source(mesh, n), 1, with(SnAcceleration::none));
  EXPECT_EQ(automatic.scalar, plain.scalar);
  EXPECT_EQ(automatic.iterations, plain.iterations);
  EXPECT_EQ(automatic.krylov_iterations, 0);
}
