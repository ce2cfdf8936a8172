#include "slab_shield.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../constants.hpp"
#include "../data.hpp"
#include "../format.hpp"
#include "../transport/slab_buildup.hpp"
#include "quadrature.hpp"

namespace umbra {

namespace {

using geometry::Vec3;

Result<SlabResult> invalid(std::string detail) { return fail(err::InvalidGeometry{std::move(detail)}); }

// The integrated components.
enum Component : size_t {
  kPrimary,           // the dose with build-up (the flux without a dose geometry): steers the quadrature
  kFlux,              // with build-up
  kDose,              // with build-up
  kUncollidedFlux,    //
  kUncollidedDose,    //
  kExtrapolatedPart,  // of kPrimary, from lines whose G-P depth went beyond 40 mfp
  kOutsidePart,       // of kPrimary, from lines outside the G-P energies
  kComponents
};
using Values = std::array<double, kComponents>;

// One energy line: its normalised weight, dose coefficient (Sv cm², 1 without a dose) and the Σ of
// every ray layer.
struct Line {
  double energy, weight, h;
  std::vector<double> sigma;
  //! A G-P model's coefficients at this energy: one set, or one per ray layer (none for a void).
  std::vector<std::optional<gp::Coefficients>> gp;
  bool gp_outside = false;  //!< the energy lies outside a G-P medium's data (nearest end's factor)
};

// The problem as every kernel sees it.
struct Setup {
  const geometry::Shape& shape;
  Vec3 d;                                     // the dose point
  std::vector<std::array<double, 2>> slab_z;  // the slabs' z intervals, in the order rays cross them
  bool source_layer;                          // the first ray layer is the source's material
  std::vector<Line> lines;
  const BuildupModel& model;
  bool dose;
  double strength;
  const transport::SlabBuildup* transport = nullptr;  //!< a transport build-up's factors by slant
  std::vector<char> material;                         //!< per ray layer: it has a material
};

// The path lengths of the segment p → d through the slabs, into `length` from `first` on.
void slab_lengths(const Setup& s, const Vec3& p, double r, std::vector<double>& length, size_t first) {
  const Vec3& d = s.d;
  const double z0 = std::fmin(p[2], d[2]), z1 = std::fmax(p[2], d[2]), dz = z1 - z0;
  size_t j = first;
  for (const auto& [a, b] : s.slab_z) {
    double l = 0.0;
    if (dz == 0.0) {
      if (p[2] > a && p[2] < b) l = r;
    } else {
      const double lo = std::fmax(z0, a), hi = std::fmin(z1, b);
      if (hi > lo) l = r * ((hi - lo) / dz);
    }
    length[j++] = l;
  }
}

// The point kernel of rays: the lines' contributions of one ray, from its path length in every ray
// layer, weighted by `g` (the spreading and the quadrature's Jacobian).
class Rays {
 public:
  explicit Rays(const Setup& s)
      : s_(s),
        g_model_(std::get_if<buildup::GeometricProgression>(&s.model.model)),
        no_buildup_(std::holds_alternative<buildup::None>(s.model.model)),
        length_(s.slab_z.size() + (s.source_layer ? 2 : 1)),
        tau_(length_.size()) {}

  double extrapolated_mfp() const { return extrapolated_mfp_; }

 protected:
  void add(double g, Values& out) {
    if (s_.transport) {
      add_transport(g, out);
      return;
    }
    for (const Line& line : s_.lines) {
      double tau = 0.0;
      for (size_t k = 0; k < length_.size(); ++k) {
        tau_[k] = line.sigma[k] * length_[k];
        tau += tau_[k];
      }
      const double t = std::exp(-tau);
      double b = 1.0;
      bool extrapolated = false;
      if (g_model_) {
        // gp::shield_buildup's operations, with the coefficients of the line's energy held.
        if (!g_model_->per_layer) {
          b = gp::buildup_factor(*line.gp.front(), tau);
        } else {
          double depth = 0.0;
          for (size_t k = 0; k < tau_.size(); ++k) {
            const double next = depth + tau_[k];
            if (line.gp[k] && tau_[k] != 0.0)
              b += gp::buildup_factor(*line.gp[k], next) - gp::buildup_factor(*line.gp[k], depth);
            depth = next;
          }
        }
        extrapolated = tau > gp::MAX_MFP;
        if (extrapolated) extrapolated_mfp_ = std::fmax(extrapolated_mfp_, tau);
      } else if (!no_buildup_) {
        b = s_.model.evaluate(tau, line.energy);
      }
      const double uncollided = t * g;
      // Far beyond 40 mfp a G-P factor can overflow where exp(-tau) is already 0.
      put(line, t == 0.0 ? 0.0 : uncollided * b, uncollided, extrapolated, out);
    }
  }

  // A transport build-up: the factors of the ray's slant through the material slabs, the same for
  // every line (they are the whole source's).
  void add_transport(double g, Values& out) {
    double crossed = 0.0;
    const size_t first = s_.source_layer ? 1 : 0;
    for (size_t k = first; k < length_.size(); ++k)
      if (s_.material[k]) crossed += length_[k];
    const double thickness = s_.transport->thickness();
    const auto [b_flux, b_dose] =
        s_.transport->at(thickness > 0.0 ? crossed / thickness : 1.0, first ? length_[0] : 0.0);
    for (const Line& line : s_.lines) {
      double tau = 0.0;
      for (size_t k = 0; k < length_.size(); ++k) tau += line.sigma[k] * length_[k];
      const double uncollided = std::exp(-tau) * g;
      put(line, uncollided * b_flux, uncollided, false, out, uncollided * b_dose);
    }
  }

  // One line's flux with and without build-up into the components (dose_flux: the flux the dose
  // is made of, when its build-up differs).
  void put(const Line& line, double flux, double uncollided, bool extrapolated, Values& out,
           std::optional<double> dose_flux = std::nullopt) const {
    const double w = line.weight;
    out[kFlux] += w * flux;
    out[kUncollidedFlux] += w * uncollided;
    double primary = w * flux;
    if (s_.dose) {
      flux = dose_flux.value_or(flux);
      out[kDose] += w * (flux * line.h);
      out[kUncollidedDose] += w * (uncollided * line.h);
      primary = w * (flux * line.h);
    }
    out[kPrimary] += primary;
    if (extrapolated) out[kExtrapolatedPart] += primary;
    if (line.gp_outside) out[kOutsidePart] += primary;
  }

  const Setup& s_;
  const buildup::GeometricProgression* g_model_;
  bool no_buildup_;
  std::vector<double> length_, tau_;
  double extrapolated_mfp_ = 0.0;
};

// The kernel at a point of the source, integrated over the source's own coordinates.
class SourceKernel : public Rays {
 public:
  SourceKernel(const Setup& s, const geometry::SourceMap& map) : Rays(s), map_(map) {}
  size_t piece = 0;  //!< the piece of the source being integrated

  void operator()(const double* u, Values& out) {
    out.fill(0.0);
    const auto sp = map_.point(piece, u);
    const Vec3& p = sp.position;
    const Vec3 dx{s_.d[0] - p[0], s_.d[1] - p[1], s_.d[2] - p[2]};
    const double r = std::hypot(dx[0], dx[1], dx[2]);
    if (!(r > 0)) return;  // a point of the surface the dose point lies on: measure zero
    size_t first = 0;
    double crossed = 0.0;
    if (s_.source_layer) {
      // The rest of the volume the ray crosses on its way out (the dose point lies outside).
      const auto ch = geometry::chord(s_.shape, p, {dx[0] / r, dx[1] / r, dx[2] / r});
      length_[0] = ch ? std::fmin(ch->t_out, r) : 0.0;
      crossed = length_[0];
      first = 1;
    }
    slab_lengths(s_, p, r, length_, first);
    for (size_t k = first; k + 1 < length_.size(); ++k) crossed += length_[k];
    length_.back() = std::fmax(0.0, r - crossed);
    add((s_.strength * sp.jacobian) / (r * (r * FOUR_PI)), out);
  }

 private:
  const geometry::SourceMap& map_;
};

// A sphere holding the source: its centre and radius.
std::pair<Vec3, double> bounding_sphere(const geometry::Shape& shape) {
  using geometry::ShapeKind;
  const Vec3 &a = shape.a, &b = shape.b;
  Vec3 c = a;
  double rho = 0.0;
  switch (shape.kind) {
    case ShapeKind::Point:
      break;
    case ShapeKind::Line:
    case ShapeKind::Rectangle:
    case ShapeKind::Box:
      c = {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
      rho = std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]) / 2;
      break;
    case ShapeKind::Disc:
    case ShapeKind::Sphere:
      rho = shape.radius;
      break;
    case ShapeKind::Cylinder:
      c[shape.axis] += shape.height / 2;
      rho = std::hypot(shape.radius, shape.height / 2);
      break;
  }
  return {c, rho};
}

// Bounds of the slant factor r/|Δz| of the rays from the source to the dose point (from a sphere
// holding the source; a point source's exact). Beyond the bounds a transport build-up is held at
// its end values, so they need only be close.
std::array<double, 2> slant_range(const geometry::Shape& shape, const Vec3& d) {
  const auto [c, rho] = bounding_sphere(shape);
  const auto [z0, z1] = geometry::z_range(shape);
  const double dz_near = d[2] > z1 ? d[2] - z1 : d[2] < z0 ? z0 - d[2] : 0.0;
  const double dz_far = std::fmax(std::fabs(d[2] - z0), std::fabs(d[2] - z1));
  const double lateral = std::hypot(c[0] - d[0], c[1] - d[1]);
  const double near = std::fmax(0.0, lateral - rho), far = lateral + rho;
  const double s_min = dz_far > 0.0 ? std::hypot(1.0, near / dz_far) : 1.0;
  const double s_max = dz_near > 0.0 ? std::hypot(1.0, far / dz_near) : INFINITY;
  return {s_min, s_max};
}

}  // namespace

SlabGeometry with_slab_thickness(const SlabGeometry& geometry, std::span<const types::Layer> slabs,
                                 size_t index, double thickness) {
  SlabGeometry g = geometry;
  double back = 0.0;
  for (size_t i = 0; i <= index; ++i) back += slabs[i].thickness;
  const double dz = thickness - slabs[index].thickness;
  if (g.dose_point[2] >= back) g.dose_point[2] += dz;
  if (geometry::z_range(g.shape)[0] >= back) g.shape = geometry::shifted(std::move(g.shape), dz);
  return g;
}

double SlabResult::relative_error() const {
  const double v = dose ? *dose : flux;
  return v != 0.0 ? error / std::fabs(v) : 0.0;
}

Result<SlabResult> calculate_slab(std::span<const types::Layer> slabs, const SlabGeometry& geo,
                                  const Source& source, std::optional<std::string_view> response,
                                  const BuildupModel& model, double strength, const StopCheck& stop) {
  if (!(strength > 0) || std::isinf(strength)) return fail(err::InvalidSourceStrength{strength});
  if (!(geo.tolerance >= kMinTolerance && geo.tolerance <= kMaxTolerance))
    return invalid("invalid tolerance: " + display(geo.tolerance) + " (must be between " +
                   display(kMinTolerance) + " and " + display(kMaxTolerance) + ")");
  if (geo.max_evaluations < 1) return invalid("max_evaluations must be at least 1");
  const Vec3& d = geo.dose_point;
  if (!std::isfinite(d[0]) || !std::isfinite(d[1]) || !std::isfinite(d[2]))
    return invalid("the dose point's coordinates must be finite");
  const geometry::Shape& shape = geo.shape;
  if (auto problem = geometry::dose_point_problem(shape, d)) return invalid(*problem);

  // The slabs' z intervals; the source must stay out of those with a material.
  const auto [s0, s1] = geometry::z_range(shape);
  std::vector<std::array<double, 2>> slab_z;
  double z = 0.0;
  for (size_t i = 0; i < slabs.size(); ++i) {
    const double a = z;
    z += slabs[i].thickness;
    slab_z.push_back({a, z});
    if (slabs[i].material && z > a && s1 > a && s0 < z)
      return invalid("the " + std::string(geometry::kind_name(shape.kind)) + " source reaches into slab " +
                     std::to_string(i) + " (z from " + display(a) + " to " + display(z) +
                     " cm): a source must lie outside the slabs that have a material");
  }
  // Every ray crosses the slabs in the same order: away from the source, towards the dose point.
  std::vector<size_t> order(slabs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (d[2] < s0) std::reverse(order.begin(), order.end());
  const bool source_layer = shape.material.has_value();
  std::vector<types::Layer> ray_layers;
  if (source_layer) ray_layers.push_back({shape.material, 0.0});
  std::vector<std::array<double, 2>> ordered_z;
  for (size_t i : order) {
    ray_layers.push_back({slabs[i].material, 0.0});
    ordered_z.push_back(slab_z[i]);
  }
  ray_layers.push_back({std::nullopt, 0.0});  // the void to the dose point

  // The build-up model along the ray: a per-layer G-P list reordered as the layers are.
  BuildupModel ray_model = model;
  if (auto* g = std::get_if<buildup::GeometricProgression>(&ray_model.model); g && g->per_layer) {
    const size_t want = slabs.size() + (source_layer ? 1 : 0);
    if (g->sets.size() != want)
      return fail(
          err::InvalidBuildup{"a G-P model with one medium per layer needs " + std::to_string(want) +
                              " media here (" + (source_layer ? "the source's material first, then " : "") +
                              "one per slab, None for a void slab), not " + std::to_string(g->sets.size())});
    std::vector<std::optional<gp::Set>> sets;
    if (source_layer) sets.push_back(g->sets[0]);
    for (size_t i : order) sets.push_back(g->sets[i + (source_layer ? 1 : 0)]);
    sets.emplace_back();
    g->sets = std::move(sets);
  }

  // The lines, their Σ along the ray layers and dose coefficients.
  const bool spectrum = std::holds_alternative<Spectrum>(source.energy);
  SpectrumLines weights;
  if (spectrum) {
    auto norm = normalise_spectrum(std::get<Spectrum>(source.energy).lines);
    if (!norm) return std::unexpected(std::move(norm.error()));
    weights = std::move(*norm);
  } else {
    weights = {{std::get<Mono>(source.energy).energy, 1.0}};
  }
  std::vector<Line> lines;
  const std::vector<double> zero_tau(ray_layers.size(), 0.0);
  for (const auto& [e, w] : weights) {
    if (!(e > 0)) return fail(err::InvalidEnergy{e});
    const double log_e = std::log(e);
    Line line{e, w, 1.0, std::vector<double>(ray_layers.size())};
    auto ok = layer_sigmas(ray_layers, source.particle, e, log_e, line.sigma);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (response) {
      auto h = get_dose_coefficient(source.particle, *response, e, log_e);
      if (!h) return std::unexpected(std::move(h.error()));
      line.h = *h * PSV_TO_SV;
    }
    // The build-up model must accept these layers at this energy: fail before integrating (a
    // transport build-up is checked by its solves).
    if (std::holds_alternative<buildup::Transport>(ray_model.model)) {
      lines.push_back(std::move(line));
      continue;
    }
    auto b = shield_buildup(ray_model, source.particle, e, ray_layers, zero_tau, 0.0, spectrum);
    if (!b) return std::unexpected(std::move(b.error()));
    if (const auto* g = std::get_if<buildup::GeometricProgression>(&ray_model.model)) {
      line.gp_outside = b->outside_data;
      for (const auto& set : g->sets) {
        if (!set) {
          line.gp.emplace_back();
          continue;
        }
        auto k = gp::coefficients(*set, e, spectrum);
        if (!k) return std::unexpected(std::move(k.error()));
        line.gp.push_back(*k);
      }
    }
    lines.push_back(std::move(line));
  }

  // A transport build-up: its factors by slant, solved once for the slabs the rays cross.
  std::optional<transport::SlabBuildup> slant;
  if (const auto* t = std::get_if<buildup::Transport>(&model.model)) {
    std::vector<types::Layer> crossed;
    for (size_t k = 0; k < order.size(); ++k) {
      const auto& [a, b] = ordered_z[k];
      const types::Layer& slab = slabs[order[k]];
      if (!slab.material || !(b > a)) continue;
      if (d[2] > a && d[2] < b)
        return fail(
            err::InvalidBuildup{"transport build-up over slabs needs the dose point outside the slabs "
                                "that have a material: it lies in slab " +
                                std::to_string(order[k])});
      if ((d[2] >= b && s1 <= a) || (d[2] <= a && s0 >= b)) crossed.push_back(slab);
    }
    const auto [s_min, s_max] = slant_range(shape, d);
    // The longest chord of the source: the diameter of a sphere holding it.
    const double l_max = source_layer ? 2.0 * bounding_sphere(shape).second : 0.0;
    auto solved = transport::SlabBuildup::solve(crossed, shape.material, source, response, *t, s_min, s_max,
                                                l_max, stop);
    if (!solved) return std::unexpected(std::move(solved.error()));
    slant = std::move(*solved);
  }
  Setup setup{shape, d, ordered_z, source_layer, std::move(lines), ray_model, response.has_value(), strength};
  if (slant) {
    setup.transport = &*slant;
    for (const auto& layer : ray_layers) setup.material.push_back(layer.material.has_value());
  }
  geometry::QuadratureBudget budget;
  budget.max_evaluations = geo.max_evaluations;
  budget.stop = stop;
  const geometry::SourceMap map(shape, d);
  SourceKernel kernel(setup, map);
  const int dims = geometry::dimension(shape);
  const double lo[3] = {0.0, 0.0, 0.0}, hi[3] = {1.0, 1.0, 1.0};
  geometry::Estimate<kComponents> est;
  for (size_t k = 0; k < map.pieces(); ++k) {
    kernel.piece = k;
    geometry::Estimate<kComponents> e;
    if (dims == 0)
      geometry::sample(kernel, lo, e.value, budget);
    else if (dims == 1)
      e = geometry::gauss_kronrod<kComponents>(kernel, 0.0, 1.0, geo.tolerance, budget);
    else
      e = geometry::cubature<kComponents>(kernel, dims, lo, hi, geo.tolerance, budget);
    for (size_t c = 0; c < kComponents; ++c) est.value[c] += e.value[c];
    est.error += e.error;
  }
  const double extrapolated_mfp = kernel.extrapolated_mfp();

  SlabResult out;
  const auto& v = est.value;
  out.flux = v[kFlux];
  out.uncollided_flux = v[kUncollidedFlux];
  if (response) {
    out.dose = v[kDose];
    out.uncollided_dose = v[kUncollidedDose];
  }
  const double without = response ? v[kUncollidedDose] : v[kUncollidedFlux];
  out.buildup_factor = without != 0.0 ? v[kPrimary] / without : 1.0;
  out.error = est.error;
  out.evaluations = budget.evaluations;
  out.converged = !budget.exhausted && est.error <= geo.tolerance * std::fabs(v[kPrimary]);
  out.strength = strength;
  out.emission = strength * geometry::measure(shape);
  out.buildup_extrapolated_mfp = extrapolated_mfp;
  if (slant) {
    out.transport_converged = slant->converged();
    out.transport_residual = slant->residual();
  }
  out.lines = weights.size();
  if (v[kPrimary] > 0) {
    out.extrapolated_share = v[kExtrapolatedPart] / v[kPrimary];
    out.outside_share = v[kOutsidePart] / v[kPrimary];
  }
  return out;
}

}  // namespace umbra
