#include "transport/sn_solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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

//! The geometry of a mesh with the 4π dropped: edge areas r², cell volumes (r_out³ − r_in³)/3;
//! and the parts of the cell balance that do not depend on the group, per cell and direction
//! ([i * n + k]), so that a regular cell solve takes no division:
//!   c = (V q + space ψ_in + angle ψ_a,in) · 1 / (σ V + removal).
struct Geometry {
  std::vector<double> area, volume;
  std::vector<double> space, angle, removal;
  std::vector<double> inv_tau;  //!< per direction: 1 / τ_k (0 without an outgoing angular edge)
  //! Runs of material cells [first, second), innermost first; a void cell separates two runs.
  std::vector<std::pair<int, int>> runs;
  //! Per void (between run s − 1 and run s, at index s − 1): the angular fluxes the rays carry
  //! across it, as (half × half) matrices [j * half + k] from direction k to direction j:
  //! inward from the outer surface to the inner one, and outward onto the outer surface from the
  //! inner surface and from the outer surface's own inward directions (the rays that miss the
  //! inner sphere).
  struct Gap {
    std::vector<double> inward, outward_from_inner, outward_from_outer;
  };
  std::vector<Gap> gaps;
};

//! The rays across a void from radius r_from to radius r_to keep their impact parameter b
//! (b² = r²(1 − μ²)) and their radiance. Direction k at radius r stands for an interval of b²; its
//! current in the quadrature is r²|μ_k| w_k ψ_k, spread evenly over that interval. The matrix adds
//! to direction j at r_to (from the half "to_out": outward, else inward) the current of the
//! overlapping part of each direction k at r_from (half "from_out"), with b² limited to [lo, hi],
//! divided by r_to²|μ_j| w_j: the crossing keeps the current exactly.
std::vector<double> ray_map(const Quadrature& quad, double r_from, bool from_out, double r_to, bool to_out,
                            double lo, double hi) {
  const int n = quad.size(), half = n / 2;
  // b² interval of direction k (an index within its half) at radius r.
  auto interval = [&](int k, bool out, double r) {
    const int d = out ? half + k : k;
    const double a = quad.edge[d], b = quad.edge[d + 1];
    const double x = r * r * (1.0 - a * a), y = r * r * (1.0 - b * b);
    return std::pair{std::max(std::min(x, y), 0.0), std::max(x, y)};
  };
  std::vector<double> map(static_cast<size_t>(half) * half, 0.0);
  for (int k = 0; k < half; ++k) {
    const auto [f0, f1] = interval(k, from_out, r_from);
    const int dk = from_out ? half + k : k;
    if (!(f1 > f0)) continue;
    const double density = r_from * r_from * std::fabs(quad.mu[dk]) * quad.weight[dk] / (f1 - f0);
    for (int j = 0; j < half; ++j) {
      const auto [t0, t1] = interval(j, to_out, r_to);
      const double overlap = std::min({f1, t1, hi}) - std::max({f0, t0, lo});
      if (overlap <= 0.0) continue;
      const int dj = to_out ? half + j : j;
      map[static_cast<size_t>(j) * half + k] =
          density * overlap / (r_to * r_to * std::fabs(quad.mu[dj]) * quad.weight[dj]);
    }
  }
  return map;
}

//! The closure's coefficients of one cell and direction, in the order cell_solve takes them.
struct CellCoefficients {
  double a_out, a_in, b_out, b_in;
};

inline CellCoefficients coefficients(const Geometry& geo, const Quadrature& quad, int i, int k) {
  const int half = quad.size() / 2;
  const double mu = std::fabs(quad.mu[k]);
  const double beta = (geo.area[i + 1] - geo.area[i]) / quad.weight[k];
  const double inner = mu * geo.area[i], outer = mu * geo.area[i + 1];
  const double b_out = beta * quad.alpha[k + 1], b_in = beta * quad.alpha[k];
  return k < half ? CellCoefficients{inner, outer, b_out, b_in} : CellCoefficients{outer, inner, b_out, b_in};
}

Geometry geometry_of(const SnMesh& mesh, const Quadrature& quad) {
  Geometry g;
  const int cells = mesh.cells(), n = quad.size();
  g.area.resize(cells + 1);
  g.volume.resize(cells);
  for (int i = 0; i <= cells; ++i) g.area[i] = mesh.radius[i] * mesh.radius[i];
  for (int i = 0; i < cells; ++i) {
    const double a = mesh.radius[i], b = mesh.radius[i + 1];
    g.volume[i] = (b - a) * (a * a + a * b + b * b) / 3.0;
  }
  const size_t size = static_cast<size_t>(cells) * n;
  g.space.resize(size);
  g.angle.resize(size);
  g.removal.resize(size);
  g.inv_tau.resize(n);
  for (int k = 0; k < n; ++k) g.inv_tau[k] = quad.alpha[k + 1] != 0.0 ? 1.0 / quad.tau[k] : 0.0;
  for (int i = 0; i < cells; ++i) {
    for (int k = 0; k < n; ++k) {
      const CellCoefficients c = coefficients(g, quad, i, k);
      const double tau = quad.tau[k];
      const size_t at = static_cast<size_t>(i) * n + k;
      g.space[at] = c.a_out + c.a_in;
      g.angle[at] = c.b_out != 0.0 ? c.b_out * (1.0 - tau) / tau + c.b_in : c.b_in;
      g.removal[at] = 2.0 * c.a_out + (c.b_out != 0.0 ? c.b_out / tau : 0.0);
    }
  }
  for (int i = 0; i < cells;) {
    if (mesh.medium[i] == kVoidCell) {
      const double inner = mesh.radius[i], outer = mesh.radius[i + 1], b2 = inner * inner;
      g.gaps.push_back({ray_map(quad, outer, false, inner, false, 0.0, b2),
                        ray_map(quad, inner, true, outer, true, 0.0, b2),
                        ray_map(quad, outer, false, outer, true, b2, outer * outer)});
      ++i;
      continue;
    }
    int j = i + 1;
    while (j < cells && mesh.medium[j] != kVoidCell) ++j;
    g.runs.emplace_back(i, j);
    i = j;
  }
  return g;
}

//! The buffers of one group's sweeps.
struct SweepWork {
  std::vector<double> inv_den, centre_in, out_in;  //!< [i * n + k], see group_coefficients
  std::vector<double> start_inv, angle_edge;       //!< per cell
  std::vector<double> run_inner, run_outer;        //!< [run * n + k]: the edge values of each run's sweeps
};

//! The group's part of the cell solves, per cell and direction: d = 1 / (σ V + removal),
//! the centre's share of the incoming value space·d, and the outgoing value's 2·space·d − 1, so that
//! a regular cell gives c = A + space·d·ψ_in and ψ_out = 2A + (2·space·d − 1)·ψ_in with
//! A = (V q + angle ψ_a,in)·d (the chain from cell to cell is one multiply and one add);
//! and 1 / (σ + 2/Δr) per cell for the starting direction.
void group_coefficients(const SnMesh& mesh, const Geometry& geo, std::span<const GroupMedium* const> media,
                        int group, int n, SweepWork& work) {
  const int cells = mesh.cells();
  for (int i = 0; i < cells; ++i) {
    if (mesh.medium[i] == kVoidCell) continue;
    const double sigma = media[mesh.medium[i]]->total[group];
    const double sigma_v = sigma * geo.volume[i];
    for (int k = 0; k < n; ++k) {
      const size_t at = static_cast<size_t>(i) * n + k;
      const double den = sigma_v + geo.removal[at];
      const double d = den > 0.0 ? 1.0 / den : 0.0;
      work.inv_den[at] = d;
      work.centre_in[at] = geo.space[at] * d;
      work.out_in[at] = 2.0 * geo.space[at] * d - 1.0;
    }
    work.start_inv[i] = 1.0 / (sigma + 2.0 / (mesh.radius[i + 1] - mesh.radius[i]));
  }
}

//! One transport sweep of a group with the total source q[i * n + k]: the cell-average angular
//! fluxes into psi, the outgoing angular flux at the outer edge into surface. work.inv_den and
//! work.start_inv hold the group's coefficients.
void sweep(const SnMesh& mesh, const Geometry& geo, std::span<const GroupMedium* const> media, int group,
           const Quadrature& quad, std::span<const double> q, std::span<double> psi,
           std::span<double> surface, SweepWork& work) {
  const int cells = mesh.cells(), n = quad.size(), half = n / 2;
  std::vector<double>& angle_edge = work.angle_edge;
  // The starting direction μ = −1: no angular redistribution; its source is taken as that of the
  // direction nearest to it. It crosses a void unchanged (b = 0).
  double in = 0.0;
  for (int i = cells - 1; i >= 0; --i) {
    if (mesh.medium[i] == kVoidCell) continue;
    const double dr = mesh.radius[i + 1] - mesh.radius[i];
    const double src = q[i * n + 0];
    double c = (src + 2.0 * in / dr) * work.start_inv[i];
    double out = 2.0 * c - in;
    if (out < 0.0) {
      c = (src + in / dr) / media[mesh.medium[i]]->total[group];
      out = 0.0;
    }
    angle_edge[i] = c;
    in = out;
  }
  // One cell: the regular closure without division; when an outgoing value would be negative,
  // the cell is solved again with the fix-up.
  auto cell = [&](int i, int k) {
    const size_t at = static_cast<size_t>(i) * n + k;
    const double vq = geo.volume[i] * q[at], psi_a = angle_edge[i];
    const double base = (vq + geo.angle[at] * psi_a) * work.inv_den[at];
    const double c = base + work.centre_in[at] * in;
    const double s = 2.0 * base + work.out_in[at] * in;
    const double a = (c - (1.0 - quad.tau[k]) * psi_a) * geo.inv_tau[k];
    if (s >= 0.0 && a >= 0.0) {
      psi[at] = c;
      angle_edge[i] = a;
      in = s;
      return;
    }
    const CellCoefficients e = coefficients(geo, quad, i, k);
    const double sigma_v = media[mesh.medium[i]]->total[group] * geo.volume[i];
    const CellAnswer r = cell_solve(e.a_out, e.a_in, e.b_out, e.b_in, quad.tau[k], sigma_v, vq, in, psi_a);
    psi[at] = r.centre;
    angle_edge[i] = r.angle_out;
    in = r.space_out;
  };
  // Inward, run by run from the outside; then outward from the centre. Each run's edge values
  // are kept for the rays across the voids.
  const int runs = static_cast<int>(geo.runs.size());
  for (int r = runs - 1; r >= 0; --r) {
    const auto [i0, i1] = geo.runs[r];
    double* incoming = work.run_inner.data() + static_cast<size_t>(r) * n;  // used as scratch
    if (r < runs - 1) {
      const std::vector<double>& map = geo.gaps[r].inward;
      const double* from = work.run_inner.data() + static_cast<size_t>(r + 1) * n;
      for (int j = 0; j < half; ++j) {
        double v = 0.0;
        for (int k = 0; k < half; ++k) v += map[static_cast<size_t>(j) * half + k] * from[k];
        incoming[j] = v;
      }
    }
    for (int k = 0; k < half; ++k) {
      in = r < runs - 1 ? incoming[k] : 0.0;
      for (int i = i1 - 1; i >= i0; --i) cell(i, k);
      incoming[k] = in;  // now the value leaving the run's inner edge
    }
  }
  for (int r = 0; r < runs; ++r) {
    const auto [i0, i1] = geo.runs[r];
    double* outgoing = work.run_outer.data() + static_cast<size_t>(r) * n;
    if (r > 0) {
      const Geometry::Gap& gap = geo.gaps[r - 1];
      const double* inner = work.run_outer.data() + static_cast<size_t>(r - 1) * n + half;
      const double* outer = work.run_inner.data() + static_cast<size_t>(r) * n;
      for (int j = 0; j < half; ++j) {
        double v = 0.0;
        for (int k = 0; k < half; ++k)
          v += gap.outward_from_inner[static_cast<size_t>(j) * half + k] * inner[k] +
               gap.outward_from_outer[static_cast<size_t>(j) * half + k] * outer[k];
        outgoing[half + j] = v;
      }
    }
    for (int k = half; k < n; ++k) {
      // at the centre, reflection
      in = r > 0 ? outgoing[k] : work.run_inner[n - 1 - k];
      for (int i = i0; i < i1; ++i) cell(i, k);
      outgoing[k] = in;
    }
  }
  for (int k = 0; k < half; ++k) surface[k] = 0.0;
  for (int k = half; k < n; ++k)
    surface[k] = runs > 0 ? work.run_outer[static_cast<size_t>(runs - 1) * n + k] : 0.0;
}

//! q[i * n + k0 + j] += Σ_a scale · p[i * n + a] kernel[a * n + k0 + j] for j < W, rows a in [a0, a1), cells
//! in [i0, i1): a column strip of the product of the cells' angular fluxes with a transfer block,
//! its W sums held in registers as pairs.
using Pair = double __attribute__((vector_size(16)));

template <int W>
[[gnu::always_inline]] inline void strip(const double* __restrict__ kernel, const double* __restrict__ p,
                                         double* __restrict__ q, int n, int k0, int a0, int a1, int i0,
                                         int i1, double scale) {
  constexpr int P = W / 2;
  for (int i = i0; i < i1; ++i) {
    const double* pi = p + static_cast<size_t>(i) * n;
    double* qi = q + static_cast<size_t>(i) * n + k0;
    Pair acc[P];
    for (int j = 0; j < P; ++j) std::memcpy(&acc[j], qi + 2 * j, sizeof(Pair));
    for (int a = a0; a < a1; ++a) {
      const double v = pi[a] * scale;
      const Pair pa = {v, v};
      const double* row = kernel + static_cast<size_t>(a) * n + k0;
      for (int j = 0; j < P; ++j) {
        Pair r;
        std::memcpy(&r, row + 2 * j, sizeof(Pair));
        acc[j] += r * pa;
      }
    }
    for (int j = 0; j < P; ++j) std::memcpy(qi + 2 * j, &acc[j], sizeof(Pair));
  }
}

//! Adds to q the scattering of one block over the cells [i0, i1) (all of one medium), from the
//! angular fluxes p of the block's source group.
void apply_block(const TransferBlock& b, const double* p, double* q, int n, int i0, int i1) {
  constexpr int kStrip = 8;
  const std::vector<std::uint16_t>& band = b.bands();
  const double* kernel = b.values().data();
  for (int k0 = 0; k0 < n; k0 += kStrip) {
    const int width = std::min(kStrip, n - k0);
    // The rows that reach this strip.
    int a0 = 0, a1 = n;
    if (!band.empty()) {
      a0 = n;
      a1 = 0;
      for (int a = 0; a < n; ++a) {
        if (band[2 * a] < k0 + width && band[2 * a + 1] > k0) {
          a0 = std::min(a0, a);
          a1 = a + 1;
        }
      }
      if (a0 >= a1) continue;
    }
    switch (width) {
      case 8:
        strip<8>(kernel, p, q, n, k0, a0, a1, i0, i1, b.scale);
        break;
      case 6:
        strip<6>(kernel, p, q, n, k0, a0, a1, i0, i1, b.scale);
        break;
      case 4:
        strip<4>(kernel, p, q, n, k0, a0, a1, i0, i1, b.scale);
        break;
      default:
        strip<2>(kernel, p, q, n, k0, a0, a1, i0, i1, b.scale);
        break;
    }
  }
}

//! Adds to q (the source of group g) the scattering and isotropic production of the other groups
//! (within = false) or of group g itself (within = true), from the angular fluxes psi and scalar
//! fluxes phi of the groups solved so far (solved[g] ≠ 0; the others have no flux).
void add_inscatter(const SnMesh& mesh, std::span<const GroupMedium* const> media, int g, bool within, int n,
                   std::span<const double> psi, std::span<const double> phi, std::span<const char> solved,
                   std::span<double> q) {
  const int cells = mesh.cells();
  const size_t block = static_cast<size_t>(cells) * n;
  // Runs of cells of one medium.
  for (int i0 = 0; i0 < cells;) {
    int i1 = i0 + 1;
    while (i1 < cells && mesh.medium[i1] == mesh.medium[i0]) ++i1;
    if (mesh.medium[i0] == kVoidCell) {
      i0 = i1;
      continue;
    }
    const GroupMedium& m = *media[mesh.medium[i0]];
    for (const TransferBlock& b : m.scatter[g]) {
      if ((static_cast<int>(b.from) == g) != within || !solved[b.from]) continue;
      apply_block(b, psi.data() + b.from * block, q.data(), n, i0, i1);
    }
    for (const IsotropicYield& y : m.isotropic[g]) {
      if ((static_cast<int>(y.from) == g) != within || !solved[y.from]) continue;
      for (int i = i0; i < i1; ++i) {
        const double s = 0.5 * y.sigma * phi[static_cast<size_t>(y.from) * cells + i];
        double* out = q.data() + static_cast<size_t>(i) * n;
        for (int k = 0; k < n; ++k) out[k] += s;
      }
    }
    i0 = i1;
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
  const Geometry geo = geometry_of(mesh, quad);
  // Groups without sources or in-scatter are skipped: their fluxes stay zero, and nothing
  // scatters out of them.
  std::vector<char> solved(groups, 0);
  std::vector<double> base(block), q(block), previous(cells);
  SweepWork work{std::vector<double>(block),
                 std::vector<double>(block),
                 std::vector<double>(block),
                 std::vector<double>(cells),
                 std::vector<double>(cells),
                 std::vector<double>(geo.runs.size() * n),
                 std::vector<double>(geo.runs.size() * n)};

  for (int g = 0; g < groups; ++g) {
    if (controls.stop && stop_requested(controls.stop)) {
      sol.stopped = true;
      sol.converged = false;
      return sol;
    }
    const std::span<const double> fixed = fixed_source.subspan(g * block, block);
    std::copy(fixed.begin(), fixed.end(), base.begin());
    add_inscatter(mesh, media, g, false, n, psi, sol.scalar, solved, base);
    if (std::all_of(base.begin(), base.end(), [](double v) { return v == 0.0; })) continue;
    solved[g] = 1;
    // A group without within-group scattering is exact after one sweep.
    bool self = false;
    for (const GroupMedium* m : media) {
      for (const TransferBlock& b : m->scatter[g]) self = self || static_cast<int>(b.from) == g;
      for (const IsotropicYield& y : m->isotropic[g]) self = self || static_cast<int>(y.from) == g;
    }
    group_coefficients(mesh, geo, media, g, n, work);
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
      add_inscatter(mesh, media, g, true, n, psi, sol.scalar, solved, q);
      if (it > 0) {
        double sources = 0.0, removal = 0.0;
        for (int i = 0; i < cells; ++i) {
          double s = 0.0;
          for (int k = 0; k < n; ++k) s += quad.weight[k] * q[i * n + k];
          sources += geo.volume[i] * s;
          if (mesh.medium[i] != kVoidCell)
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
      sweep(mesh, geo, media, g, quad, q, psi_g, surf_g, work);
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
