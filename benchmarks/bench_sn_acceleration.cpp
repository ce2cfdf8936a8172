// Sweeps and times of the spherical discrete-ordinates solve with and without acceleration (GMRES
// preconditioned by diffusion against plain source iteration and Gauss–Seidel outer iterations),
// on the problems that need it: one group of scattering ratio c in spheres 50 and 200 mean free
// paths in radius (uniform emission, 0.1 mfp cells, S16), and a 15-group thermal band with up- and
// downscatter (c = 0.99 in every group, a 50 cm sphere of 100–200 mfp, a fast source at the centre
// slowing down into it; "outer" counts the band's passes, the two fast groups take the other
// sweeps). Prints figures, asserts nothing. Built with -DUMBRA_BUILD_BENCHMARKS=ON (benchmarks/run.sh
// runs it).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "transport/sn_solver.hpp"

using namespace umbra::transport;

namespace {

SnMesh sphere(double radius, int cells) {
  SnMesh mesh;
  for (int i = 0; i <= cells; ++i) mesh.radius.push_back(radius * i / cells);
  mesh.medium.assign(cells, 0);
  return mesh;
}

// A band of G thermal groups (Σ_t from 2 to 4 /cm) below two fast groups: each band group scatters
// c Σ_t into the band by a kernel two groups wide weighted by a Maxwellian-like spectrum (up and
// down), with a P1 moment of p1 times each transfer.
GroupMedium thermal(int G, double c, double p1) {
  const int F = 2, groups = F + G;
  GroupMedium m;
  m.total.resize(groups);
  m.legendre.resize(groups);
  for (int g = 0; g < groups; ++g) m.total[g] = g < F ? 0.5 : 2.0 + 2.0 * (g - F) / G;
  m.legendre[0].push_back({0, {0.15, 0.05}});
  m.legendre[1].push_back({0, {0.3, 0.1}});
  m.legendre[1].push_back({1, {0.2, 0.05}});
  m.legendre[F].push_back({1, {0.25, 0.05}});
  m.legendre[F + 1].push_back({1, {0.04}});
  std::vector<double> spectrum(G);
  for (int j = 0; j < G; ++j) {
    const double x = (j + 0.5) / G * 6.0;
    spectrum[j] = x * x * std::exp(-x) + 0.02;
  }
  for (int from = 0; from < G; ++from) {
    double norm = 0.0;
    for (int j = 0; j < G; ++j) norm += std::exp(-std::fabs(j - from) / 2.0) * spectrum[j];
    for (int j = 0; j < G; ++j) {
      const double s = c * m.total[F + from] * std::exp(-std::fabs(j - from) / 2.0) * spectrum[j] / norm;
      m.legendre[F + j].push_back({static_cast<std::uint32_t>(F + from), {s, p1 * s}});
    }
  }
  return m;
}

void run(const char* name, const SnMesh& mesh, const GroupMedium& medium, const Quadrature& q,
         const std::vector<double>& source, int groups) {
  const std::vector<const GroupMedium*> media = {&medium};
  for (SnAcceleration acc : {SnAcceleration::automatic, SnAcceleration::none}) {
    SnControls controls;
    controls.acceleration = acc;
    controls.max_iterations = 1000000;
    controls.max_outer_iterations = 1000000;
    const auto t0 = std::chrono::steady_clock::now();
    const SnSolution sol = solve(mesh, media, q, source, groups, controls);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-34s %-9s sweeps %7d  outer %6d  krylov %5d  %s  error %.1e  balance %.1e  %8.3f s\n", name,
                acc == SnAcceleration::none ? "plain" : "gmres+dsa", sol.iterations, sol.outer_iterations,
                sol.krylov_iterations, sol.converged ? "converged" : "NOT CONVERGED", sol.residual,
                sol.balance, seconds);
  }
}

}  // namespace

int main() {
  const int n = 16;
  const Quadrature q = gauss_legendre(n);
  struct OneGroup {
    double c, radius;
  };
  for (const OneGroup& c :
       {OneGroup{0.99, 50.0}, OneGroup{0.999, 50.0}, OneGroup{0.99, 200.0}, OneGroup{0.999, 200.0}}) {
    const int cells = static_cast<int>(c.radius / 0.1);
    const SnMesh mesh = sphere(c.radius, cells);
    GroupMedium m;
    m.total = {1.0};
    m.legendre = {{{0, {c.c}}}};
    char name[64];
    std::snprintf(name, sizeof name, "1 group c %.3f, %g mfp", c.c, c.radius);
    run(name, mesh, m, q, std::vector<double>(static_cast<size_t>(cells) * n, 0.5), 1);
  }
  for (double p1 : {0.0, 0.3}) {
    const int G = 15, groups = G + 2, cells = 1000;
    const SnMesh mesh = sphere(50.0, cells);
    const GroupMedium m = thermal(G, 0.99, p1);
    std::vector<double> source(static_cast<size_t>(groups) * cells * n, 0.0);
    for (int i = 0; i < cells / 20; ++i)
      for (int k = 0; k < n; ++k) source[static_cast<size_t>(i) * n + k] = 0.5;
    char name[64];
    std::snprintf(name, sizeof name, "15-group thermal band, P1 %.1f", p1);
    run(name, mesh, m, q, source, groups);
  }
}
