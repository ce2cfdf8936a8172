#include "shield.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>

#include "constants.hpp"
#include "data.hpp"
#include "exp_batch.hpp"
#include "gamma_data.hpp"
#include "interpolation.hpp"

namespace umbra {

namespace {

// Gauss-Legendre nodes and weights on [-1, 1] (Newton iteration on P_n), made once per order.
const std::vector<std::pair<double, double>>& gauss_legendre(int n) {
  static std::mutex lock;
  static std::map<int, std::vector<std::pair<double, double>>> rules;
  std::lock_guard guard(lock);
  auto it = rules.find(n);
  if (it != rules.end()) return it->second;
  std::vector<std::pair<double, double>> rule(n);
  for (int i = 0; i < n; ++i) {
    double x = std::cos(PI * (i + 0.75) / (n + 0.5));
    double dp = 1.0;
    for (int iter = 0; iter < 100; ++iter) {
      double p0 = 1.0, p1 = x;
      for (int k = 2; k <= n; ++k) {
        double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      if (n == 1) p0 = 1.0;
      dp = n * (x * p1 - p0) / (x * x - 1.0);
      double dx = p1 / dp;
      x -= dx;
      if (std::fabs(dx) < 1e-16) break;
    }
    rule[i] = {x, 2.0 / ((1.0 - x * x) * dp * dp)};
  }
  return rules.emplace(n, std::move(rule)).first->second;
}

// Appends the Gauss-Legendre nodes of [lo, hi] (in the variable itself) to out.
void panel(double lo, double hi, int n, std::vector<std::pair<double, double>>& out) {
  const auto& rule = gauss_legendre(n);
  double half = (hi - lo) * 0.5, mid = (hi + lo) * 0.5;
  for (const auto& [x, w] : rule) out.emplace_back(mid + half * x, half * w);
}

// Length of the segment [sE, sD] (signed positions along the chord, measured from the foot of
// the perpendicular from the centre, which lies at distance p) inside the ball of radius rho.
inline double in_ball(double rho, double p2, double sE, double sD) {
  double h2 = rho * rho - p2;
  if (h2 <= 0) return 0.0;
  double h = std::sqrt(h2);
  // fmin/fmax written out (the library calls cost more than the rest); same results, NaN included.
  double hi = sD < h ? sD : h, lo = sE > -h ? sE : -h;
  double len = hi - lo;
  return len > 0.0 ? len : 0.0;
}

}  // namespace

std::vector<std::pair<double, double>> radial_nodes(double a, double b, const KernelQuadrature& q) {
  std::vector<std::pair<double, double>> out;
  if (!(b > a)) return out;
  const double half = (b - a) * 0.5;
  // Panel edges at distances half·4^-k from each end, k = 0..levels.
  std::vector<double> cuts;
  for (int k = 0; k <= q.radial_levels; ++k) cuts.push_back(half * std::pow(0.25, k));
  // toward a
  for (int k = q.radial_levels; k >= 0; --k) {
    double lo = k == q.radial_levels ? 0.0 : cuts[k + 1];
    panel(a + lo, a + cuts[k], q.radial_points, out);
  }
  // toward b, on to panels of 50 µm: photons of a few tens of keV come from that close to the
  // outer edge of a dense shell
  // (fmin/fmax, unlike a cast, are defined for NaN and infinity)
  int levels = static_cast<int>(
      std::fmax(std::fmin(std::ceil(std::log(half / 5e-3) / std::log(4.0)), 60.0), q.radial_levels));
  for (int k = static_cast<int>(cuts.size()); k <= levels; ++k) cuts.push_back(half * std::pow(0.25, k));
  for (int k = 0; k <= levels; ++k) {
    double lo = k == levels ? 0.0 : cuts[k + 1];
    panel(b - cuts[k], b - lo, q.radial_points, out);
  }
  return out;
}

namespace {
// Σ weight·exp(−τ) over the nodes and, with `mean`, Σ weight·exp(−τ)·L per column. C > 0: C
// columns, known to the compiler (their sums stay in registers, not in memory that each node
// would load and store); C = 0: any number.
template <size_t C, bool Mean>
double node_sum(const ChordTable& t, std::span<const double> mu, double shift, std::span<double> mean) {
  const size_t cols = C ? C : t.regions;
  const size_t n = t.weight.size();
  double sum = 0.0;
  std::array<double, C ? C : 1> acc{};
  // Blocks of nodes: their optical depths, then their exponentials side by side, then the sums
  // in node order.
  constexpr size_t kBlock = 256;
  double tau[kBlock], att[kBlock];
  for (size_t i0 = 0; i0 < n; i0 += kBlock) {
    const size_t m = std::min(kBlock, n - i0);
    const double* L = t.length.data() + i0 * cols;
    for (size_t i = 0; i < m; ++i, L += cols) {
      double v = shift;
      for (size_t k = 0; k < cols; ++k) v += mu[k] * L[k];
      tau[i] = v;
    }
    exp_negated(std::span<const double>(tau, m), std::span<double>(att, m));
    L = t.length.data() + i0 * cols;
    for (size_t i = 0; i < m; ++i, L += cols) {
      const double f = t.weight[i0 + i] * att[i];
      sum += f;
      if constexpr (Mean) {
        if constexpr (C > 0) {
          for (size_t k = 0; k < C; ++k) acc[k] += f * L[k];
        } else {
          for (size_t k = 0; k < cols; ++k) mean[k] += f * L[k];
        }
      }
    }
  }
  if constexpr (Mean && C > 0)
    for (size_t k = 0; k < C; ++k) mean[k] = acc[k];
  return sum;
}

template <bool Mean>
double node_sum_any(const ChordTable& t, std::span<const double> mu, double shift, std::span<double> mean) {
  switch (t.regions) {
    case 1:
      return node_sum<1, Mean>(t, mu, shift, mean);
    case 2:
      return node_sum<2, Mean>(t, mu, shift, mean);
    case 3:
      return node_sum<3, Mean>(t, mu, shift, mean);
    case 4:
      return node_sum<4, Mean>(t, mu, shift, mean);
    default:
      return node_sum<0, Mean>(t, mu, shift, mean);
  }
}
}  // namespace

double ChordTable::fluence(std::span<const double> mu, double shift) const {
  return node_sum_any<false>(*this, mu, shift, {});
}

double ChordTable::fluence(std::span<const double> mu, double shift, std::span<double> mean_length) const {
  std::fill(mean_length.begin(), mean_length.end(), 0.0);
  double sum = node_sum_any<true>(*this, mu, shift, mean_length);
  if (sum > 0)
    for (double& m : mean_length) m /= sum;
  return sum;
}

ChordTable make_chord_table(std::span<const double> outer, size_t j, double R,
                            const std::function<double(double)>& emission, const KernelQuadrature& q,
                            std::span<const size_t> column, size_t columns) {
  // Regions crossed: every region up to the one containing R.
  size_t used = 0;
  while (used < outer.size() && (used == 0 || outer[used - 1] < R)) ++used;
  ChordTable table;
  table.regions = column.empty() ? used : columns;
  const double a = j == 0 ? 0.0 : outer[j - 1];
  const double b = std::fmin(outer[j], R);
  std::vector<std::pair<double, double>> xs;
  std::vector<double> breaks, minus_x, dist;
  // Region k's column (itself without `column`), and the balls inside the last region used.
  const size_t width = table.regions;
  const size_t inner = used ? used - 1 : 0;
  std::vector<size_t> col(used);
  for (size_t k = 0; k < used; ++k) col[k] = column.empty() ? k : column[k];
  for (const auto& [r, wr] : radial_nodes(a, b, q)) {
    double s = emission(r);
    if (!(s > 0)) continue;
    const double gap = (R - r) * (R + r);  // R² − r², kept accurate near the detector
    const double d0 = R - r, d1 = R + r;
    // Kinks of τ(d): chords tangent to an inner boundary rho < r, at d = √(r²−ρ²) + √(R²−ρ²).
    breaks.assign({std::log(d0)});
    for (size_t k = 0; k + 1 < used && outer[k] < r; ++k) {
      double rho = outer[k];
      double d = std::sqrt((r - rho) * (r + rho)) + std::sqrt((R - rho) * (R + rho));
      if (d > d0 && d < d1) breaks.push_back(std::log(d));
    }
    breaks.push_back(std::log(d1));
    std::sort(breaks.begin(), breaks.end());
    xs.clear();
    for (size_t i = 0; i + 1 < breaks.size(); ++i) {
      double lo = breaks[i], hi = breaks[i + 1];
      if (!(hi > lo)) continue;
      int pieces = static_cast<int>(std::fmin(std::fmax(std::ceil((hi - lo) / q.angular_width), 1.0), 64.0));
      for (int p = 0; p < pieces; ++p)
        panel(lo + (hi - lo) * p / pieces, lo + (hi - lo) * (p + 1) / pieces, q.angular_points, xs);
    }
    const double scale = wr * s * r / (2.0 * R);
    // The chord lengths d = e^x of all the angular nodes at once.
    minus_x.resize(xs.size());
    dist.resize(xs.size());
    for (size_t i = 0; i < xs.size(); ++i) minus_x[i] = -xs[i].first;
    exp_negated(minus_x, dist);
    for (size_t node = 0; node < xs.size(); ++node) {
      const double wx = xs[node].second;
      const double d = dist[node];
      const double sE = (gap - d * d) / (2.0 * d);  // emission point, along the chord
      const double sD = sE + d;                     // detector point
      const double h2 = (r - sE) * (r + sE);
      const double p2 = h2 > 0.0 ? h2 : 0.0;  // the chord's squared distance from the centre
      table.weight.push_back(scale * wx);
      const size_t base = table.length.size();
      table.length.resize(base + width, 0.0);
      double* L = table.length.data() + base;
      // Balls the chord passes outside of (outer[k]² <= p²) hold none of it: start beyond them.
      size_t k = static_cast<size_t>(std::partition_point(outer.begin(),
                                                          outer.begin() + static_cast<std::ptrdiff_t>(inner),
                                                          [&](double rho) { return rho * rho - p2 <= 0; }) -
                                     outer.begin());
      double inner_len = 0.0;
      for (; k < inner; ++k) {
        double len = in_ball(outer[k], p2, sE, sD);
        double piece = len - inner_len;
        L[col[k]] += piece > 0.0 ? piece : 0.0;
        inner_len = len;
      }
      if (used) {
        double piece = d - inner_len;  // the region containing the detector
        L[col[inner]] += piece > 0.0 ? piece : 0.0;
      }
    }
  }
  return table;
}

// ---------------------------------------------------------------------------------------------
// The coupled neutron -> photon state of one shield at one neutron energy and dose geometry.

namespace {

struct Term {
  size_t energy;  // index into the photon energies
  double c;       // photons per unit neutron fluence per cm³ × dose coefficient × PSV_TO_SV
  bool line;
};

// Regions: runs of adjacent layers with equal contents (the same material, or void), which
// attenuate and emit alike; the volume integral runs over regions.
bool same_contents(const types::Layer& x, const types::Layer& y) {
  if (!x.material || !y.material) return !x.material && !y.material;
  const Material& m = *x.material;
  const Material& n = *y.material;
  if (m.identity() == n.identity()) return true;
  if (m.density() != n.density() || !m.mass_fractions() || !n.mass_fractions()) return false;
  const auto& f = *m.mass_fractions();
  const auto& g = *n.mass_fractions();
  return f == g;
}

}  // namespace

struct ShieldEvaluator::Coupled {
  double energy;
  std::string geometry;
  std::vector<Result<double>> sigma_n;  // per layer
  Result<double> h_n = 0.0;
  std::vector<size_t> region_of;    // per layer
  std::vector<size_t> first_layer;  // per region
  // Per region: the first region of the same contents, which has the same photon μ at every
  // energy (the chord lengths of such regions are summed: they attenuate alike).
  std::vector<size_t> kind;
  size_t regions = 0;
  // Per region: the error that ends a calculation including it (mass fractions, atomic mass).
  std::vector<std::optional<CalcError>> region_error;
  std::vector<std::vector<Term>> terms;  // per region
  std::vector<double> production;        // per region: Σ c (the unattenuated dose weight)
  std::vector<double> photon_energy, log_photon_energy;
  std::vector<double> mu;             // [e * regions + k]; 0 where the lookup failed
  std::vector<size_t> first_failure;  // per energy: first region whose μ failed
  std::vector<std::optional<CalcError>> failure;
  std::vector<double> knot_log, knot_mu;              // knots: ln E and μ per region
  std::vector<size_t> knot_region;                    // knot used by truncations with more regions than this
  std::vector<std::pair<size_t, size_t>> knot_range;  // per region: knots [first, last)
};

ShieldEvaluator::ShieldEvaluator(Layers layers, const Source& source)
    : layers_(layers.begin(), layers.end()), source_(source) {
  if (const auto* m = std::get_if<Mono>(&source.energy))
    energies_.push_back(m->energy);
  else
    for (const auto& [e, w] : std::get<Spectrum>(source.energy).lines) energies_.push_back(e);
  sigma_.reserve(energies_.size() * layers_.size());
  for (double e : energies_)
    for (const auto& layer : layers_)
      sigma_.push_back(e <= 0 ? Result<double>(0.0) : layer_macro_xs(layer, source.particle, e));
}

ShieldEvaluator::~ShieldEvaluator() = default;
ShieldEvaluator::ShieldEvaluator(ShieldEvaluator&&) noexcept = default;

void ShieldEvaluator::set_quadrature(const KernelQuadrature& q) {
  quadrature_ = q;
  coupled_.reset();
}
void ShieldEvaluator::set_exact_kernel(bool exact) { exact_ = exact; }

ShieldEvaluator::Truncation ShieldEvaluator::whole() const {
  return {layers_.size(), layers_.empty() ? 0.0 : layers_.back().thickness};
}

ShieldEvaluator::Truncation ShieldEvaluator::truncate(double r) const {
  Truncation t;
  double inner = 0.0;
  for (const auto& layer : layers_) {
    double outer = inner + layer.thickness;
    if (outer <= r + RADIUS_TOLERANCE_CM) {
      t = {t.count + 1, layer.thickness};
      inner = outer;
      continue;
    }
    if (inner < r - RADIUS_TOLERANCE_CM) t = {t.count + 1, r - inner};
    break;
  }
  return t;
}

Result<double> ShieldEvaluator::truncated_tau(size_t line, const Truncation& t, double* distance) {
  const size_t n = layers_.size();
  double tau = 0.0, r = 0.0;
  for (size_t k = 0; k < t.count; ++k) {
    const auto& sigma = sigma_[line * n + k];
    if (!sigma) return std::unexpected(sigma.error());
    double th = k + 1 == t.count ? t.last_thickness : layers_[k].thickness;
    r += th;
    tau += *sigma * th;
  }
  *distance = r;
  return tau;
}

// The flux of one line, exactly as calculate_uncollided_flux forms it with B = 1.
Result<double> ShieldEvaluator::line_flux(size_t line, const Truncation& t) {
  if (energies_[line] <= 0) return fail(err::InvalidEnergy{energies_[line]});
  double r = 0.0;
  auto tau = truncated_tau(line, t, &r);
  if (!tau) return std::unexpected(std::move(tau.error()));
  double tr = std::exp(-*tau);
  double g = 1.0 / (r * (r * FOUR_PI));
  return (tr * g) * 1.0;
}

Result<double> ShieldEvaluator::flux(const Truncation& t) {
  if (std::holds_alternative<Mono>(source_.energy)) return line_flux(0, t);
  auto norm = normalise_spectrum(std::get<Spectrum>(source_.energy).lines);
  if (!norm) return std::unexpected(std::move(norm.error()));
  double total = 0.0;
  for (size_t i = 0; i < norm->size(); ++i) {
    auto f = line_flux(i, t);
    if (!f) return f;
    total += (*norm)[i].second * *f;
  }
  return total;
}

Result<double> ShieldEvaluator::dose(const Truncation& t, std::string_view geometry) {
  auto line_dose = [&](size_t i, double w, double* out) -> Result<double> {
    auto f = line_flux(i, t);
    if (!f) return f;
    auto h = get_dose_coefficient(source_.particle, geometry, energies_[i]);
    if (!h) return std::unexpected(std::move(h.error()));
    *out += w * ((*f * *h) * PSV_TO_SV);
    return (*f * *h) * PSV_TO_SV;
  };
  double total = 0.0;
  if (std::holds_alternative<Mono>(source_.energy)) return line_dose(0, 1.0, &total);
  auto norm = normalise_spectrum(std::get<Spectrum>(source_.energy).lines);
  if (!norm) return std::unexpected(std::move(norm.error()));
  for (size_t i = 0; i < norm->size(); ++i) {
    auto d = line_dose(i, (*norm)[i].second, &total);
    if (!d) return d;
  }
  return total;
}

namespace {

// Photon macroscopic cross sections of one layer at ascending energies: each element's table is
// walked once; a failing lookup takes layer_macro_xs's own result, error included.
std::vector<Result<double>> photon_mu(const types::Layer& layer, const std::vector<double>& energies,
                                      const std::vector<double>& logs) {
  std::vector<Result<double>> out;
  out.reserve(energies.size());
  if (!layer.material) {
    out.assign(energies.size(), 0.0);
    return out;
  }
  const Material& m = *layer.material;
  const auto& nuclides = m.nuclides();
  std::vector<size_t> hints(nuclides.size(), 0);
  for (size_t i = 0; i < energies.size(); ++i) {
    double e = energies[i];
    double sum = 0.0;
    bool ok = m.mass_fractions().has_value();
    const NuclideRef* previous = nullptr;
    double sigma = 0.0;
    for (size_t k = 0; ok && k < nuclides.size(); ++k) {
      const NuclideRef& n = nuclides[k];
      if (!previous || previous->element != n.element) {
        if (!n.photon) {
          ok = false;
          break;
        }
        auto v = interpolate_on_grid(n.photon->energies, n.photon->values, n.photon->log_energies,
                                     n.photon->log_values, e, logs[i], hints[k]);
        if (!v) {
          ok = false;
          break;
        }
        sigma = *v;
        previous = &n;
      }
      if (!n.atomic_mass) {
        ok = false;
        break;
      }
      sum += mass_attenuation_share(sigma, n.mass_fraction, *n.atomic_mass);
    }
    out.push_back(ok ? Result<double>(m.density() * sum) : layer_macro_xs(layer, Particle::Photon, e));
  }
  return out;
}

}  // namespace

// Builds the coupled state: regions, emissions, photon energies and their cross sections.
static std::unique_ptr<ShieldEvaluator::Coupled> build_coupled(const std::vector<types::Layer>& layers,
                                                               double energy, std::string_view geometry,
                                                               const KernelQuadrature& q) {
  auto c = std::make_unique<ShieldEvaluator::Coupled>();
  c->energy = energy;
  c->geometry = std::string(geometry);
  const size_t n = layers.size();
  for (const auto& layer : layers) c->sigma_n.push_back(layer_macro_xs(layer, Particle::Neutron, energy));
  c->h_n = get_dose_coefficient(Particle::Neutron, geometry, energy);
  for (size_t k = 0; k < n; ++k) {
    if (k == 0 || !same_contents(layers[k - 1], layers[k])) c->first_layer.push_back(k);
    c->region_of.push_back(c->first_layer.size() - 1);
  }
  const size_t R = c->regions = c->first_layer.size();
  std::vector<size_t> kinds;  // the first region of each kind
  for (size_t j = 0; j < R; ++j) {
    size_t found = j;
    for (size_t first : kinds)
      if (same_contents(layers[c->first_layer[first]], layers[c->first_layer[j]])) {
        found = first;
        break;
      }
    if (found == j) kinds.push_back(j);
    c->kind.push_back(found);
  }
  c->region_error.resize(R);
  c->terms.resize(R);
  c->production.assign(R, 0.0);

  // Emission per region, photon energies gathered.
  struct Raw {
    double e, q;
    bool line;
  };
  std::vector<std::vector<Raw>> raw(R);
  std::unordered_map<std::string_view,
                     std::pair<std::vector<std::pair<double, double>>, std::vector<GammaContinuum>>>
      emissions;
  std::vector<double> energies;
  for (size_t j = 0; j < R; ++j) {
    const auto& layer = layers[c->first_layer[j]];
    if (!layer.material) continue;
    const Material& m = *layer.material;
    if (!m.mass_fractions()) {
      c->region_error[j] = m.mass_fractions().error();
      continue;
    }
    for (const NuclideRef& nuc : m.nuclides()) {
      if (!nuc.atomic_mass) {
        c->region_error[j] = nuc.atomic_mass.error();
        break;
      }
      double atoms = (m.density() * nuc.mass_fraction) * AVOGADRO / *nuc.atomic_mass;
      auto [it, fresh] = emissions.try_emplace(nuc.nuclide);
      if (fresh) {
        it->second.first = get_gamma_lines(nuc.nuclide, energy);
        it->second.second = get_gamma_continuum(nuc.nuclide, energy);
      }
      for (const auto& [e, sigma] : it->second.first) raw[j].push_back({e, atoms * sigma * BARN_CM2, true});
      for (const GammaContinuum& g : it->second.second) {
        if (g.photon_energies.size() < 2) continue;
        double qc = atoms * g.production_xs * BARN_CM2;
        for (size_t i = 0; i + 1 < g.photon_energies.size(); ++i) {
          double e0 = g.photon_energies[i], e1 = g.photon_energies[i + 1];
          double ec = (e0 + e1) * 0.5;
          if (!(e1 - e0 > 0) || !(ec > 0)) continue;
          raw[j].push_back({ec, qc * ((e1 - e0) * ((g.density[i] + g.density[i + 1]) * 0.5)), false});
        }
      }
    }
    for (const Raw& t : raw[j]) energies.push_back(t.e);
  }
  std::sort(energies.begin(), energies.end());
  energies.erase(std::unique(energies.begin(), energies.end()), energies.end());
  c->photon_energy = energies;
  for (double e : energies) c->log_photon_energy.push_back(std::log(e));
  const size_t E = energies.size();

  // Photon cross sections of every region at every photon energy; dose coefficients.
  c->mu.assign(E * R, 0.0);
  c->first_failure.assign(E, R);
  c->failure.resize(E);
  for (size_t j = 0; j < R; ++j) {
    auto mu = photon_mu(layers[c->first_layer[j]], energies, c->log_photon_energy);
    for (size_t e = 0; e < E; ++e) {
      if (mu[e]) {
        c->mu[e * R + j] = *mu[e];
      } else if (c->first_failure[e] == R) {
        c->first_failure[e] = j;
        c->failure[e] = mu[e].error();
      }
    }
  }
  std::vector<std::optional<double>> h(E);
  double lo = HUGE_VAL, hi = 0.0;
  for (size_t e = 0; e < E; ++e) {
    auto v = get_dose_coefficient(Particle::Photon, geometry, energies[e]);
    if (v) {
      h[e] = *v;
      lo = std::fmin(lo, energies[e]);
      hi = std::fmax(hi, energies[e]);
    }
  }
  for (size_t j = 0; j < R; ++j) {
    for (const Raw& t : raw[j]) {
      size_t e = std::lower_bound(energies.begin(), energies.end(), t.e) - energies.begin();
      double cval = h[e] ? t.q * *h[e] * PSV_TO_SV : 0.0;
      if (!t.line && !h[e]) continue;  // a bin without a coefficient has nothing to check
      c->terms[j].push_back({e, cval, t.line});
      c->production[j] += cval;
    }
  }

  // Knot energies of the kernel interpolation: a fixed grid evenly spaced in ln E, and both
  // sides of every absorption edge of the shield's elements (an edge is used by truncations that
  // contain its element). Knots depend on nothing but the regions a truncation contains, so a
  // truncation and a direct calculation on the truncated stack agree to the bit.
  if (hi >= lo) {
    const double per = q.knots_per_decade;
    int i0 = static_cast<int>(std::floor(std::log10(lo) * per));
    int i1 = std::max(i0 + 1, static_cast<int>(std::ceil(std::log10(hi) * per)));
    std::vector<std::pair<double, size_t>> knots;  // energy, first region that uses it
    for (int i = i0; i <= i1; ++i) knots.emplace_back(std::pow(10.0, i / per), 0);
    for (size_t j = 0; j < R; ++j) {
      const auto& layer = layers[c->first_layer[j]];
      if (!layer.material) continue;
      for (const NuclideRef& nuc : layer.material->nuclides()) {
        if (!nuc.photon) continue;
        const auto& x = nuc.photon->energies;
        for (size_t i = 0; i + 1 < x.size(); ++i)
          if (x[i] == x[i + 1] && x[i] > lo && x[i] < hi) {
            knots.emplace_back(std::nextafter(x[i], 0.0), j);
            knots.emplace_back(x[i], j);
          }
      }
    }
    std::sort(knots.begin(), knots.end());
    std::vector<double> energies_k;
    for (size_t i = 0; i < knots.size(); ++i) {
      if (i > 0 && knots[i].first == knots[i - 1].first) continue;  // the earliest region is kept
      energies_k.push_back(knots[i].first);
      c->knot_log.push_back(std::log(knots[i].first));
      c->knot_region.push_back(knots[i].second);
    }
    c->knot_mu.assign(energies_k.size() * R, 0.0);
    for (size_t j = 0; j < R; ++j) {
      auto mu = photon_mu(layers[c->first_layer[j]], energies_k, c->knot_log);
      for (size_t i = 0; i < energies_k.size(); ++i) c->knot_mu[i * R + j] = mu[i].value_or(0.0);
    }
    // The fixed knots that bracket each region's photon energies.
    c->knot_range.assign(R, {0, 0});
    for (size_t j = 0; j < R; ++j) {
      double elo = HUGE_VAL, ehi = 0.0;
      for (const Term& t : c->terms[j])
        if (t.c != 0) {
          elo = std::fmin(elo, energies[t.energy]);
          ehi = std::fmax(ehi, energies[t.energy]);
        }
      if (!(ehi >= elo)) continue;
      int k0 = static_cast<int>(std::floor(std::log10(elo) * per));
      int k1 = std::max(k0 + 1, static_cast<int>(std::ceil(std::log10(ehi) * per)));
      double e0 = std::pow(10.0, k0 / per), e1 = std::pow(10.0, k1 / per);
      size_t m0 = std::lower_bound(energies_k.begin(), energies_k.end(), e0) - energies_k.begin();
      size_t m1 = std::lower_bound(energies_k.begin(), energies_k.end(), e1) - energies_k.begin();
      c->knot_range[j] = {m0, m1 + 1};
    }
  }
  return c;
}

namespace {

// Photon dose of the coupled state for the regions inside a truncation.
struct Geometry {
  std::vector<double> outer;  // outer radius per region used, the last one cut at R
  size_t used = 0;
  double R = 0.0;
};

}  // namespace

Result<ShieldEvaluator::NeutronDepths> ShieldEvaluator::coupled_depths(const Truncation& t,
                                                                       std::string_view geometry,
                                                                       double energy) {
  if (!coupled_ || coupled_->geometry != geometry || coupled_->energy != energy)
    coupled_ = build_coupled(layers_, energy, geometry, quadrature_);
  const Coupled& c = *coupled_;
  double r_total = 0.0, tau = 0.0;
  NeutronDepths d{std::vector<double>(t.count + 1, 0.0), std::vector<double>(t.count + 1, 0.0)};
  for (size_t k = 0; k < t.count; ++k) {
    if (!c.sigma_n[k]) return std::unexpected(c.sigma_n[k].error());
    double th = k + 1 == t.count ? t.last_thickness : layers_[k].thickness;
    r_total += th;
    tau += *c.sigma_n[k] * th;
    d.tau_b[k + 1] = tau;
    d.r_b[k + 1] = r_total;
  }
  return d;
}

Result<SecondaryGammaResult> ShieldEvaluator::secondary(const Truncation& t, std::string_view geometry,
                                                        const BuildupModel& neutron_buildup) {
  const double energy = max_energy(source_);
  if (!(energy > 0)) return fail(err::InvalidEnergy{energy});
  // The neutron flux takes the model at every depth with no photon energy: a model that needs one
  // (the standard photon build-up) is refused as it is for any neutron calculation.
  if (auto b = shield_buildup(neutron_buildup, Particle::Neutron, energy, {}, {}, 0.0); !b)
    return std::unexpected(std::move(b.error()));
  auto depths = coupled_depths(t, geometry, energy);
  if (!depths) return std::unexpected(std::move(depths.error()));
  const Coupled& c = *coupled_;
  const auto& [r_b, tau_b] = *depths;

  // Neutron dose: calculate_uncollided_flux on the truncated stack, then the coefficient.
  const double r_total = r_b.back(), tau = tau_b.back();
  double flux = (std::exp(-tau) * (1.0 / (r_total * (r_total * FOUR_PI)))) * neutron_buildup.evaluate(tau);
  if (!c.h_n) return std::unexpected(c.h_n.error());
  double neutron_dose = (flux * *c.h_n) * PSV_TO_SV;

  double d = 0.0;
  if (t.count > 0) {
    auto photon = photon_dose(t, r_b, tau_b, neutron_buildup, false);
    if (!photon) return std::unexpected(std::move(photon.error()));
    d = photon->first;
  }
  return SecondaryGammaResult{neutron_dose, d, neutron_dose + d, r_total, 1.0};
}

Result<double> ShieldEvaluator::secondary_transmission(const Truncation& t, std::string_view geometry) {
  const double energy = max_energy(source_);
  if (!(energy > 0)) return fail(err::InvalidEnergy{energy});
  auto depths = coupled_depths(t, geometry, energy);
  if (!depths) return std::unexpected(std::move(depths.error()));
  const Coupled& c = *coupled_;
  const auto& [r_b, tau_b] = *depths;
  if (!c.h_n) return std::unexpected(c.h_n.error());
  if (t.count == 0) return 1.0;
  const BuildupModel none{buildup::None{}};
  auto photon = photon_dose(t, r_b, tau_b, none, true);
  if (!photon) return std::unexpected(std::move(photon.error()));
  if (!(photon->second > 0)) return 1.0;
  return photon->first / photon->second;
}

Result<std::pair<double, double>> ShieldEvaluator::photon_dose(const Truncation& t,
                                                               const std::vector<double>& r_b,
                                                               const std::vector<double>& tau_b,
                                                               const BuildupModel& model, bool bare_too) {
  const Coupled& c = *coupled_;
  const size_t R = c.regions;
  const double radius = r_b[t.count];
  // Regions of the truncation and their outer radii.
  const size_t used = c.region_of[t.count - 1] + 1;
  std::vector<double> outer(used);
  for (size_t k = 0; k < t.count; ++k) outer[c.region_of[k]] = r_b[k + 1];
  std::vector<double> thick(used);
  for (size_t k = 0; k < used; ++k) thick[k] = outer[k] - (k == 0 ? 0.0 : outer[k - 1]);

  // Columns of the chord tables: one per kind of region in the truncation, in order of first
  // appearance; `rep` the first region of each column, `count` its regions.
  std::vector<size_t> column(used), rep, count;
  for (size_t k = 0; k < used; ++k) {
    const size_t first = c.kind[k];
    if (first == k) {
      column[k] = rep.size();
      rep.push_back(k);
      count.push_back(0);
    } else {
      column[k] = column[first];
    }
    ++count[column[k]];
  }
  const size_t cols = rep.size();

  double dose = 0.0, bare = 0.0;
  std::vector<double> mu(cols), knots, ln_res, grads, mean(cols);
  std::vector<const double*> knot_rows;
  for (size_t j = 0; j < used; ++j) {
    if (stop_requested(stop_)) break;
    if (c.region_error[j]) return std::unexpected(*c.region_error[j]);
    // A line whose photon cross section fails in a region it can cross ends the calculation.
    for (const Term& term : c.terms[j])
      if (term.line && c.first_failure[term.energy] < used) return std::unexpected(*c.failure[term.energy]);
    if (c.terms[j].empty() || !(c.production[j] > 0)) continue;
    const size_t k0 = c.first_layer[j];
    const double a = k0 == 0 ? 0.0 : r_b[k0];
    const double sigma = *c.sigma_n[k0];
    const double tau_a = tau_b[k0];
    // Neutron flux at r: point kernel from the centre with build-up at the depth of r.
    auto emission = [&](double r) {
      double tn = sigma * (r - a) + tau_a;
      return std::exp(-tn) * model.evaluate(tn) / (r * (r * FOUR_PI));
    };
    // With no attenuation anywhere the angular integral is ln((R + r)/(R − r)).
    if (bare_too) {
      for (const auto& [r, w] : radial_nodes(a, outer[j], quadrature_))
        bare += w * (1.0 / (r * (r * FOUR_PI))) * r / (2.0 * radius) * std::log((radius + r) / (radius - r)) *
                c.production[j];
    }
    ChordTable table = make_chord_table(outer, j, radius, emission, quadrature_, column, cols);
    auto mu_at = [&](const double* row) {
      for (size_t g = 0; g < cols; ++g) mu[g] = row[rep[g]];
    };
    if (exact_) {
      for (const Term& term : c.terms[j]) {
        if (term.c == 0) continue;
        mu_at(&c.mu[term.energy * R]);
        dose += term.c * table.fluence(mu);
      }
      continue;
    }
    // The kernel at the knot energies and its gradient with respect to the columns' μ (minus
    // the mean chord lengths); between two knots ln Φ is a cubic Hermite polynomial along the
    // straight path in μ from one knot to the other, plus the gradient times the offset of the
    // actual μ from that path. ln Φ is smooth in μ, which is what makes this accurate; μ itself
    // is used exactly at every photon energy. The path is measured in the regions' μ (a column
    // counts once per region).
    knots.clear();
    ln_res.clear();
    grads.clear();
    knot_rows.clear();
    for (size_t m = c.knot_range[j].first; m < c.knot_range[j].second; ++m) {
      if (c.knot_region[m] >= used) continue;
      const double* row = &c.knot_mu[m * R];
      double ref = 0.0;
      for (size_t k = j + 1; k < used; ++k) ref += row[k] * thick[k];
      mu_at(row);
      double res = table.fluence(mu, -ref, mean);
      knots.push_back(c.knot_log[m]);
      ln_res.push_back(res > 0 ? std::log(res) - ref : -HUGE_VAL);
      for (size_t g = 0; g < cols; ++g) grads.push_back(-mean[g]);
      knot_rows.push_back(row);
    }
    if (knots.size() < 2) continue;
    for (const Term& term : c.terms[j]) {
      if (term.c == 0) continue;
      const double* row = &c.mu[term.energy * R];
      const double x = c.log_photon_energy[term.energy];
      size_t m = std::upper_bound(knots.begin(), knots.end(), x) - knots.begin();
      m = std::min(m == 0 ? 0 : m - 1, knots.size() - 2);
      double y0 = ln_res[m], y1 = ln_res[m + 1];
      if (!std::isfinite(y0) || !std::isfinite(y1)) continue;
      const double* m0 = knot_rows[m];
      const double* m1 = knot_rows[m + 1];
      const double* g0 = &grads[m * cols];
      const double* g1 = &grads[(m + 1) * cols];
      // Position along the path: the projection of μ − μ₀ on μ₁ − μ₀, or the position in ln E
      // where the two knots have (nearly) the same μ.
      double dd = 0.0, dm = 0.0, scale = 0.0;
      for (size_t g = 0; g < cols; ++g) {
        const size_t k = rep[g];
        const double n = static_cast<double>(count[g]);
        double delta = m1[k] - m0[k];
        dd += n * (delta * delta);
        dm += n * ((row[k] - m0[k]) * delta);
        scale += n * (m0[k] * m0[k]);
      }
      double w = dd > 1e-6 * scale && dd > 0 ? dm / dd : (x - knots[m]) / (knots[m + 1] - knots[m]);
      w = std::clamp(w, 0.0, 1.0);
      double d0 = 0.0, d1 = 0.0, off = 0.0;
      for (size_t g = 0; g < cols; ++g) {
        const size_t k = rep[g];
        double delta = m1[k] - m0[k];
        d0 += g0[g] * delta;
        d1 += g1[g] * delta;
        off += ((1.0 - w) * g0[g] + w * g1[g]) * (row[k] - (m0[k] + w * delta));
      }
      double w2 = w * w, w3 = w2 * w;
      double g =
          (2 * w3 - 3 * w2 + 1) * y0 + (w3 - 2 * w2 + w) * d0 + (-2 * w3 + 3 * w2) * y1 + (w3 - w2) * d1;
      dose += term.c * std::exp(g + off);
    }
  }
  return std::pair<double, double>{dose, bare};
}

}  // namespace umbra
