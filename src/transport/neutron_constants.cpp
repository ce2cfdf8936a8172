#include "transport/neutron_constants.hpp"

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>

#include "constants.hpp"
#include "interpolation.hpp"

namespace umbra::transport {

Result<NeutronComposition> neutron_composition(const Material& material) {
  if (!material.mass_fractions()) return std::unexpected(material.mass_fractions().error());
  NeutronComposition c;
  for (const NuclideRef& n : material.nuclides()) {
    auto groups = find_neutron_groups(n.nuclide);
    auto total = find_table(TableSet::NeutronTotalXs, n.nuclide);
    if (!groups || !total) return fail(err::UnknownNuclide{std::string(n.nuclide)});
    if (!n.atomic_mass) return std::unexpected(n.atomic_mass.error());
    const double atoms = material.density() * n.mass_fraction * AVOGADRO / *n.atomic_mass * BARN_CM2;
    c.nuclides.push_back({*groups, *total, atoms});
  }
  return c;
}

const GroupStructure& neutron_groups() {
  static const GroupStructure s = [] {
    const auto b = neutron_group_structure().bounds;
    return GroupStructure{std::vector<double>(b.begin(), b.end())};
  }();
  return s;
}

double neutron_total(const NeutronComposition& c, double e) {
  double sigma = 0.0;
  const int g = e < kPointwiseTotalFrom ? neutron_groups().group_of(e) : -1;
  for (const auto& n : c.nuclides) {
    double s = 0.0;
    if (g >= 0) {
      s = n.groups.total[g];
    } else if (auto v = interpolate_on_grid(n.total.energies, n.total.values, n.total.log_energies,
                                            n.total.log_values, e, std::log(e), &n.total.index)) {
      s = *v;
    }
    sigma += n.density * s;
  }
  return sigma;
}

double neutron_total_mean(const NeutronComposition& c, double lo, double hi) {
  if (!(hi > lo)) return neutron_total(c, hi);
  // Trapezoids in lethargy of 1/Σ on 64 even points and every table point inside.
  const double span = std::log(hi / lo);
  std::vector<double> u;
  for (int k = 0; k <= 64; ++k) u.push_back(span * k / 64.0);
  for (const auto& n : c.nuclides) {
    const auto e = n.total.energies;
    for (auto it = std::upper_bound(e.begin(), e.end(), lo); it != e.end() && *it < hi; ++it)
      u.push_back(std::log(*it / lo));
  }
  std::sort(u.begin(), u.end());
  auto inverse = [&](double x) {
    const double v = neutron_total(c, lo * std::exp(x));
    return v > 0.0 ? 1.0 / v : 0.0;
  };
  double sum = 0.0, last = inverse(0.0);
  for (size_t k = 1; k < u.size(); ++k) {
    const double v = inverse(u[k]);
    sum += 0.5 * (last + v) * (u[k] - u[k - 1]);
    last = v;
  }
  return sum > 0.0 ? span / sum : 0.0;
}

namespace {

//! A nuclide's Bondarenko factors (total, transfer) in group g against the background sigma0
//! (barns per atom): linear in ln sigma0 between the library's backgrounds, 1 above the first
//! (infinite dilution), the last's below the last.
std::pair<double, double> shielding_factors(const NeutronGroupNuclide& lib, int g, double sigma0) {
  const auto s0 = neutron_group_structure().sigma0;
  const int K = static_cast<int>(s0.size());
  if (g < lib.shielding_first || g >= lib.shielding_first + lib.shielding_groups || !(sigma0 < s0[0]))
    return {1.0, 1.0};
  const double* f = &lib.shielding[static_cast<size_t>(g - lib.shielding_first) * K * 2];
  if (!(sigma0 > s0[K - 1])) return {f[2 * (K - 1)], f[2 * (K - 1) + 1]};
  int k = 1;
  while (s0[k] > sigma0) ++k;
  const double t = std::log(s0[k - 1] / sigma0) / std::log(s0[k - 1] / s0[k]);
  return {f[2 * (k - 1)] + t * (f[2 * k] - f[2 * (k - 1)]),
          f[2 * (k - 1) + 1] + t * (f[2 * k + 1] - f[2 * (k - 1) + 1])};
}

std::shared_ptr<const NeutronMedium> build_medium(const NeutronComposition& c) {
  const NeutronGroupStructure& st = neutron_group_structure();
  const int G = st.groups, L = st.legendre_order, M = L + 1;
  const size_t N = c.nuclides.size();
  auto out = std::make_shared<NeutronMedium>();
  out->order = L;
  out->total.assign(G, 0.0);
  out->moments.assign(static_cast<size_t>(G) * G * M, 0.0);
  std::vector<double> correction(G, 0.0);
  // Resonance self-shielding: each nuclide's background is the rest of the mixture's total per
  // atom of it, σ0 = Σ_{j≠i} N_j σ_j / N_i, the others' totals themselves shielded (three passes
  // from infinite dilution converge to well within the factors' own accuracy).
  std::vector<double> ft(N * G, 1.0), fp(N * G, 1.0);
  for (int g = 0; g < G; ++g) {
    for (int pass = 0; pass < 3; ++pass) {
      double sum = 0.0;
      for (size_t i = 0; i < N; ++i)
        sum += c.nuclides[i].density * ft[i * G + g] * c.nuclides[i].groups.total[g];
      std::vector<double> next(N);
      for (size_t i = 0; i < N; ++i) {
        const auto& n = c.nuclides[i];
        const double own = n.density * ft[i * G + g] * n.groups.total[g];
        const double sigma0 = n.density > 0.0 ? (sum - own) / n.density : 1e300;
        const auto [a, b] = shielding_factors(n.groups, g, std::max(sigma0, 0.0));
        next[i] = a;
        fp[i * G + g] = b;
      }
      for (size_t i = 0; i < N; ++i) ft[i * G + g] = next[i];
    }
  }
  for (size_t i = 0; i < N; ++i) {
    const auto& n = c.nuclides[i];
    const NeutronGroupNuclide& lib = n.groups;
    size_t at = 0;
    for (int g = 0; g < G; ++g) {
      const double density_t = n.density * ft[i * G + g], density_p = n.density * fp[i * G + g];
      out->total[g] += density_t * lib.total[g];
      correction[g] += density_p * lib.correction[g];
      for (int l = 0; l < M; ++l) {
        const int packed = static_cast<int>(lib.bands[static_cast<size_t>(g) * M + l]);
        const int lo = packed / 256, hi = packed % 256;
        for (int h = lo; h < hi; ++h)
          out->moments[(static_cast<size_t>(g) * G + h) * M + l] += density_p * lib.transfer[at++];
      }
    }
  }
  // The edge rows of the composition: each nuclide's weighted by its pointwise total at the edge.
  const int E = st.edge_groups, K = st.edge_near, row = K * M + 1;
  out->edges.assign(static_cast<size_t>(E) * row, 0.0);
  for (int g = 0; g < E; ++g) {
    const double e = st.bounds[g] * (1.0 - 1e-7);
    double sum = 0.0;
    for (const auto& n : c.nuclides) {
      double s = 0.0;
      if (auto v = interpolate_on_grid(n.total.energies, n.total.values, n.total.log_energies,
                                       n.total.log_values, e, std::log(e), &n.total.index))
        s = n.density * *v;
      for (int k = 0; k < row; ++k)
        out->edges[static_cast<size_t>(g) * row + k] += s * n.groups.edges[static_cast<size_t>(g) * row + k];
      sum += s;
    }
    if (sum > 0.0)
      for (int k = 0; k < row; ++k) out->edges[static_cast<size_t>(g) * row + k] /= sum;
  }
  GroupMedium& gm = out->groups;
  gm.total.resize(G);
  gm.scatter.assign(G, {});
  gm.isotropic.assign(G, {});
  gm.legendre.assign(G, {});
  for (int g = 0; g < G; ++g) gm.total[g] = out->total[g] - correction[g];
  for (int h = 0; h < G; ++h)
    for (int g = 0; g < G; ++g) {
      const double* m = &out->moments[(static_cast<size_t>(g) * G + h) * M];
      LegendreTransfer t{static_cast<std::uint32_t>(g), std::vector<double>(m, m + M)};
      if (g == h)
        for (double& v : t.sigma) v -= correction[g];
      if (std::any_of(t.sigma.begin(), t.sigma.end(), [](double v) { return v != 0.0; }))
        gm.legendre[h].push_back(std::move(t));
    }
  return out;
}

}  // namespace

std::vector<double> line_collision_moments(const NeutronMedium& med, double energy) {
  const NeutronGroupStructure& st = neutron_group_structure();
  const int G = st.groups, M = med.order + 1, K = st.edge_near, row = K * M + 1;
  const int g0 = std::max(neutron_groups().group_of(energy), 0);
  std::vector<double> out(static_cast<size_t>(G) * M, 0.0);
  const double sg = med.total[g0];
  if (!(sg > 0.0)) return out;
  for (int h = 0; h < G; ++h)
    for (int l = 0; l < M; ++l)
      out[static_cast<size_t>(h) * M + l] = med.moments[(static_cast<size_t>(g0) * G + h) * M + l] / sg;
  if (g0 + 1 >= st.edge_groups || energy < kPointwiseTotalFrom) return out;
  const double top = st.bounds[g0], bottom = st.bounds[g0 + 1];
  const double x = std::clamp(std::log(top / energy) / std::log(top / bottom), 0.0, 1.0);
  const double* upper = &med.edges[static_cast<size_t>(g0) * row];
  const double* lower = &med.edges[static_cast<size_t>(g0 + 1) * row];
  const double produced = (1.0 - x) * upper[K * M] + x * lower[K * M];
  double near = 0.0, far = 0.0;
  for (int k = 0; k < K && g0 + k < G; ++k) {
    for (int l = 0; l < M; ++l) {
      const double a = upper[k * M + l], b = k > 0 ? lower[(k - 1) * M + l] : 0.0;
      out[static_cast<size_t>(g0 + k) * M + l] = (1.0 - x) * a + x * b;
    }
    near += out[static_cast<size_t>(g0 + k) * M];
  }
  for (int h = g0 + K; h < G; ++h) far += out[static_cast<size_t>(h) * M];
  const double scale = far > 0.0 ? std::max(produced - near, 0.0) / far : 0.0;
  for (int h = g0 + K; h < G; ++h)
    for (int l = 0; l < M; ++l) out[static_cast<size_t>(h) * M + l] *= scale;
  return out;
}

namespace {

bool same(const NeutronComposition& a, const NeutronComposition& b) {
  if (a.nuclides.size() != b.nuclides.size()) return false;
  for (size_t i = 0; i < a.nuclides.size(); ++i)
    if (a.nuclides[i].groups.name != b.nuclides[i].groups.name ||
        a.nuclides[i].density != b.nuclides[i].density)
      return false;
  return true;
}

}  // namespace

std::shared_ptr<const NeutronMedium> neutron_medium(const NeutronComposition& c) {
  static std::mutex mutex;
  static std::list<std::pair<NeutronComposition, std::shared_ptr<const NeutronMedium>>> cache;
  {
    std::lock_guard lock(mutex);
    for (auto it = cache.begin(); it != cache.end(); ++it)
      if (same(it->first, c)) {
        cache.splice(cache.begin(), cache, it);
        return cache.front().second;
      }
  }
  auto medium = build_medium(c);
  std::lock_guard lock(mutex);
  cache.emplace_front(c, medium);
  if (cache.size() > 32) cache.pop_back();
  return medium;
}

}  // namespace umbra::transport
