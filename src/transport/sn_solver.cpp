#include "transport/sn_solver.hpp"

#include <algorithm>
#include <cmath>

namespace umbra::transport {
namespace {

//! One cell and direction of the sweep: the balance
//!   |μ|(A_out ψ_out − A_in ψ_in) + β(α_out ψ_a,out − α_in ψ_a,in) + σ V ψ = V Q
//! closed by the diamond relation in space (ψ = (ψ_out + ψ_in) / 2) and the weighted diamond in
//! angle (ψ = τ ψ_a,out + (1 − τ) ψ_a,in). An outgoing value that would be negative is set to zero
//! and the balance solved again without its closure (the set-to-zero fix-up keeps the balance).
struct CellAnswer {
  double centre, space_out, angle_out;
};

inline CellAnswer cell_solve(double a_out, double a_in, double b_out, double b_in, double tau, double sigma_v,
                             double vq, double psi_in, double psi_a_in) {
  bool space_fixed = false, angle_fixed = false;
  for (;;) {
    double num = vq, den = sigma_v;
    if (space_fixed) {
      num += a_in * psi_in;
    } else {
      num += (a_out + a_in) * psi_in;
      den += 2.0 * a_out;
    }
    if (angle_fixed || b_out == 0.0) {
      num += b_in * psi_a_in;
    } else {
      num += (b_out * (1.0 - tau) / tau + b_in) * psi_a_in;
      den += b_out / tau;
    }
    const double c = den > 0.0 ? num / den : 0.0;
    const double s = space_fixed ? 0.0 : 2.0 * c - psi_in;
    const double a = (angle_fixed || b_out == 0.0) ? 0.0 : (c - (1.0 - tau) * psi_a_in) / tau;
    bool again = false;
    if (s < 0.0 && !space_fixed) space_fixed = again = true;
    if (a < 0.0 && !angle_fixed) angle_fixed = again = true;
    if (!again) return {c, s, a};
  }
}

//! The geometry of a mesh with the 4π dropped: edge areas r², cell volumes (r_out³ − r_in³)/3.
struct Geometry {
  std::vector<double> area, volume;
};

Geometry geometry_of(const SnMesh& mesh) {
  Geometry g;
  const int cells = mesh.cells();
  g.area.resize(cells + 1);
  g.volume.resize(cells);
  for (int i = 0; i <= cells; ++i) g.area[i] = mesh.radius[i] * mesh.radius[i];
  for (int i = 0; i < cells; ++i) {
    const double a = mesh.radius[i], b = mesh.radius[i + 1];
    g.volume[i] = (b - a) * (a * a + a * b + b * b) / 3.0;
  }
  return g;
}

//! One transport sweep of a group with the total source q[i * n + k]: the cell-average angular
//! fluxes into psi, the outgoing angular flux at the outer edge into surface.
void sweep(const SnMesh& mesh, const Geometry& geo, std::span<const GroupMedium* const> media, int group,
           const Quadrature& quad, std::span<const double> q, std::span<double> psi,
           std::span<double> surface, std::vector<double>& angle_edge, std::vector<double>& centre_value) {
  const int cells = mesh.cells(), n = quad.size(), half = n / 2;
  // The starting direction μ = −1: no angular redistribution; its source is taken as that of the
  // direction nearest to it.
  double in = 0.0;
  for (int i = cells - 1; i >= 0; --i) {
    const double sigma = media[mesh.medium[i]]->total[group];
    const double dr = mesh.radius[i + 1] - mesh.radius[i];
    const double src = q[i * n + 0];
    double c = (src + 2.0 * in / dr) / (sigma + 2.0 / dr);
    double out = 2.0 * c - in;
    if (out < 0.0) {
      c = (src + in / dr) / sigma;
      out = 0.0;
    }
    angle_edge[i] = c;
    in = out;
  }
  for (int k = 0; k < n; ++k) {
    const double mu = std::fabs(quad.mu[k]);
    const double a_lo = quad.alpha[k], a_hi = quad.alpha[k + 1], w = quad.weight[k], tau = quad.tau[k];
    if (k < half) {
      in = 0.0;
      for (int i = cells - 1; i >= 0; --i) {
        const double beta = (geo.area[i + 1] - geo.area[i]) / w;
        const double sigma = media[mesh.medium[i]]->total[group];
        const auto r = cell_solve(mu * geo.area[i], mu * geo.area[i + 1], beta * a_hi, beta * a_lo, tau,
                                  sigma * geo.volume[i], geo.volume[i] * q[i * n + k], in, angle_edge[i]);
        psi[i * n + k] = r.centre;
        angle_edge[i] = r.angle_out;
        in = r.space_out;
      }
      centre_value[k] = in;
    } else {
      in = centre_value[n - 1 - k];  // reflection at the centre
      for (int i = 0; i < cells; ++i) {
        const double beta = (geo.area[i + 1] - geo.area[i]) / w;
        const double sigma = media[mesh.medium[i]]->total[group];
        const auto r = cell_solve(mu * geo.area[i + 1], mu * geo.area[i], beta * a_hi, beta * a_lo, tau,
                                  sigma * geo.volume[i], geo.volume[i] * q[i * n + k], in, angle_edge[i]);
        psi[i * n + k] = r.centre;
        angle_edge[i] = r.angle_out;
        in = r.space_out;
      }
      surface[k] = in;
    }
  }
  for (int k = 0; k < half; ++k) surface[k] = 0.0;
}

//! Adds to q (the source of group g) the scattering and isotropic production of the other groups
//! (within = false) or of group g itself (within = true), from the angular fluxes psi and scalar
//! fluxes phi of every group.
void add_inscatter(const SnMesh& mesh, std::span<const GroupMedium* const> media, int g, bool within, int n,
                   std::span<const double> psi, std::span<const double> phi, std::span<double> q) {
  const int cells = mesh.cells();
  const size_t block = static_cast<size_t>(cells) * n;
  double acc[kMaxDirections];  // the cell's source, kept apart from the kernels (no aliasing)
  for (int i = 0; i < cells; ++i) {
    const GroupMedium& m = *media[mesh.medium[i]];
    double* out = q.data() + static_cast<size_t>(i) * n;
    std::copy(out, out + n, acc);
    for (const TransferBlock& b : m.scatter[g]) {
      if ((static_cast<int>(b.from) == g) != within) continue;
      const double* __restrict__ p = psi.data() + b.from * block + static_cast<size_t>(i) * n;
      const bool banded = !b.band.empty();
      for (int a = 0; a < n; ++a) {
        const double pa = p[a];
        if (pa == 0.0) continue;
        const double* __restrict__ row = b.kernel.data() + static_cast<size_t>(a) * n;
        const int k0 = banded ? b.band[2 * a] : 0, k1 = banded ? b.band[2 * a + 1] : n;
        for (int k = k0; k < k1; ++k) acc[k] += row[k] * pa;
      }
    }
    for (const IsotropicYield& y : m.isotropic[g]) {
      if ((static_cast<int>(y.from) == g) != within) continue;
      const double s = 0.5 * y.sigma * phi[static_cast<size_t>(y.from) * cells + i];
      for (int k = 0; k < n; ++k) acc[k] += s;
    }
    std::copy(acc, acc + n, out);
  }
}

}  // namespace

void find_bands(TransferBlock& block, int n) {
  block.band.assign(2 * static_cast<size_t>(n), 0);
  for (int a = 0; a < n; ++a) {
    const double* row = block.kernel.data() + static_cast<size_t>(a) * n;
    int lo = 0, hi = n;
    while (lo < n && row[lo] == 0.0) ++lo;
    while (hi > lo && row[hi - 1] == 0.0) --hi;
    block.band[2 * a] = static_cast<std::uint16_t>(lo);
    block.band[2 * a + 1] = static_cast<std::uint16_t>(hi);
  }
}

SnSolution solve(const SnMesh& mesh, std::span<const GroupMedium* const> media, const Quadrature& quad,
                 std::span<const double> fixed_source, int groups, const SnControls& controls) {
  const int cells = mesh.cells(), n = quad.size();
  const size_t block = static_cast<size_t>(cells) * n;
  SnSolution sol;
  sol.groups = groups;
  sol.cells = cells;
  sol.directions = n;
  sol.scalar.assign(static_cast<size_t>(groups) * cells, 0.0);
  sol.surface.assign(static_cast<size_t>(groups) * n, 0.0);
  sol.leakage.assign(groups, 0.0);
  std::vector<double> psi(static_cast<size_t>(groups) * block, 0.0);
  const Geometry geo = geometry_of(mesh);
  std::vector<double> base(block), q(block), angle_edge(cells), centre_value(n), previous(cells);

  for (int g = 0; g < groups; ++g) {
    if (controls.stop && stop_requested(controls.stop)) {
      sol.stopped = true;
      sol.converged = false;
      return sol;
    }
    const std::span<const double> fixed = fixed_source.subspan(g * block, block);
    std::copy(fixed.begin(), fixed.end(), base.begin());
    add_inscatter(mesh, media, g, false, n, psi, sol.scalar, base);
    if (std::all_of(base.begin(), base.end(), [](double v) { return v == 0.0; })) continue;
    // A group without within-group scattering is exact after one sweep.
    bool self = false;
    for (const GroupMedium* m : media) {
      for (const TransferBlock& b : m->scatter[g]) self = self || static_cast<int>(b.from) == g;
      for (const IsotropicYield& y : m->isotropic[g]) self = self || static_cast<int>(y.from) == g;
    }
    std::span<double> psi_g = std::span<double>(psi).subspan(g * block, block);
    std::span<double> phi_g = std::span<double>(sol.scalar).subspan(static_cast<size_t>(g) * cells, cells);
    std::span<double> surf_g = std::span<double>(sol.surface).subspan(static_cast<size_t>(g) * n, n);

    // Source iteration. Each pass first builds the source from the last fluxes, which also gives
    // the balance of those fluxes; it stops when the estimated error and the imbalance are both
    // within the tolerance (the imbalance to 10×: it is the next change of the source).
    double last_change = 0.0, estimate = 0.0, imbalance = 0.0, leak = 0.0;
    int it = 0;
    bool done = false;
    for (;; ++it) {
      std::copy(base.begin(), base.end(), q.begin());
      add_inscatter(mesh, media, g, true, n, psi, sol.scalar, q);
      if (it > 0) {
        double sources = 0.0, removal = 0.0;
        for (int i = 0; i < cells; ++i) {
          double s = 0.0;
          for (int k = 0; k < n; ++k) s += quad.weight[k] * q[i * n + k];
          sources += geo.volume[i] * s;
          removal += geo.volume[i] * media[mesh.medium[i]]->total[g] * phi_g[i];
        }
        leak = 0.0;
        for (int k = n / 2; k < n; ++k) leak += quad.weight[k] * quad.mu[k] * surf_g[k];
        leak *= geo.area[cells];
        imbalance = sources > 0.0 ? std::fabs(sources - removal - leak) / sources : 0.0;
        if (!self || (estimate <= controls.tolerance && imbalance <= 10.0 * controls.tolerance)) {
          done = true;
          break;
        }
        if (it >= controls.max_iterations) break;
      }
      if (controls.stop && (it % 16 == 15) && stop_requested(controls.stop)) {
        sol.stopped = true;
        sol.converged = false;
        return sol;
      }
      std::copy(phi_g.begin(), phi_g.end(), previous.begin());
      sweep(mesh, geo, media, g, quad, q, psi_g, surf_g, angle_edge, centre_value);
      double change = 0.0, size = 0.0;
      for (int i = 0; i < cells; ++i) {
        double phi = 0.0;
        for (int k = 0; k < n; ++k) phi += quad.weight[k] * psi_g[i * n + k];
        phi_g[i] = phi;
        change = std::max(change, std::fabs(phi - previous[i]));
        size = std::max(size, std::fabs(phi));
      }
      const double rel = size > 0.0 ? change / size : 0.0;
      // The error left after a geometric convergence of ratio ρ is about change · ρ / (1 − ρ).
      const double rho = (it > 0 && last_change > 0.0) ? std::min(rel / last_change, 0.999) : 0.0;
      estimate = !self ? 0.0 : it == 0 ? rel : rel * rho / (1.0 - rho);
      last_change = rel;
    }
    sol.iterations += it;
    sol.residual = std::max(sol.residual, estimate);
    sol.balance = std::max(sol.balance, imbalance);
    sol.leakage[g] = leak;
    if (!done) sol.converged = false;
  }
  return sol;
}

}  // namespace umbra::transport
