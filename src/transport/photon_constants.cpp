#include "transport/photon_constants.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "constants.hpp"
#include "interpolation.hpp"
#include "nuclide_data.hpp"

namespace umbra::transport {
namespace {

//! Electron rest energy (eV), CODATA 2018.
constexpr double kElectronMass = 510998.95;
//! hc in eV·Å (SI exact values): x = sin(θ/2)/λ = sin(θ/2)·E/hc.
constexpr double kHc = 12398.419843320026;

//! Gauss–Legendre nodes and weights on [0, 1].
struct Rule {
  std::vector<double> x, w;
};
Rule unit_rule(int n) {
  const Quadrature q = gauss_legendre(n);
  Rule r;
  for (int i = 0; i < n; ++i) {
    r.x.push_back(0.5 * (q.mu[i] + 1.0));
    r.w.push_back(0.5 * q.weight[i]);
  }
  return r;
}

//! Value of a table by the rule of the energy tables; 0 outside it.
double at(const EnergyTable& t, double e) {
  return interpolate_on_grid(t.energies, t.values, e).value_or(0.0);
}

//! Lin-lin value of an S(x) or F(x) table, its last value beyond it.
double linlin(const EnergyTable& t, double x) {
  const auto& xs = t.energies;
  if (x <= xs.front()) return t.values.front();
  if (x >= xs.back()) return t.values.back();
  const size_t i = grid_interval(xs, x);
  const double f = (x - xs[i]) / (xs[i + 1] - xs[i]);
  return t.values[i] + f * (t.values[i + 1] - t.values[i]);
}

//! Klein–Nishina shape per unit scattering cosine (without π r_e²) at k = E/mc².
double klein_nishina(double k, double mu0) {
  const double eps = 1.0 / (1.0 + k * (1.0 - mu0));
  return eps * eps * (eps + 1.0 / eps - 1.0 + mu0 * mu0);
}

double momentum_transfer(double energy, double mu0) {
  return energy / kHc * std::sqrt(std::max(0.0, 0.5 * (1.0 - mu0)));
}

//! Scattering cosine of a Compton photon leaving with energy e_out from e_in.
double compton_cosine(double e_in, double e_out) { return 1.0 - kElectronMass * (1.0 / e_out - 1.0 / e_in); }

//! Integral over [lo, hi] of f(E)/E dE (a lethargy integral), split at the table's points.
template <class F>
double lethargy_integral(std::span<const double> points, double lo, double hi, F&& f) {
  static const Rule rule = unit_rule(4);
  std::vector<double> cuts = {lo};
  for (auto it = std::upper_bound(points.begin(), points.end(), lo); it != points.end() && *it < hi; ++it)
    cuts.push_back(*it);
  cuts.push_back(hi);
  double sum = 0.0;
  for (size_t p = 0; p + 1 < cuts.size(); ++p) {
    const double a = std::log(cuts[p]), b = std::log(cuts[p + 1]);
    if (b <= a) continue;
    for (size_t i = 0; i < rule.x.size(); ++i)
      sum += rule.w[i] * (b - a) * f(std::exp(a + rule.x[i] * (b - a)));
  }
  return sum;
}

//! One point of a scattering integral: the cosine, its weight (quadrature weight times the
//! element-independent shape), and the momentum transfer at which the element factor is read.
struct ScatterPoint {
  int group;  //!< target group, −1 below the floor
  int cell;   //!< angular cell of the cosine (for beams), −1 when not split
  double mu0, weight, x;
};

//! The points of incoherent scattering from energy e: per target group (and, with edges, per
//! angular cell of the cosine), Gauss–Legendre panels of at most 1/8 in cosine.
void incoherent_points(double e, const GroupStructure& groups, int points, std::span<const double> edges,
                       std::vector<ScatterPoint>& out) {
  static thread_local std::map<int, Rule> rules;
  auto it = rules.find(points);
  if (it == rules.end()) it = rules.emplace(points, unit_rule(points)).first;
  const Rule& rule = it->second;
  const double k = e / kElectronMass;
  const double lowest = e / (1.0 + 2.0 * k);
  // e is within the structure or below it (then everything lands below the floor).
  int g = e < groups.bounds.back() ? groups.size() : std::max(0, groups.group_of(e));
  // Target intervals in outgoing energy: each group below e, then what falls below the floor.
  for (;; ++g) {
    double e_hi, e_lo;
    int target;
    if (g < groups.size()) {
      e_hi = std::min(e, groups.bounds[g]);
      e_lo = std::max(lowest, groups.bounds[g + 1]);
      target = g;
    } else {
      e_hi = std::min(e, groups.bounds.back());
      e_lo = lowest;
      target = -1;
    }
    if (e_hi > e_lo) {
      const double m_lo = std::max(-1.0, compton_cosine(e, e_lo)),
                   m_hi = std::min(1.0, compton_cosine(e, e_hi));
      std::vector<double> cuts = {m_lo};
      for (double c : edges)
        if (c > m_lo && c < m_hi) cuts.push_back(c);
      cuts.push_back(m_hi);
      for (size_t p = 0; p + 1 < cuts.size(); ++p) {
        const int cell = edges.empty() ? -1
                                       : static_cast<int>(std::upper_bound(edges.begin(), edges.end(),
                                                                           0.5 * (cuts[p] + cuts[p + 1])) -
                                                          edges.begin()) -
                                             1;
        const int panels = std::max(1, static_cast<int>(std::ceil((cuts[p + 1] - cuts[p]) * 8.0)));
        const double width = (cuts[p + 1] - cuts[p]) / panels;
        for (int q = 0; q < panels; ++q)
          for (size_t i = 0; i < rule.x.size(); ++i) {
            const double mu0 = cuts[p] + (q + rule.x[i]) * width;
            out.push_back(
                {target, cell, mu0, rule.w[i] * width * klein_nishina(k, mu0), momentum_transfer(e, mu0)});
          }
      }
    }
    if (target == -1 || e_lo <= lowest) break;
  }
}

//! The points of coherent scattering at energy e: Gauss–Legendre panels in x, halving towards
//! x = 0 (the forward peak of the form factor), weights of the Thomson shape (1 + μ0²) per unit x.
void coherent_points(double e, int group, std::vector<ScatterPoint>& out) {
  static const Rule rule = unit_rule(4);
  const double x_max = e / kHc;
  const double scale = kHc / e;
  double hi = x_max;
  for (int j = 0; j <= 40; ++j) {
    const double lo = j == 40 ? 0.0 : 0.5 * hi;
    for (size_t i = 0; i < rule.x.size(); ++i) {
      const double x = lo + rule.x[i] * (hi - lo);
      const double mu0 = 1.0 - 2.0 * (x * scale) * (x * scale);
      // dμ0 = 4 x (hc/E)² dx
      out.push_back({group, -1, mu0, rule.w[i] * (hi - lo) * (1.0 + mu0 * mu0) * 4.0 * x * scale * scale, x});
    }
    hi = lo;
  }
}

//! Normalises the points of one element so that they sum to its cross section sigma (1/cm for a
//! macroscopic one); factor(x) is the element's S(x) or F(x)² at each point. Adds the result to
//! the running weights.
template <class Factor>
void add_element(std::span<const ScatterPoint> pts, double sigma, Factor&& factor,
                 std::vector<double>& weights) {
  if (sigma <= 0.0) return;
  std::vector<double> w(pts.size());
  double sum = 0.0;
  for (size_t i = 0; i < pts.size(); ++i) sum += (w[i] = pts[i].weight * factor(pts[i].x));
  if (sum <= 0.0) return;
  for (size_t i = 0; i < pts.size(); ++i) weights[i] += sigma * w[i] / sum;
}

//! The scattering points of energy e for a composition with their macroscopic weights (1/cm).
void scattering(const Composition& c, const GroupStructure& groups, double e, int angle_points,
                std::span<const double> edges, std::vector<ScatterPoint>& inc, std::vector<double>& inc_w,
                std::vector<ScatterPoint>& coh, std::vector<double>& coh_w) {
  inc.clear();
  coh.clear();
  incoherent_points(e, groups, angle_points, edges, inc);
  coherent_points(e, groups.group_of(e), coh);
  inc_w.assign(inc.size(), 0.0);
  coh_w.assign(coh.size(), 0.0);
  for (const auto& [t, density] : c.elements) {
    add_element(
        inc, density * at(t->incoherent, e), [&](double x) { return linlin(t->scattering_function, x); },
        inc_w);
    add_element(
        coh, density * at(t->coherent, e),
        [&](double x) {
          const double f = linlin(t->form_factor, x);
          return f * f;
        },
        coh_w);
  }
}

//! Adds a scattering of weight w through cosine mu0, from every direction m, to the block
//! k[m * n + k] by the exact azimuthal redistribution among the angular cells.
void redistribute(const Quadrature& q, double mu0, double w, std::vector<double>& block) {
  const int n = q.size();
  const double sin0 = std::sqrt(std::max(0.0, 1.0 - mu0 * mu0));
  for (int m = 0; m < n; ++m) {
    const double centre = q.mu[m] * mu0;
    const double s = std::sqrt(std::max(0.0, 1.0 - q.mu[m] * q.mu[m])) * sin0;
    const double lo = std::max(-1.0, centre - s), hi = std::min(1.0, centre + s);
    auto cell_of = [&](double c) {
      const int k = static_cast<int>(std::upper_bound(q.edge.begin(), q.edge.end(), c) - q.edge.begin()) - 1;
      return std::clamp(k, 0, n - 1);
    };
    const int k_lo = cell_of(lo), k_hi = cell_of(hi);
    double* row = block.data() + static_cast<size_t>(m) * n;
    if (k_lo == k_hi) {
      row[k_lo] += w;
      continue;
    }
    double below = 0.0;
    for (int k = k_lo; k < k_hi; ++k) {
      const double now = redirected_below(q.mu[m], mu0, q.edge[k + 1]);
      row[k] += w * (now - below);
      below = now;
    }
    row[k_hi] += w * (1.0 - below);
  }
}

struct CacheKey {
  std::vector<double> groups;  // the bounds
  int directions, energy_points, angle_points;
  bool fluorescence;
  std::vector<std::pair<const ElementTables*, double>> elements;
  bool operator<(const CacheKey& o) const {
    return std::tie(groups, directions, energy_points, angle_points, fluorescence, elements) <
           std::tie(o.groups, o.directions, o.energy_points, o.angle_points, o.fluorescence, o.elements);
  }
};

//! The constants of one source group: its total cross section, its scattering blocks by target
//! group (kernels in the solver's normalisation, with their bands) and its isotropic productions
//! by target group.
struct SourceGroup {
  double total = 0.0;
  std::vector<std::pair<int, TransferBlock>> blocks;
  std::vector<std::pair<int, double>> isotropic;
};

SourceGroup source_group(const Composition& c, const GroupStructure& groups, const Quadrature& q,
                         const ConstantSettings& settings, int g) {
  const int G = groups.size(), n = q.size();
  const Rule rule = unit_rule(settings.energy_points);
  std::vector<ScatterPoint> inc, coh;
  std::vector<double> inc_w, coh_w;
  std::vector<std::vector<double>> blocks(G);  // by target group
  std::vector<double> iso(G, 0.0);
  const int annihilation = groups.group_of(kElectronMass);
  const double hi = groups.bounds[g], lo = groups.bounds[g + 1];
  const double du = std::log(hi / lo);
  double scatter_total = 0.0;
  for (size_t j = 0; j < rule.x.size(); ++j) {
    const double e = lo * std::exp(rule.x[j] * du);
    scattering(c, groups, e, settings.angle_points, {}, inc, inc_w, coh, coh_w);
    for (size_t i = 0; i < inc.size(); ++i) {
      scatter_total += rule.w[j] * inc_w[i];
      if (inc[i].group < 0 || inc_w[i] == 0.0) continue;
      auto& b = blocks[inc[i].group];
      if (b.empty()) b.assign(static_cast<size_t>(n) * n, 0.0);
      redistribute(q, inc[i].mu0, rule.w[j] * inc_w[i], b);
    }
    for (size_t i = 0; i < coh.size(); ++i) {
      scatter_total += rule.w[j] * coh_w[i];
      if (coh_w[i] == 0.0) continue;
      auto& b = blocks[g];
      if (b.empty()) b.assign(static_cast<size_t>(n) * n, 0.0);
      redistribute(q, coh[i].mu0, rule.w[j] * coh_w[i], b);
    }
  }
  // Absorption and its secondaries, averaged in lethargy over the group.
  double absorption = 0.0;
  for (const auto& [t, density] : c.elements) {
    const double pe = lethargy_integral(t->photoelectric.energies, lo, hi,
                                        [&](double e) { return at(t->photoelectric, e); }) /
                      du;
    const double pair =
        lethargy_integral(t->pair.energies, lo, hi, [&](double e) { return at(t->pair, e); }) / du;
    absorption += density * (pe + pair);
    if (pair > 0.0 && annihilation >= 0) iso[annihilation] += 2.0 * density * pair;
    for (const auto& shell : t->shells) {
      if (!settings.fluorescence || shell.line_energies.empty() || shell.cross_section.energies.front() >= hi)
        continue;
      const double s = lethargy_integral(shell.cross_section.energies, lo, hi,
                                         [&](double e) { return at(shell.cross_section, e); }) /
                       du;
      for (size_t l = 0; l < shell.line_energies.size(); ++l) {
        const int target = groups.group_of(shell.line_energies[l]);
        if (target >= 0) iso[target] += density * s * shell.line_yields[l];
      }
    }
  }
  SourceGroup out;
  out.total = scatter_total + absorption;
  for (int t = 0; t < G; ++t) {
    if (!blocks[t].empty()) {
      TransferBlock tb;
      tb.from = static_cast<std::uint32_t>(g);
      tb.kernel = std::move(blocks[t]);
      for (int m = 0; m < n; ++m)
        for (int k = 0; k < n; ++k) tb.kernel[m * n + k] *= q.weight[m] / q.weight[k];
      find_bands(tb, n);
      out.blocks.emplace_back(t, std::move(tb));
    }
    if (iso[t] > 0.0) out.isotropic.emplace_back(t, iso[t]);
  }
  return out;
}

//! Adds a source group's constants to a medium.
void add_source_group(GroupMedium& gm, int g, SourceGroup&& sg) {
  gm.total[g] = sg.total;
  for (auto& [t, block] : sg.blocks) gm.scatter[t].push_back(std::move(block));
  for (const auto& [t, sigma] : sg.isotropic)
    gm.isotropic[t].push_back({static_cast<std::uint32_t>(g), sigma});
}

std::shared_ptr<const PhotonMedium> build_medium(const Composition& c, const GroupStructure& groups,
                                                 const Quadrature& q, const ConstantSettings& settings) {
  const int G = groups.size();
  auto medium = std::make_shared<PhotonMedium>();
  GroupMedium& gm = medium->groups;
  gm.total.assign(G, 0.0);
  gm.scatter.assign(G, {});
  gm.isotropic.assign(G, {});
  for (int g = 0; g < G; ++g) add_source_group(gm, g, source_group(c, groups, q, settings, g));
  return medium;
}

//! The constants on a refinement `fine` of the structure `base` (every base bound is a fine
//! bound): a source group that is not split keeps its base constants, its blocks and productions
//! into a split group shared among the parts in proportion to their lethargy (the annihilation
//! photons go whole to the part holding 511 keV); a split group's parts are computed anew.
std::shared_ptr<const PhotonMedium> build_refined(const Composition& c,
                                                  const std::shared_ptr<const PhotonMedium>& whole,
                                                  const GroupStructure& base, const GroupStructure& fine,
                                                  const Quadrature& q, const ConstantSettings& settings) {
  const int B = base.size(), F = fine.size();
  const GroupMedium& bm = whole->groups;
  // first[b]: the first fine group of base group b; parts: how many.
  std::vector<int> first(B + 1);
  for (int b = 0, f = 0; b <= B; ++b) {
    while (f < F && fine.bounds[f] > base.bounds[b]) ++f;
    first[b] = f;
  }
  first[B] = F;
  auto parts = [&](int b) { return first[b + 1] - first[b]; };
  auto share = [&](int f, int b) {
    return std::log(fine.bounds[f] / fine.bounds[f + 1]) / std::log(base.bounds[b] / base.bounds[b + 1]);
  };
  const int annihilation_base = base.group_of(kElectronMass),
            annihilation_fine = fine.group_of(kElectronMass);
  auto medium = std::make_shared<PhotonMedium>();
  medium->base = whole;
  GroupMedium& gm = medium->groups;
  gm.total.assign(F, 0.0);
  gm.scatter.assign(F, {});
  gm.isotropic.assign(F, {});
  for (int b = 0; b < B; ++b) {
    if (parts(b) > 1) {
      for (int f = first[b]; f < first[b + 1]; ++f)
        add_source_group(gm, f, source_group(c, fine, q, settings, f));
      continue;
    }
    gm.total[first[b]] = bm.total[b];
  }
  // The base blocks and productions of the groups that are not split, by target: the blocks
  // shared, not copied.
  for (int t = 0; t < B; ++t) {
    for (const TransferBlock& block : bm.scatter[t]) {
      if (parts(static_cast<int>(block.from)) > 1) continue;
      for (int f = first[t]; f < first[t + 1]; ++f) {
        TransferBlock ref;
        ref.from = static_cast<std::uint32_t>(first[block.from]);
        ref.shared = &block;
        ref.scale = parts(t) > 1 ? share(f, t) : 1.0;
        gm.scatter[f].push_back(std::move(ref));
      }
    }
    for (const IsotropicYield& y : bm.isotropic[t]) {
      if (parts(static_cast<int>(y.from)) > 1) continue;
      const auto from = static_cast<std::uint32_t>(first[y.from]);
      if (t == annihilation_base && parts(t) > 1) {
        gm.isotropic[annihilation_fine].push_back({from, y.sigma});
        continue;
      }
      for (int f = first[t]; f < first[t + 1]; ++f)
        gm.isotropic[f].push_back({from, parts(t) > 1 ? y.sigma * share(f, t) : y.sigma});
    }
  }
  return medium;
}

//! A least-recently-used cache of media, thread-safe, bounded in entries and in bytes (a medium
//! counts its own kernels and those of the base it shares; the newest entry always stays).
class MediumCache {
 public:
  MediumCache(size_t capacity, size_t budget) : capacity_(capacity), budget_(budget) {}
  template <class Build>
  std::shared_ptr<const PhotonMedium> get(const CacheKey& key, Build&& build) {
    {
      std::lock_guard guard(lock_);
      if (auto it = cache_.find(key); it != cache_.end()) return touch(it);
    }
    auto medium = build();
    const size_t size = medium->bytes() + (medium->base ? medium->base->bytes() : 0);
    std::lock_guard guard(lock_);
    if (auto it = cache_.find(key); it != cache_.end()) return touch(it);
    while (!order_.empty() && (cache_.size() >= capacity_ || bytes_ + size > budget_)) {
      auto old = cache_.find(order_.front());
      bytes_ -= old->second.second;
      cache_.erase(old);
      order_.pop_front();
    }
    cache_.emplace(key, std::pair{medium, size});
    order_.push_back(key);
    bytes_ += size;
    return medium;
  }

 private:
  using Map = std::map<CacheKey, std::pair<std::shared_ptr<const PhotonMedium>, size_t>>;
  std::shared_ptr<const PhotonMedium> touch(Map::iterator it) {
    const auto same = [&](const CacheKey& k) { return !(k < it->first) && !(it->first < k); };
    order_.splice(order_.end(), order_, std::find_if(order_.begin(), order_.end(), same));
    return it->second.first;
  }
  size_t capacity_, budget_, bytes_ = 0;
  std::mutex lock_;
  Map cache_;
  std::list<CacheKey> order_;
};

}  // namespace

const ElementTables* element_tables(std::string_view symbol) {
  static const std::unordered_map<std::string_view, ElementTables> all = [] {
    std::unordered_map<std::string_view, ElementTables> out;
    for (size_t i = 0; i < table_count(TableSet::PhotonCoherentXs); ++i) {
      ElementTables t;
      t.coherent = table_at(TableSet::PhotonCoherentXs, i);
      t.symbol = t.coherent.name;
      auto get = [&](TableSet set) { return find_table(set, t.symbol); };
      auto inc = get(TableSet::PhotonIncoherentXs), pe = get(TableSet::PhotonPhotoelectricXs),
           pair = get(TableSet::PhotonPairXs), s = get(TableSet::IncoherentScatteringFunction),
           f = get(TableSet::CoherentFormFactor);
      if (!inc || !pe || !pair || !s || !f) continue;
      t.incoherent = *inc, t.photoelectric = *pe, t.pair = *pair, t.scattering_function = *s,
      t.form_factor = *f;
      out.emplace(t.symbol, std::move(t));
    }
    for (size_t i = 0; i < table_count(TableSet::SubshellPhotoelectricXs); ++i) {
      const EnergyTable xs = table_at(TableSet::SubshellPhotoelectricXs, i);
      const auto space = xs.name.find(' ');
      auto it = out.find(xs.name.substr(0, space));
      if (it == out.end()) continue;
      ElementTables::Shell shell{xs, {}, {}};
      if (auto lines = find_table(TableSet::FluorescenceLines, xs.name)) {
        shell.line_energies = lines->energies;
        shell.line_yields = lines->values;
      }
      it->second.shells.push_back(shell);
    }
    return out;
  }();
  auto it = all.find(symbol);
  return it == all.end() ? nullptr : &it->second;
}

Result<Composition> photon_composition(const Material& material) {
  if (!material.mass_fractions()) return std::unexpected(material.mass_fractions().error());
  Composition c;
  for (const NuclideRef& n : material.nuclides()) {
    const ElementTables* t = element_tables(n.element);
    if (!t) return fail(err::UnknownElement{n.element});
    if (!n.atomic_mass) return std::unexpected(n.atomic_mass.error());
    const double atoms = material.density() * n.mass_fraction * AVOGADRO / *n.atomic_mass * BARN_CM2;
    if (!c.elements.empty() && c.elements.back().first == t)
      c.elements.back().second += atoms;
    else
      c.elements.emplace_back(t, atoms);
  }
  return c;
}

PointCrossSections cross_sections(const Composition& c, double e) {
  PointCrossSections s;
  for (const auto& [t, density] : c.elements) {
    s.coherent += density * at(t->coherent, e);
    s.incoherent += density * at(t->incoherent, e);
    s.photoelectric += density * at(t->photoelectric, e);
    s.pair += density * at(t->pair, e);
  }
  return s;
}

size_t PhotonMedium::bytes() const {
  size_t n = 0;
  for (const auto& blocks : groups.scatter)
    for (const TransferBlock& b : blocks)
      n += sizeof(TransferBlock) + b.kernel.size() * sizeof(double) + b.band.size() * sizeof(std::uint16_t);
  return n;
}

std::shared_ptr<const PhotonMedium> photon_medium(const Composition& c, const GroupStructure& groups,
                                                  const Quadrature& q, const ConstantSettings& settings) {
  static MediumCache cache(32, size_t{512} << 20);
  CacheKey key{groups.bounds,         q.size(),  settings.energy_points, settings.angle_points,
               settings.fluorescence, c.elements};
  return cache.get(key, [&] { return build_medium(c, groups, q, settings); });
}

std::shared_ptr<const PhotonMedium> refined_medium(const Composition& c, const GroupStructure& base,
                                                   const GroupStructure& fine, const Quadrature& q,
                                                   const ConstantSettings& settings) {
  if (fine.bounds == base.bounds) return photon_medium(c, base, q, settings);
  static MediumCache cache(64, size_t{256} << 20);
  CacheKey key{fine.bounds,           q.size(),  settings.energy_points, settings.angle_points,
               settings.fluorescence, c.elements};
  return cache.get(key, [&] {
    const auto whole = photon_medium(c, base, q, settings);
    return build_refined(c, whole, base, fine, q, settings);
  });
}

BeamCollisions beam_collisions(const Composition& c, const GroupStructure& groups, const Quadrature& q,
                               double e, const ConstantSettings& settings) {
  const int G = groups.size(), n = q.size();
  BeamCollisions b;
  b.into.assign(static_cast<size_t>(G) * n, 0.0);
  const PointCrossSections s = cross_sections(c, e);
  b.total = s.total();
  std::vector<ScatterPoint> inc, coh;
  std::vector<double> inc_w, coh_w;
  // A photon of the beam has the direction cosine 1: its scattering cosine is its new cosine.
  scattering(c, groups, e, settings.angle_points, q.edge, inc, inc_w, coh, coh_w);
  for (size_t i = 0; i < inc.size(); ++i)
    if (inc[i].group >= 0) b.into[inc[i].group * n + std::clamp(inc[i].cell, 0, n - 1)] += inc_w[i];
  // Coherently scattered photons keep the beam's energy: a beam on a bound puts them in the
  // group below it, with the beam's own small-angle Compton photons.
  int g0 = groups.group_of(e);
  if (g0 >= 0 && g0 + 1 < groups.size() && e == groups.bounds[g0 + 1]) ++g0;
  if (g0 >= 0)
    for (size_t i = 0; i < coh.size(); ++i) {
      const int k =
          static_cast<int>(std::upper_bound(q.edge.begin(), q.edge.end(), coh[i].mu0) - q.edge.begin()) - 1;
      b.into[g0 * n + std::clamp(k, 0, n - 1)] += coh_w[i];
    }
  auto isotropic = [&](int g, double sigma) {
    if (g < 0) return;
    for (int k = 0; k < n; ++k) b.into[g * n + k] += 0.5 * q.weight[k] * sigma;
  };
  for (const auto& [t, density] : c.elements) {
    const double pair = at(t->pair, e);
    if (pair > 0.0) isotropic(groups.group_of(kElectronMass), 2.0 * density * pair);
    for (const auto& shell : t->shells) {
      const double xs = settings.fluorescence ? at(shell.cross_section, e) : 0.0;
      if (xs <= 0.0) continue;
      for (size_t l = 0; l < shell.line_energies.size(); ++l)
        isotropic(groups.group_of(shell.line_energies[l]), density * xs * shell.line_yields[l]);
    }
  }
  return b;
}

std::vector<double> group_response(const std::function<double(double)>& response,
                                   const GroupStructure& groups, std::span<const double> points) {
  std::vector<double> out(groups.size());
  for (int g = 0; g < groups.size(); ++g) {
    const double hi = groups.bounds[g], lo = groups.bounds[g + 1];
    std::vector<double> cuts;
    for (int j = 1; j < 8; ++j) cuts.push_back(lo * std::pow(hi / lo, j / 8.0));
    for (auto it = std::upper_bound(points.begin(), points.end(), lo); it != points.end() && *it < hi; ++it)
      cuts.push_back(*it);
    std::sort(cuts.begin(), cuts.end());
    out[g] = lethargy_integral(cuts, lo, hi, response) / std::log(hi / lo);
  }
  return out;
}

}  // namespace umbra::transport
