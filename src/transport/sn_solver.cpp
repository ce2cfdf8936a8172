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

//! The fix-ups of one cell and direction: which outgoing values are set to zero.
inline constexpr std::uint8_t kSpaceFixed = 1, kAngleFixed = 2;

//! The cell balance with the given outgoing values set to zero and the other closures kept.
inline CellAnswer cell_closure(double a_out, double a_in, double b_out, double b_in, double tau,
                               double sigma_v, double vq, double psi_in, double psi_a_in, bool space_fixed,
                               bool angle_fixed) {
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
  return {c, s, a};
}

//! The cell balance with the fix-ups it needs; fixed receives them.
inline CellAnswer cell_solve(double a_out, double a_in, double b_out, double b_in, double tau, double sigma_v,
                             double vq, double psi_in, double psi_a_in, std::uint8_t& fixed) {
  bool space_fixed = false, angle_fixed = false;
  for (;;) {
    const CellAnswer r =
        cell_closure(a_out, a_in, b_out, b_in, tau, sigma_v, vq, psi_in, psi_a_in, space_fixed, angle_fixed);
    bool again = false;
    if (r.space_out < 0.0 && !space_fixed) space_fixed = again = true;
    if (r.angle_out < 0.0 && !angle_fixed) angle_fixed = again = true;
    if (!again) {
      fixed = static_cast<std::uint8_t>((space_fixed ? kSpaceFixed : 0) | (angle_fixed ? kAngleFixed : 0));
      return r;
    }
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

//! How a sweep treats negative outgoing values: it fixes them up (adaptive), also records which
//! cells it fixed (record), or applies the recorded fix-ups whatever the signs (frozen). With the
//! fix-ups frozen the sweep is linear in its source, which is what a Krylov method needs; the
//! recording sweep of the same state gives the same result.
enum class FixUp { adaptive, record, frozen };

//! One transport sweep of a group with the total source q[i * n + k]: the cell-average angular
//! fluxes into psi, the outgoing angular flux at the outer edge into surface. work.inv_den and
//! work.start_inv hold the group's coefficients. modes (record, frozen): the fix-ups of each cell
//! and direction [i * n + k], then of the starting direction [cells * n + i].
template <FixUp F>
void sweep(const SnMesh& mesh, const Geometry& geo, std::span<const GroupMedium* const> media, int group,
           const Quadrature& quad, std::span<const double> q, std::span<double> psi,
           std::span<double> surface, SweepWork& work, std::uint8_t* modes) {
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
    bool fix;
    if constexpr (F == FixUp::frozen) {
      fix = modes[static_cast<size_t>(cells) * n + i] != 0;
    } else {
      fix = out < 0.0;
    }
    if constexpr (F == FixUp::record) modes[static_cast<size_t>(cells) * n + i] = fix ? kSpaceFixed : 0;
    if (fix) {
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
    bool regular;
    if constexpr (F == FixUp::frozen) {
      regular = modes[at] == 0;
    } else {
      regular = s >= 0.0 && a >= 0.0;
    }
    if (regular) {
      if constexpr (F == FixUp::record) modes[at] = 0;
      psi[at] = c;
      angle_edge[i] = a;
      in = s;
      return;
    }
    const CellCoefficients e = coefficients(geo, quad, i, k);
    const double sigma_v = media[mesh.medium[i]]->total[group] * geo.volume[i];
    CellAnswer r;
    if constexpr (F == FixUp::frozen) {
      r = cell_closure(e.a_out, e.a_in, e.b_out, e.b_in, quad.tau[k], sigma_v, vq, in, psi_a,
                       (modes[at] & kSpaceFixed) != 0, (modes[at] & kAngleFixed) != 0);
    } else {
      std::uint8_t fixed = 0;
      r = cell_solve(e.a_out, e.a_in, e.b_out, e.b_in, quad.tau[k], sigma_v, vq, in, psi_a, fixed);
      if constexpr (F == FixUp::record) modes[at] = fixed;
    }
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

//! LU factors with partial pivoting of the b × b row-major matrix a, in place.
void lu_factor(double* a, int* pivot, int b) {
  for (int c = 0; c < b; ++c) {
    int p = c;
    for (int r = c + 1; r < b; ++r)
      if (std::fabs(a[r * b + c]) > std::fabs(a[p * b + c])) p = r;
    pivot[c] = p;
    if (p != c)
      for (int k = 0; k < b; ++k) std::swap(a[c * b + k], a[p * b + k]);
    // A singular block (no removal at all) is not expected; a unit pivot keeps the solve finite.
    if (a[c * b + c] == 0.0) a[c * b + c] = 1.0;
    const double inv = 1.0 / a[c * b + c];
    for (int r = c + 1; r < b; ++r) {
      const double f = a[r * b + c] * inv;
      a[r * b + c] = f;
      for (int k = c + 1; k < b; ++k) a[r * b + k] -= f * a[c * b + k];
    }
  }
}

//! Solves with the factors of lu_factor, x in place.
void lu_solve(const double* a, const int* pivot, double* x, int b) {
  for (int c = 0; c < b; ++c) {
    if (pivot[c] != c) std::swap(x[c], x[pivot[c]]);
    for (int r = c + 1; r < b; ++r) x[r] -= a[r * b + c] * x[c];
  }
  for (int c = b - 1; c >= 0; --c) {
    for (int k = c + 1; k < b; ++k) x[c] -= a[c * b + k] * x[k];
    x[c] /= a[c * b + c];
  }
}

//! Most bytes of the factored diffusion operator of a band coupled across its groups; a larger band
//! gets one diffusion equation per group, coupled only through its source.
inline constexpr double kMaxDiffusionBytes = 64.0 * 1024 * 1024;

//! The diffusion approximation of the error left by one Gauss–Seidel pass of sweeps over the groups
//! [first, first + G): with the scalar-flux change r of the pass, the error e of its result obeys
//! the transport equation with the source Σ_{g' ≥ g} S_gg' r_g' (the scattering the pass lagged),
//! here in diffusion form,
//!   −∇·D_g ∇e_g + Σ_t,g e_g − Σ_g' S_gg' e_g' = Σ_{g' ≥ g} S_gg' r_g',
//! with S the isotropic transfer cross sections within the band and D_g = 1 / (3 (Σ_t − Σ_1,gg)),
//! Σ_1,gg the P1 moment of the within-group transfer. Cell-centred finite volumes on the sweep's
//! mesh, reflecting at the centre, Marshak vacuum (J = φ / 2) at the outer edge and at a void's
//! surfaces; block tridiagonal in space, factored once. In an infinite medium it gives the error
//! of the flat mode exactly.
class Diffusion {
 public:
  Diffusion(const SnMesh& mesh, const Geometry& geo, std::span<const GroupMedium* const> media,
            const Quadrature& quad, int first, int groups);

  //! f[j * cells + i]: the error of the scalar flux of group first + j from the change r (same layout).
  void correct(const double* r, double* f);
  //! The diffusion current −D ∂f/∂r of f at the cell centres (the mean of its edges' currents, with
  //! the Marshak current at a vacuum edge), same layout: the P1 part of the error.
  void current(const double* f, double* out) const;

 private:
  int cells_, groups_, block_;  // block_: groups per coupled system (groups_ or 1)
  std::vector<std::pair<int, int>> runs_;
  std::vector<int> local_;             // per cell: index of its medium among those of the band's cells
  std::vector<double> scatter_;        // [local][j * groups + j']: isotropic transfer j' → j (1/cm)
  std::vector<double> volume_;         // per cell
  std::vector<double> conductance_;    // [i * groups + j]: between cells i and i + 1 (0 at a run's end)
  std::vector<double> inner_, outer_;  // [i * groups + j]: vacuum leakage coefficients of a run's end cells
  std::vector<double> area_;
  std::vector<double> lu_;  // per system s and cell i: the factored diagonal block
  std::vector<int> pivot_;
  std::vector<double> t_, x_;  // scratch
};

Diffusion::Diffusion(const SnMesh& mesh, const Geometry& geo, std::span<const GroupMedium* const> media,
                     const Quadrature& quad, int first, int groups)
    : cells_(mesh.cells()), groups_(groups), runs_(geo.runs), volume_(geo.volume) {
  const int G = groups, n = quad.size();
  block_ = static_cast<double>(cells_) * G * G * sizeof(double) <= kMaxDiffusionBytes ? G : 1;
  // The constants of each medium: Σ_t, Σ_1 within the group, the isotropic transfers in the band.
  local_.assign(cells_, -1);
  std::vector<std::uint32_t> ids;
  std::vector<double> total, p1;
  for (int i = 0; i < cells_; ++i) {
    if (mesh.medium[i] == kVoidCell) continue;
    const auto found = std::find(ids.begin(), ids.end(), mesh.medium[i]);
    if (found != ids.end()) {
      local_[i] = static_cast<int>(found - ids.begin());
      continue;
    }
    local_[i] = static_cast<int>(ids.size());
    ids.push_back(mesh.medium[i]);
    const GroupMedium& m = *media[mesh.medium[i]];
    const size_t at = scatter_.size();
    scatter_.resize(at + static_cast<size_t>(G) * G, 0.0);
    double* s = scatter_.data() + at;
    for (int j = 0; j < G; ++j) {
      const int g = first + j;
      double one = 0.0;
      auto in_band = [&](std::uint32_t from) {
        return static_cast<int>(from) >= first && static_cast<int>(from) < first + G;
      };
      if (!m.scatter.empty())
        for (const TransferBlock& b : m.scatter[g]) {
          if (!in_band(b.from)) continue;
          // Isotropic flux ψ_m = φ/2 emits ½ Σ_m Σ_k w_k kernel[m][k]; a current J (ψ_m = 3/2 μ_m J)
          // emits the current 3/2 Σ_m μ_m Σ_k w_k μ_k kernel[m][k] J.
          const std::vector<double>& kernel = b.values();
          double zero = 0.0, first_moment = 0.0;
          for (int a = 0; a < n; ++a)
            for (int k = 0; k < n; ++k) {
              const double v = quad.weight[k] * kernel[static_cast<size_t>(a) * n + k] * b.scale;
              zero += v;
              first_moment += quad.mu[a] * quad.mu[k] * v;
            }
          s[j * G + (b.from - first)] += 0.5 * zero;
          if (static_cast<int>(b.from) == g) one += 1.5 * first_moment;
        }
      if (!m.isotropic.empty())
        for (const IsotropicYield& y : m.isotropic[g])
          if (in_band(y.from)) s[j * G + (y.from - first)] += y.sigma;
      if (!m.legendre.empty())
        for (const LegendreTransfer& t : m.legendre[g]) {
          if (!in_band(t.from) || t.sigma.empty()) continue;
          s[j * G + (t.from - first)] += t.sigma[0];
          if (static_cast<int>(t.from) == g && t.sigma.size() > 1) one += t.sigma[1];
        }
      total.push_back(m.total[g]);
      p1.push_back(one);
    }
  }
  // Resistances h / (2D) = 3/2 Σ_tr h of the half cells, the transport cross section kept positive.
  auto half_cell = [&](int i, int j) {
    const double sigma = total[local_[i] * G + j];
    const double tr = std::max(sigma - p1[local_[i] * G + j], 1e-3 * sigma);
    return std::max(1.5 * tr * (mesh.radius[i + 1] - mesh.radius[i]), 1e-9);
  };
  area_ = geo.area;
  conductance_.assign(static_cast<size_t>(cells_) * G, 0.0);
  inner_.assign(static_cast<size_t>(cells_) * G, 0.0);
  outer_.assign(static_cast<size_t>(cells_) * G, 0.0);
  for (const auto& [i0, i1] : runs_) {
    for (int i = i0; i + 1 < i1; ++i)
      for (int j = 0; j < G; ++j)
        conductance_[i * G + j] = geo.area[i + 1] / (half_cell(i, j) + half_cell(i + 1, j));
    for (int j = 0; j < G; ++j) {
      outer_[(i1 - 1) * G + j] = geo.area[i1] / (2.0 + half_cell(i1 - 1, j));
      if (i0 > 0) inner_[i0 * G + j] = geo.area[i0] / (2.0 + half_cell(i0, j));
    }
  }
  // Block Thomas elimination: M_i = D_i − C M_{i−1}⁻¹ C with C the conductances to the cell before.
  const int B = block_, systems = G / B;
  lu_.assign(static_cast<size_t>(systems) * cells_ * B * B, 0.0);
  pivot_.assign(static_cast<size_t>(systems) * cells_ * B, 0);
  std::vector<double> col(B);
  for (int sys = 0; sys < systems; ++sys) {
    const int j0 = sys * B;
    for (const auto& [i0, i1] : runs_) {
      for (int i = i0; i < i1; ++i) {
        double* m = lu_.data() + (static_cast<size_t>(sys) * cells_ + i) * B * B;
        const double* s = scatter_.data() + static_cast<size_t>(local_[i]) * G * G;
        for (int a = 0; a < B; ++a) {
          const int j = j0 + a;
          for (int b = 0; b < B; ++b) m[a * B + b] = -volume_[i] * s[j * G + j0 + b];
          m[a * B + a] += volume_[i] * total[local_[i] * G + j] + conductance_[i * G + j] +
                          inner_[i * G + j] + outer_[i * G + j] +
                          (i > i0 ? conductance_[(i - 1) * G + j] : 0.0);
        }
        if (i > i0) {
          // x = M_{i−1}⁻¹ C column by column, then M_i −= C x.
          const double* prev = lu_.data() + (static_cast<size_t>(sys) * cells_ + i - 1) * B * B;
          const int* pp = pivot_.data() + (static_cast<size_t>(sys) * cells_ + i - 1) * B;
          for (int b = 0; b < B; ++b) {
            std::fill(col.begin(), col.end(), 0.0);
            col[b] = conductance_[(i - 1) * G + j0 + b];
            lu_solve(prev, pp, col.data(), B);
            for (int a = 0; a < B; ++a) m[a * B + b] -= conductance_[(i - 1) * G + j0 + a] * col[a];
          }
        }
        lu_factor(m, pivot_.data() + (static_cast<size_t>(sys) * cells_ + i) * B, B);
      }
    }
  }
  t_.assign(static_cast<size_t>(cells_) * G, 0.0);
  x_.assign(B, 0.0);
}

void Diffusion::current(const double* f, double* out) const {
  const int G = groups_, cells = cells_;
  for (const auto& [i0, i1] : runs_)
    for (int j = 0; j < G; ++j) {
      const double* fj = f + static_cast<size_t>(j) * cells;
      double* oj = out + static_cast<size_t>(j) * cells;
      // Edge currents r² J, outward positive.
      double below = i0 > 0 ? -inner_[i0 * G + j] * fj[i0] : 0.0;
      for (int i = i0; i < i1; ++i) {
        const double above =
            i + 1 < i1 ? conductance_[i * G + j] * (fj[i] - fj[i + 1]) : outer_[i * G + j] * fj[i];
        oj[i] = 0.5 * ((area_[i] > 0.0 ? below / area_[i] : 0.0) + above / area_[i + 1]);
        below = above;
      }
    }
}

void Diffusion::correct(const double* r, double* f) {
  const int G = groups_, B = block_, systems = G / B, cells = cells_;
  std::fill(f, f + static_cast<size_t>(G) * cells, 0.0);
  // The source of the error: the lagged scattering of the change, from the group itself and above.
  for (const auto& [i0, i1] : runs_)
    for (int i = i0; i < i1; ++i) {
      const double* s = scatter_.data() + static_cast<size_t>(local_[i]) * G * G;
      for (int j = 0; j < G; ++j) {
        double v = 0.0;
        for (int jj = j; jj < G; ++jj) v += s[j * G + jj] * r[static_cast<size_t>(jj) * cells + i];
        t_[static_cast<size_t>(i) * G + j] = volume_[i] * v;
      }
    }
  double* x = x_.data();
  for (int sys = 0; sys < systems; ++sys) {
    const int j0 = sys * B;
    auto lu = [&](int i) { return lu_.data() + (static_cast<size_t>(sys) * cells + i) * B * B; };
    auto pv = [&](int i) { return pivot_.data() + (static_cast<size_t>(sys) * cells + i) * B; };
    for (const auto& [i0, i1] : runs_) {
      // Forward: t_i = M_i⁻¹ (src_i + C t_{i−1}), kept in t_.
      for (int i = i0; i < i1; ++i) {
        double* ti = t_.data() + static_cast<size_t>(i) * G + j0;
        if (i > i0)
          for (int a = 0; a < B; ++a)
            ti[a] += conductance_[(i - 1) * G + j0 + a] * t_[static_cast<size_t>(i - 1) * G + j0 + a];
        lu_solve(lu(i), pv(i), ti, B);
      }
      // Back: f_i = t_i + M_i⁻¹ C f_{i+1}.
      for (int i = i1 - 1; i >= i0; --i) {
        const double* ti = t_.data() + static_cast<size_t>(i) * G + j0;
        if (i == i1 - 1) {
          for (int a = 0; a < B; ++a) f[static_cast<size_t>(j0 + a) * cells + i] = ti[a];
          continue;
        }
        for (int a = 0; a < B; ++a)
          x[a] = conductance_[i * G + j0 + a] * f[static_cast<size_t>(j0 + a) * cells + i + 1];
        lu_solve(lu(i), pv(i), x, B);
        for (int a = 0; a < B; ++a) f[static_cast<size_t>(j0 + a) * cells + i] = ti[a] + x[a];
      }
    }
  }
}

//! The fluxes of one group that the transfers out of it use: its angular fluxes [i * n + k] (where
//! a block scatters out of it) and its flux moments, φ_0 at phi[i * phi_stride] and φ_l (l ≥ 1) at
//! higher[i * higher_stride + l − 1].
struct FluxView {
  const double* psi = nullptr;
  const double* phi = nullptr;
  size_t phi_stride = 1;
  const double* higher = nullptr;
  size_t higher_stride = 0;
};

//! Most GMRES basis vectors (the restart length), and most bytes the basis may take.
inline constexpr int kKrylovRestart = 30;
inline constexpr double kMaxKrylovBytes = 64.0 * 1024 * 1024;
//! Most bytes of per-group sweep coefficients kept across a band's passes (beyond: recomputed).
inline constexpr double kMaxCoefficientBytes = 256.0 * 1024 * 1024;
//! Relative GMRES tolerance of a correction after the fix-ups changed, and the shortest step of the
//! line search that follows it.
inline constexpr double kLooseTolerance = 0.3;
inline constexpr double kMinStep = 0.125;
//! Polls of the stop request: at least once per this many sweeps of a group.
inline constexpr int kPollSweeps = 16;

//! What the source iteration of one group reached.
struct GroupOutcome {
  int iterations = 0;
  double estimate = 0.0, imbalance = 0.0, leak = 0.0;
  bool done = false;
};

//! One fixed-source solve: the fluxes of every group and the iterations that reach them.
class Solver {
 public:
  Solver(const SnMesh& mesh, std::span<const GroupMedium* const> media, const Quadrature& quad,
         std::span<const double> fixed_source, int groups, const SnControls& controls);
  SnSolution run();

 private:
  const SnMesh& mesh_;
  std::span<const GroupMedium* const> media_;
  const Quadrature& quad_;
  std::span<const double> fixed_;
  const int groups_, cells_, n_;
  const size_t block_;
  const SnControls& controls_;
  const Geometry geo_;
  SnSolution sol_;
  std::vector<int> up_;     //!< highest group scattering up into g (−1: none)
  std::vector<int> order_;  //!< highest Legendre order of a transfer out of g (−1: none)
  std::vector<char> block_from_, self_, legendre_self_, solved_;
  std::vector<int> slot_;  //!< where g's angular fluxes are kept (a block scatters out of g), or −1
  std::vector<double> psi_store_, psi_scratch_, surface_scratch_;
  std::vector<std::vector<double>> higher_;  //!< [g][i * order + l − 1]: flux moments l ≥ 1
  std::vector<double> weighted_, expand_;    //!< [l * n + k]: w_k P_l(μ_k) and (2l + 1)/2 P_l(μ_k)
  std::vector<double> base_, q_, previous_, run_moments_;
  SweepWork work_;
  int since_poll_ = 0;
  bool stopped_ = false;

  SweepWork make_work() const;
  std::span<double> psi_of(int g);
  FluxView stored(int g) const;
  template <class Use, class View>
  void add_scatter(int g, Use use, View view, std::span<double> q);
  template <class Use, class View>
  void add_legendre(const std::vector<LegendreTransfer>& list, Use use, View view, int i0, int i1,
                    std::span<double> q);
  void base_into(int g, int first, int last, std::span<double> q);
  void scalar_of(int g, std::span<const double> psi);
  void moments_of(const double* psi, int lo, int hi, double* out, size_t stride) const;
  double imbalance_of(int g, std::span<const double> q, double& leak) const;
  bool tick();
  int band_end(int g) const;
  bool accelerated(int first, int last) const;
  void single(int g);
  GroupOutcome source_iteration(int g, std::span<const double> base);
  void outer_gauss_seidel(int first, int last);
  void krylov(int first, int last);
  //! Whether any group of the band has a source from outside it; if so its groups count as solved.
  bool start_band(int first, int last);
};

Solver::Solver(const SnMesh& mesh, std::span<const GroupMedium* const> media, const Quadrature& quad,
               std::span<const double> fixed_source, int groups, const SnControls& controls)
    : mesh_(mesh),
      media_(media),
      quad_(quad),
      fixed_(fixed_source),
      groups_(groups),
      cells_(mesh.cells()),
      n_(quad.size()),
      block_(static_cast<size_t>(mesh.cells()) * quad.size()),
      controls_(controls),
      geo_(geometry_of(mesh, quad)) {
  const int cells = cells_, n = n_;
  sol_.groups = groups;
  sol_.cells = cells;
  sol_.directions = n;
  sol_.scalar.assign(static_cast<size_t>(groups) * cells, 0.0);
  sol_.surface.assign(static_cast<size_t>(groups) * n, 0.0);
  sol_.leakage.assign(groups, 0.0);
  up_.assign(groups, -1);
  order_.assign(groups, -1);
  block_from_.assign(groups, 0);
  self_.assign(groups, 0);
  legendre_self_.assign(groups, 0);
  solved_.assign(groups, 0);
  for (const GroupMedium* m : media)
    for (int g = 0; g < groups; ++g) {
      auto note = [&](std::uint32_t from) {
        const int f = static_cast<int>(from);
        if (f == g) self_[g] = 1;
        if (f > g) up_[g] = std::max(up_[g], f);
      };
      if (!m->scatter.empty())
        for (const TransferBlock& b : m->scatter[g]) {
          note(b.from);
          block_from_[b.from] = 1;
        }
      if (!m->isotropic.empty())
        for (const IsotropicYield& y : m->isotropic[g]) note(y.from);
      if (!m->legendre.empty())
        for (const LegendreTransfer& t : m->legendre[g]) {
          if (t.sigma.empty()) continue;
          note(t.from);
          if (static_cast<int>(t.from) == g) legendre_self_[g] = 1;
          const int top = std::min<int>(static_cast<int>(t.sigma.size()), kMaxLegendreOrder + 1) - 1;
          order_[t.from] = std::max(order_[t.from], top);
        }
    }
  slot_.assign(groups, -1);
  int kept = 0;
  for (int g = 0; g < groups; ++g)
    if (block_from_[g]) slot_[g] = kept++;
  psi_store_.assign(static_cast<size_t>(kept) * block_, 0.0);
  psi_scratch_.assign(block_, 0.0);
  surface_scratch_.assign(n, 0.0);
  higher_.resize(groups);
  for (int g = 0; g < groups; ++g)
    if (order_[g] >= 1) higher_[g].assign(static_cast<size_t>(cells) * order_[g], 0.0);
  constexpr int L = kMaxLegendreOrder + 1;
  weighted_.resize(static_cast<size_t>(L) * n);
  expand_.resize(static_cast<size_t>(L) * n);
  for (int k = 0; k < n; ++k) {
    const double mu = quad.mu[k];
    double before = 0.0, p = 1.0;  // P_{l−1}(μ), P_l(μ)
    for (int l = 0; l < L; ++l) {
      weighted_[l * n + k] = quad.weight[k] * p;
      expand_[l * n + k] = (2.0 * l + 1.0) / 2.0 * p;
      const double next = ((2.0 * l + 1.0) * mu * p - l * before) / (l + 1.0);
      before = p;
      p = next;
    }
  }
  base_.assign(block_, 0.0);
  q_.assign(block_, 0.0);
  previous_.assign(cells, 0.0);
  run_moments_.assign(static_cast<size_t>(cells) * L, 0.0);
  work_ = make_work();
}

SweepWork Solver::make_work() const {
  const size_t runs = geo_.runs.size() * n_;
  return SweepWork{std::vector<double>(block_), std::vector<double>(block_), std::vector<double>(block_),
                   std::vector<double>(cells_), std::vector<double>(cells_), std::vector<double>(runs),
                   std::vector<double>(runs)};
}

std::span<double> Solver::psi_of(int g) {
  if (slot_[g] < 0) return psi_scratch_;
  return std::span<double>(psi_store_).subspan(static_cast<size_t>(slot_[g]) * block_, block_);
}

FluxView Solver::stored(int g) const {
  return {slot_[g] >= 0 ? psi_store_.data() + static_cast<size_t>(slot_[g]) * block_ : nullptr,
          sol_.scalar.data() + static_cast<size_t>(g) * cells_, 1, higher_[g].data(),
          static_cast<size_t>(std::max(order_[g], 0))};
}

//! Adds to q (the source of group g) the scattering and isotropic production of the groups that
//! use(from) admits, from their fluxes view(from).
template <class Use, class View>
void Solver::add_scatter(int g, Use use, View view, std::span<double> q) {
  const int cells = cells_, n = n_;
  // Runs of cells of one medium.
  for (int i0 = 0; i0 < cells;) {
    int i1 = i0 + 1;
    while (i1 < cells && mesh_.medium[i1] == mesh_.medium[i0]) ++i1;
    if (mesh_.medium[i0] == kVoidCell) {
      i0 = i1;
      continue;
    }
    const GroupMedium& m = *media_[mesh_.medium[i0]];
    if (!m.scatter.empty())
      for (const TransferBlock& b : m.scatter[g]) {
        if (!use(static_cast<int>(b.from))) continue;
        apply_block(b, view(static_cast<int>(b.from)).psi, q.data(), n, i0, i1);
      }
    if (!m.isotropic.empty())
      for (const IsotropicYield& y : m.isotropic[g]) {
        if (!use(static_cast<int>(y.from))) continue;
        const FluxView v = view(static_cast<int>(y.from));
        for (int i = i0; i < i1; ++i) {
          const double s = 0.5 * y.sigma * v.phi[i * v.phi_stride];
          double* out = q.data() + static_cast<size_t>(i) * n;
          for (int k = 0; k < n; ++k) out[k] += s;
        }
      }
    if (!m.legendre.empty() && !m.legendre[g].empty()) add_legendre(m.legendre[g], use, view, i0, i1, q);
    i0 = i1;
  }
}

//! The Legendre transfers into one group over the cells [i0, i1) of one medium: the source moments
//! Σ_l φ_l of every admitted transfer summed per cell (cost cells × (L + 1) per transfer), then
//! expanded once into the directions.
template <class Use, class View>
void Solver::add_legendre(const std::vector<LegendreTransfer>& list, Use use, View view, int i0, int i1,
                          std::span<double> q) {
  constexpr int L = kMaxLegendreOrder + 1;
  const int n = n_;
  double* s = run_moments_.data();
  std::fill(s, s + static_cast<size_t>(i1 - i0) * L, 0.0);
  int top = -1;
  for (const LegendreTransfer& t : list) {
    if (t.sigma.empty() || !use(static_cast<int>(t.from))) continue;
    const FluxView v = view(static_cast<int>(t.from));
    const int len = std::min<int>(static_cast<int>(t.sigma.size()), L);
    top = std::max(top, len - 1);
    const double s0 = t.sigma[0];
    for (int i = i0; i < i1; ++i) s[(i - i0) * L] += s0 * v.phi[i * v.phi_stride];
    for (int l = 1; l < len; ++l) {
      const double sl = t.sigma[l];
      for (int i = i0; i < i1; ++i) s[(i - i0) * L + l] += sl * v.higher[i * v.higher_stride + (l - 1)];
    }
  }
  for (int i = i0; i < i1; ++i) {
    const double* si = s + static_cast<size_t>(i - i0) * L;
    double* out = q.data() + static_cast<size_t>(i) * n;
    for (int k = 0; k < n; ++k) {
      double v = 0.0;
      for (int l = 0; l <= top; ++l) v += expand_[l * n + k] * si[l];
      out[k] += v;
    }
  }
}

//! The fixed source of group g and the scattering into it from the solved groups outside [first, last].
void Solver::base_into(int g, int first, int last, std::span<double> q) {
  const std::span<const double> fixed = fixed_.subspan(static_cast<size_t>(g) * block_, block_);
  std::copy(fixed.begin(), fixed.end(), q.begin());
  add_scatter(
      g, [&](int from) { return (from < first || from > last) && solved_[from]; },
      [&](int from) { return stored(from); }, q);
}

//! The scalar flux and the higher moments of group g from its angular fluxes.
void Solver::scalar_of(int g, std::span<const double> psi) {
  const int cells = cells_, n = n_;
  double* phi_g = sol_.scalar.data() + static_cast<size_t>(g) * cells;
  for (int i = 0; i < cells; ++i) {
    double phi = 0.0;
    for (int k = 0; k < n; ++k) phi += quad_.weight[k] * psi[i * n + k];
    phi_g[i] = phi;
  }
  if (order_[g] >= 1) moments_of(psi.data(), 1, order_[g], higher_[g].data(), order_[g]);
}

//! out[i * stride + l − lo] = Σ_k w_k P_l(μ_k) ψ[i * n + k] for l = lo … hi.
void Solver::moments_of(const double* psi, int lo, int hi, double* out, size_t stride) const {
  const int cells = cells_, n = n_;
  for (int i = 0; i < cells; ++i) {
    const double* p = psi + static_cast<size_t>(i) * n;
    for (int l = lo; l <= hi; ++l) {
      const double* wl = weighted_.data() + static_cast<size_t>(l) * n;
      double v = 0.0;
      for (int k = 0; k < n; ++k) v += wl[k] * p[k];
      out[i * stride + (l - lo)] = v;
    }
  }
}

//! The relative imbalance of group g's fluxes against the source q built from them: the emission
//! less removal and leakage; leak receives the leakage.
double Solver::imbalance_of(int g, std::span<const double> q, double& leak) const {
  const int cells = cells_, n = n_;
  const double* phi_g = sol_.scalar.data() + static_cast<size_t>(g) * cells;
  const double* surf_g = sol_.surface.data() + static_cast<size_t>(g) * n;
  double sources = 0.0, removal = 0.0;
  for (int i = 0; i < cells; ++i) {
    double s = 0.0;
    for (int k = 0; k < n; ++k) s += quad_.weight[k] * q[i * n + k];
    sources += geo_.volume[i] * s;
    if (mesh_.medium[i] != kVoidCell)
      removal += geo_.volume[i] * media_[mesh_.medium[i]]->total[g] * phi_g[i];
  }
  leak = 0.0;
  for (int k = n / 2; k < n; ++k) leak += quad_.weight[k] * quad_.mu[k] * surf_g[k];
  leak *= geo_.area[cells];
  return sources > 0.0 ? std::fabs(sources - removal - leak) / sources : 0.0;
}

//! Counts one sweep; polls the stop request every kPollSweeps sweeps. False: stop.
bool Solver::tick() {
  if (++since_poll_ < kPollSweeps) return true;
  since_poll_ = 0;
  if (controls_.stop && stop_requested(controls_.stop)) stopped_ = true;
  return !stopped_;
}

//! The last group of the band that starts at g: every group up to the highest that scatters up
//! into a group of the band (g itself when nothing scatters up into it).
int Solver::band_end(int g) const {
  int last = std::max(g, up_[g]);
  for (int j = g + 1; j <= last; ++j) last = std::max(last, up_[j]);
  return last;
}

bool Solver::accelerated(int first, int last) const {
  if (controls_.acceleration == SnAcceleration::none) return false;
  if (last > first) return true;
  if (!self_[first]) return false;  // exact after one sweep
  return controls_.acceleration == SnAcceleration::krylov || legendre_self_[first];
}

//! A group outside any band by source iteration.
void Solver::single(int g) {
  base_into(g, g, g, base_);
  if (std::all_of(base_.begin(), base_.end(), [](double v) { return v == 0.0; })) return;
  solved_[g] = 1;
  const GroupOutcome out = source_iteration(g, base_);
  if (stopped_) return;
  sol_.iterations += out.iterations;
  sol_.residual = std::max(sol_.residual, out.estimate);
  sol_.balance = std::max(sol_.balance, out.imbalance);
  sol_.leakage[g] = out.leak;
  if (!out.done) sol_.converged = false;
}

//! Source iteration within group g on top of the source base (fixed and from the other groups).
//! Each pass first builds the source from the last fluxes, which also gives the balance of those
//! fluxes; it stops when the estimated error and the imbalance are both within the tolerance (the
//! imbalance to 10×: it is the next change of the source).
GroupOutcome Solver::source_iteration(int g, std::span<const double> base) {
  const int cells = cells_, n = n_;
  // A group without within-group scattering is exact after one sweep.
  const bool self = self_[g];
  group_coefficients(mesh_, geo_, media_, g, n, work_);
  const std::span<double> psi_g = psi_of(g);
  const std::span<double> phi_g =
      std::span<double>(sol_.scalar).subspan(static_cast<size_t>(g) * cells, cells);
  const std::span<double> surf_g = std::span<double>(sol_.surface).subspan(static_cast<size_t>(g) * n, n);
  auto within = [g](int from) { return from == g; };
  auto view = [this](int from) { return stored(from); };
  double last_change = 0.0, estimate = 0.0, imbalance = 0.0, leak = 0.0;
  int it = 0;
  bool done = false;
  for (;; ++it) {
    std::copy(base.begin(), base.end(), q_.begin());
    add_scatter(g, within, view, q_);
    if (it > 0) {
      imbalance = imbalance_of(g, q_, leak);
      if (!self || (estimate <= controls_.tolerance && imbalance <= 10.0 * controls_.tolerance)) {
        done = true;
        break;
      }
      if (it >= controls_.max_iterations) break;
    }
    if (controls_.stop && (it % kPollSweeps == kPollSweeps - 1) && stop_requested(controls_.stop)) {
      stopped_ = true;
      return {};
    }
    std::copy(phi_g.begin(), phi_g.end(), previous_.begin());
    sweep<FixUp::adaptive>(mesh_, geo_, media_, g, quad_, q_, psi_g, surf_g, work_, nullptr);
    double change = 0.0, size = 0.0;
    for (int i = 0; i < cells; ++i) {
      double phi = 0.0;
      for (int k = 0; k < n; ++k) phi += quad_.weight[k] * psi_g[i * n + k];
      phi_g[i] = phi;
      change = std::max(change, std::fabs(phi - previous_[i]));
      size = std::max(size, std::fabs(phi));
    }
    if (order_[g] >= 1) moments_of(psi_g.data(), 1, order_[g], higher_[g].data(), order_[g]);
    const double rel = size > 0.0 ? change / size : 0.0;
    // The error left after a geometric convergence of ratio ρ is about change · ρ / (1 − ρ).
    const double rho = (it > 0 && last_change > 0.0) ? std::min(rel / last_change, 0.999) : 0.0;
    estimate = !self ? 0.0 : it == 0 ? rel : rel * rho / (1.0 - rho);
    last_change = rel;
  }
  return {it, estimate, imbalance, leak, done};
}

bool Solver::start_band(int first, int last) {
  bool any = false;
  for (int g = first; g <= last && !any; ++g) {
    base_into(g, first, last, base_);
    any = std::any_of(base_.begin(), base_.end(), [](double v) { return v != 0.0; });
  }
  if (!any) return false;
  for (int g = first; g <= last; ++g) solved_[g] = 1;
  return true;
}

//! A band without acceleration: Gauss–Seidel outer iterations over its groups, each group solved
//! by source iteration with the others' latest fluxes, until the scalar fluxes of the whole band
//! stop changing (the same geometric estimate as within a group, on the outer changes) and every
//! group balances against the final fluxes of all of them.
void Solver::outer_gauss_seidel(int first, int last) {
  const int G = last - first + 1, cells = cells_;
  auto in_band = [&](int from) { return from >= first && from <= last; };
  auto view = [this](int from) { return stored(from); };
  if (!start_band(first, last)) return;
  std::vector<double> before(static_cast<size_t>(G) * cells, 0.0), leak(G, 0.0);
  double last_change = 0.0, estimate = 0.0, worst = 0.0, inner = 0.0;
  bool done = false;
  for (int outer = 1;; ++outer) {
    bool inner_done = true;
    inner = 0.0;
    for (int g = first; g <= last; ++g) {
      if (controls_.stop && stop_requested(controls_.stop)) {
        stopped_ = true;
        return;
      }
      base_into(g, first, last, base_);
      add_scatter(g, [&](int from) { return in_band(from) && from != g; }, view, base_);
      const GroupOutcome out = source_iteration(g, base_);
      if (stopped_) return;
      sol_.iterations += out.iterations;
      inner_done = inner_done && out.done;
      inner = std::max(inner, out.estimate);
    }
    ++sol_.outer_iterations;
    double change = 0.0;
    for (int j = 0; j < G; ++j) {
      const double* phi = sol_.scalar.data() + static_cast<size_t>(first + j) * cells;
      double* was = before.data() + static_cast<size_t>(j) * cells;
      double diff = 0.0, size = 0.0;
      for (int i = 0; i < cells; ++i) {
        diff = std::max(diff, std::fabs(phi[i] - was[i]));
        size = std::max(size, std::fabs(phi[i]));
        was[i] = phi[i];
      }
      if (size > 0.0) change = std::max(change, diff / size);
    }
    const double rho = (outer > 1 && last_change > 0.0) ? std::min(change / last_change, 0.999) : 0.0;
    estimate = outer == 1 ? change : change * rho / (1.0 - rho);
    last_change = change;
    worst = 0.0;
    for (int j = 0; j < G; ++j) {
      const int g = first + j;
      base_into(g, first, last, q_);
      add_scatter(g, in_band, view, q_);
      worst = std::max(worst, imbalance_of(g, q_, leak[j]));
    }
    if (outer > 1 && inner_done && estimate <= controls_.tolerance && worst <= 10.0 * controls_.tolerance) {
      done = true;
      break;
    }
    if (outer >= controls_.max_outer_iterations) break;
  }
  for (int j = 0; j < G; ++j) sol_.leakage[first + j] = leak[j];
  sol_.residual = std::max({sol_.residual, estimate, inner});
  sol_.balance = std::max(sol_.balance, worst);
  if (!done) sol_.converged = false;
}

//! A group or band by GMRES. The state x holds, per group, what the transfers within the band use
//! of it: its angular fluxes where a block scatters out of it, and its flux moments up to the
//! highest order used. A full pass sweeps the groups in order (each with the newest state of the
//! others, its own fix-ups recorded) and maps x to G(x); with the fix-ups held, G(x) = H x + b with
//! H linear. Each outer step solves (I − H) δ = G(x) − x by restarted GMRES, right-preconditioned
//! by the diffusion equation of the error, and moves to x + δ; the next full pass checks the
//! fix-ups. The residual norm of GMRES cannot grow, whatever the preconditioner (an inconsistent
//! diffusion discretisation, which can make synthetic acceleration diverge as a stationary
//! iteration in thick cells, only slows it); the outer steps are kept from cycling by a line
//! search. The solve can stagnate (and then stops at the pass limit, not converged), not diverge.
void Solver::krylov(int first, int last) {
  const int G = last - first + 1, cells = cells_, n = n_;
  const size_t block = block_;
  auto in_band = [&](int from) { return from >= first && from <= last; };
  if (!start_band(first, last)) return;

  std::vector<char> has_psi(G, 0);
  std::vector<int> order(G, 0);
  for (const GroupMedium* m : media_)
    for (int g = first; g <= last; ++g) {
      if (!m->scatter.empty())
        for (const TransferBlock& b : m->scatter[g])
          if (in_band(static_cast<int>(b.from))) has_psi[b.from - first] = 1;
      if (!m->legendre.empty())
        for (const LegendreTransfer& t : m->legendre[g])
          if (in_band(static_cast<int>(t.from)) && !t.sigma.empty())
            order[t.from - first] =
                std::max(order[t.from - first],
                         std::min<int>(static_cast<int>(t.sigma.size()), kMaxLegendreOrder + 1) - 1);
    }
  std::vector<size_t> offset(G + 1, 0);
  for (int j = 0; j < G; ++j)
    offset[j + 1] = offset[j] + (has_psi[j] ? block : 0) + static_cast<size_t>(cells) * (order[j] + 1);
  const size_t N = offset[G];
  auto moments_at = [&](double* v, int j) { return v + offset[j] + (has_psi[j] ? block : 0); };
  auto view_of = [&](const double* v, int j) {
    const double* m = v + offset[j] + (has_psi[j] ? block : 0);
    const size_t stride = static_cast<size_t>(order[j]) + 1;
    return FluxView{has_psi[j] ? v + offset[j] : nullptr, m, stride, m + 1, stride};
  };

  // The groups' sweep coefficients (kept when they fit) and fix-up patterns.
  const bool keep = 3.0 * G * static_cast<double>(block) * sizeof(double) <= kMaxCoefficientBytes;
  std::vector<SweepWork> works;
  for (int j = 0; j < (keep ? G : 1); ++j) {
    works.push_back(make_work());
    if (keep) group_coefficients(mesh_, geo_, media_, first + j, n, works.back());
  }
  auto work_for = [&](int j) -> SweepWork& {
    if (keep) return works[j];
    group_coefficients(mesh_, geo_, media_, first + j, n, works[0]);
    return works[0];
  };
  std::vector<std::uint8_t> modes(static_cast<size_t>(G) * (block + cells), 0);
  auto modes_of = [&](int j) { return modes.data() + static_cast<size_t>(j) * (block + cells); };

  // The preconditioner: the state plus the diffusion estimate of the error of its scalar fluxes
  // and, where the state holds them, of its first moments (the diffusion current); angular fluxes
  // get the P1 form of the correction, e/2 + 3/2 μ J.
  Diffusion diffusion(mesh_, geo_, media_, quad_, first, G);
  std::vector<double> change(static_cast<size_t>(G) * cells), error(static_cast<size_t>(G) * cells),
      flow(static_cast<size_t>(G) * cells);

  auto precondition = [&](const double* v, double* out) {
    std::copy(v, v + N, out);
    for (int j = 0; j < G; ++j) {
      const double* m = v + offset[j] + (has_psi[j] ? block : 0);
      for (int i = 0; i < cells; ++i) change[static_cast<size_t>(j) * cells + i] = m[i * (order[j] + 1)];
    }
    diffusion.correct(change.data(), error.data());
    diffusion.current(error.data(), flow.data());
    for (int j = 0; j < G; ++j) {
      double* m = moments_at(out, j);
      for (int i = 0; i < cells; ++i) {
        const double f = error[static_cast<size_t>(j) * cells + i];
        const double cur = flow[static_cast<size_t>(j) * cells + i];
        m[i * (order[j] + 1)] += f;
        if (order[j] >= 1) m[i * (order[j] + 1) + 1] += cur;
        if (has_psi[j])
          for (int k = 0; k < n; ++k)
            out[offset[j] + static_cast<size_t>(i) * n + k] += 0.5 * f + 1.5 * quad_.mu[k] * cur;
      }
    }
  };

  // A full pass from x into y, with the balance of every group against the fluxes of the pass.
  std::vector<double> imbalance(G, 0.0), leak(G, 0.0);
  auto full_pass = [&](const double* x, double* y) {
    for (int j = 0; j < G; ++j) {
      const int g = first + j;
      base_into(g, first, last, q_);
      add_scatter(g, in_band, [&](int from) { return view_of(from - first < j ? y : x, from - first); }, q_);
      const std::span<double> psi_g = psi_of(g);
      const std::span<double> surf_g = std::span<double>(sol_.surface).subspan(static_cast<size_t>(g) * n, n);
      sweep<FixUp::record>(mesh_, geo_, media_, g, quad_, q_, psi_g, surf_g, work_for(j), modes_of(j));
      scalar_of(g, psi_g);
      if (has_psi[j]) std::copy(psi_g.begin(), psi_g.end(), y + offset[j]);
      moments_of(psi_g.data(), 0, order[j], moments_at(y, j), static_cast<size_t>(order[j]) + 1);
      if (!tick()) return false;
    }
    for (int j = 0; j < G; ++j) {
      const int g = first + j;
      base_into(g, first, last, q_);
      add_scatter(g, in_band, [&](int from) { return view_of(y, from - first); }, q_);
      imbalance[j] = imbalance_of(g, q_, leak[j]);
    }
    return true;
  };
  // H v: a pass with the fix-ups held and no source but the scattering of v.
  auto linear_pass = [&](const double* v, double* out) {
    for (int j = 0; j < G; ++j) {
      const int g = first + j;
      std::fill(q_.begin(), q_.end(), 0.0);
      add_scatter(
          g, in_band, [&](int from) { return view_of(from - first < j ? out : v, from - first); }, q_);
      sweep<FixUp::frozen>(mesh_, geo_, media_, g, quad_, q_, psi_scratch_, surface_scratch_, work_for(j),
                           modes_of(j));
      if (has_psi[j]) std::copy(psi_scratch_.begin(), psi_scratch_.end(), out + offset[j]);
      moments_of(psi_scratch_.data(), 0, order[j], moments_at(out, j), static_cast<size_t>(order[j]) + 1);
      if (!tick()) return false;
    }
    return true;
  };

  int passes = 0;
  const int limit = std::max(controls_.max_iterations, 2);
  auto count_pass = [&] {
    ++passes;
    sol_.iterations += G;
    if (G > 1) ++sol_.outer_iterations;
  };

  // Restarted GMRES for (I − H) δ = r, right-preconditioned: δ = P u with (I − H) P u = r. The
  // basis is bounded in bytes; a restart forms its residual from the basis without a pass.
  const int restart = std::clamp(
      static_cast<int>(kMaxKrylovBytes / (sizeof(double) * static_cast<double>(N))) - 1, 2, kKrylovRestart);
  std::vector<double> basis(static_cast<size_t>(restart + 1) * N), z(N), w(N);
  std::vector<double> hess(static_cast<size_t>(restart + 1) * restart), rot(hess.size());
  std::vector<double> cs(restart), sn(restart), gv(restart + 1), yv(restart);
  auto dot = [N](const double* a, const double* b) {
    double s = 0.0;
    for (size_t i = 0; i < N; ++i) s += a[i] * b[i];
    return s;
  };
  // Returns whether the residual fell by eta (false also at the budget or a stop).
  auto gmres = [&](const std::vector<double>& r, std::vector<double>& delta, double eta, int budget) {
    std::fill(delta.begin(), delta.end(), 0.0);
    const double beta0 = std::sqrt(dot(r.data(), r.data()));
    if (beta0 == 0.0) return true;
    std::copy(r.begin(), r.end(), basis.begin());
    double beta = beta0;
    int steps = 0;
    for (;;) {
      for (size_t i = 0; i < N; ++i) basis[i] /= beta;
      std::fill(gv.begin(), gv.end(), 0.0);
      std::fill(hess.begin(), hess.end(), 0.0);
      gv[0] = beta;
      bool reached = false;
      int j = 0;
      while (j < restart && steps < budget) {
        const double* vj = basis.data() + static_cast<size_t>(j) * N;
        precondition(vj, z.data());
        if (!linear_pass(z.data(), w.data())) return false;
        for (size_t i = 0; i < N; ++i) w[i] = z[i] - w[i];
        ++steps;
        count_pass();
        ++sol_.krylov_iterations;
        // Modified Gram–Schmidt, twice (the second pass restores orthogonality lost to rounding).
        for (int twice = 0; twice < 2; ++twice)
          for (int i = 0; i <= j; ++i) {
            const double* vi = basis.data() + static_cast<size_t>(i) * N;
            const double d = dot(w.data(), vi);
            hess[i * restart + j] += d;
            for (size_t e = 0; e < N; ++e) w[e] -= d * vi[e];
          }
        const double norm = std::sqrt(dot(w.data(), w.data()));
        hess[(j + 1) * restart + j] = norm;
        if (norm > 0.0) {
          double* next = basis.data() + static_cast<size_t>(j + 1) * N;
          for (size_t e = 0; e < N; ++e) next[e] = w[e] / norm;
        }
        // The least-squares problem by Givens rotations: |gv[j + 1]| is the residual norm.
        for (int i = 0; i <= j + 1; ++i) rot[i * restart + j] = hess[i * restart + j];
        for (int i = 0; i < j; ++i) {
          const double a = rot[i * restart + j], b = rot[(i + 1) * restart + j];
          rot[i * restart + j] = cs[i] * a + sn[i] * b;
          rot[(i + 1) * restart + j] = -sn[i] * a + cs[i] * b;
        }
        const double a = rot[j * restart + j], b = rot[(j + 1) * restart + j], h = std::hypot(a, b);
        cs[j] = h > 0.0 ? a / h : 1.0;
        sn[j] = h > 0.0 ? b / h : 0.0;
        rot[j * restart + j] = h;
        rot[(j + 1) * restart + j] = 0.0;
        gv[j + 1] = -sn[j] * gv[j];
        gv[j] = cs[j] * gv[j];
        ++j;
        if (std::fabs(gv[j]) <= eta * beta0 || norm == 0.0) {
          reached = true;
          break;
        }
      }
      if (j == 0) return false;
      for (int i = j - 1; i >= 0; --i) {
        double v = gv[i];
        for (int k = i + 1; k < j; ++k) v -= rot[i * restart + k] * yv[k];
        yv[i] = rot[i * restart + i] != 0.0 ? v / rot[i * restart + i] : 0.0;
      }
      std::fill(z.begin(), z.end(), 0.0);
      for (int i = 0; i < j; ++i) {
        const double* vi = basis.data() + static_cast<size_t>(i) * N;
        for (size_t e = 0; e < N; ++e) z[e] += yv[i] * vi[e];
      }
      precondition(z.data(), w.data());
      for (size_t e = 0; e < N; ++e) delta[e] += w[e];
      if (reached) return true;
      if (steps >= budget) return false;
      // The residual r − (I − H) P u = V_{j+1} (β e_1 − H̄ y), to start the next cycle.
      std::fill(w.begin(), w.end(), 0.0);
      for (int i = 0; i <= j; ++i) {
        double t = i == 0 ? beta : 0.0;
        for (int k = 0; k < j; ++k) t -= hess[i * restart + k] * yv[k];
        const double* vi = basis.data() + static_cast<size_t>(i) * N;
        for (size_t e = 0; e < N; ++e) w[e] += t * vi[e];
      }
      std::copy(w.begin(), w.end(), basis.begin());
      beta = std::sqrt(dot(w.data(), w.data()));
      if (beta == 0.0) return true;
    }
  };

  // Outer steps. The estimated error of the state is the diffusion estimate P r − r of it (exact
  // for the flat mode of an infinite medium), scaled by the largest ratio of an exact correction δ
  // to its diffusion estimate seen so far (the preconditioner's shortfall, the 1/(1 − ρ) of a
  // stationary iteration); the reported fluxes are those of the full pass.
  //
  // With the fix-ups unchanged since the last full pass the linear model holds and GMRES goes to a
  // tenth of the tolerance. When they changed (thick cells, negative Legendre sources) the model
  // holds only near the last state: a loose solve finds the next pattern (inexact Newton), and a
  // step that does not lower the residual is halved (a backtracking line search), so that the
  // outer steps cannot cycle between patterns.
  std::vector<double> x(N, 0.0), y(N), r(N), pr(N), delta(N), solution(N), from(N, 0.0);
  std::vector<std::uint8_t> last_modes(modes.size(), 0);
  double kappa = 1.0, estimate = 0.0, worst = 0.0, step = 0.0, last_merit = 0.0;
  bool done = false;
  // Largest over the groups of max_i |a_j0(i)| / max_i |b_j0(i)|.
  auto ratio = [&](const std::vector<double>& a, const std::vector<double>& b) {
    double out = 0.0;
    for (int j = 0; j < G; ++j) {
      const double* ma = a.data() + offset[j] + (has_psi[j] ? block : 0);
      const double* mb = b.data() + offset[j] + (has_psi[j] ? block : 0);
      double top = 0.0, size = 0.0;
      for (int i = 0; i < cells; ++i) {
        top = std::max(top, std::fabs(ma[i * (order[j] + 1)]));
        size = std::max(size, std::fabs(mb[i * (order[j] + 1)]));
      }
      if (size > 0.0) out = std::max(out, top / size);
    }
    return out;
  };
  for (;;) {
    if (!full_pass(x.data(), y.data())) return;
    count_pass();
    for (size_t e = 0; e < N; ++e) r[e] = y[e] - x[e];
    precondition(r.data(), pr.data());
    for (size_t e = 0; e < N; ++e) solution[e] = x[e] + pr[e];
    estimate = kappa * ratio(pr, solution);
    worst = *std::max_element(imbalance.begin(), imbalance.end());
    if (estimate <= controls_.tolerance && worst <= 10.0 * controls_.tolerance) {
      done = true;
      break;
    }
    const int budget = limit - passes - 1;  // one pass is kept for the full pass after the correction
    if (budget <= 0) break;
    const double merit = std::sqrt(dot(r.data(), r.data()));
    if (step > kMinStep && merit > (1.0 - 1e-4 * step) * last_merit) {
      step *= 0.5;
      for (size_t e = 0; e < N; ++e) x[e] = from[e] + step * delta[e];
      continue;
    }
    last_merit = merit;
    const bool changed = modes != last_modes;
    last_modes = modes;
    const double target = std::max(estimate, 0.1 * worst);
    double eta = std::clamp(0.1 * controls_.tolerance / target, 1e-12, 0.5);
    if (changed) eta = std::max(eta, kLooseTolerance);
    const bool reached = gmres(r, delta, eta, budget);
    if (stopped_) return;
    if (reached && !changed && estimate > 100.0 * controls_.tolerance) {
      const double estimated = ratio(pr, solution);
      if (estimated > 0.0) kappa = std::max(kappa, ratio(delta, solution) / estimated);
    }
    from = x;
    step = 1.0;
    for (size_t e = 0; e < N; ++e) x[e] += delta[e];
  }
  for (int j = 0; j < G; ++j) sol_.leakage[first + j] = leak[j];
  sol_.residual = std::max(sol_.residual, estimate);
  sol_.balance = std::max(sol_.balance, worst);
  if (!done) sol_.converged = false;
}

SnSolution Solver::run() {
  for (int g = 0; g < groups_;) {
    if (controls_.stop && stop_requested(controls_.stop)) stopped_ = true;
    const int last = stopped_ ? g : band_end(g);
    if (!stopped_) {
      if (accelerated(g, last)) {
        // GMRES can stall where the diffusion preconditioner is far from the transport operator
        // (a sphere a few hundredths of a mean free path across): the group or band is then
        // solved again by plain iteration from where GMRES stopped, which converges quickly
        // exactly there, and only that solve's convergence counts.
        const bool converged = sol_.converged;
        const double residual = sol_.residual, balance = sol_.balance;
        sol_.converged = true;
        krylov(g, last);
        if (!sol_.converged && !stopped_) {
          sol_.converged = true;
          sol_.residual = residual;
          sol_.balance = balance;
          if (last > g)
            outer_gauss_seidel(g, last);
          else
            single(g);
        }
        sol_.converged = sol_.converged && converged;
      } else if (last > g)
        outer_gauss_seidel(g, last);
      else
        single(g);
    }
    if (stopped_) {
      sol_.stopped = true;
      sol_.converged = false;
      return sol_;
    }
    g = last + 1;
  }
  return sol_;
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

SnSolution solve(const SnMesh& mesh, std::span<const GroupMedium* const> media, const Quadrature& quadrature,
                 std::span<const double> fixed_source, int groups, const SnControls& controls) {
  return Solver(mesh, media, quadrature, fixed_source, groups, controls).run();
}

}  // namespace umbra::transport
