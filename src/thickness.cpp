#include "thickness.hpp"

#include <cmath>

#include "format.hpp"

namespace umbra {

namespace {

// The largest thickness tried before the target is declared out of reach (10 km).
constexpr double kMaxThicknessCm = 1e6;

Result<double> failure(std::string detail) { return fail(err::ThicknessSolve{std::move(detail)}); }

// The result with the sized layer `t` cm thick, scaled by the strength.
class Objective {
 public:
  explicit Objective(const ThicknessProblem& p) : p_(p) {
    if (!p.keep_dose_point) return;
    double gap = p.layers.back().thickness;
    if (p_.slab) {
      // The stack grows into the outer void up to the dose point or the source, if either lies there.
      double front = 0.0;
      for (size_t i = 0; i + 1 < p.layers.size(); ++i) front += p.layers[i].thickness;
      for (double z : {p.slab->dose_point[2], geometry::z_range(p.slab->shape)[0]})
        if (z >= front) gap = std::fmin(gap, z - front);
    }
    room_ = p.layers[p.index].thickness + gap;
  }
  //! The sum of thicknesses the sized layer may take with the dose point kept (infinite otherwise).
  double room() const { return p_.keep_dose_point ? room_ : kMaxThicknessCm; }

  //! The relative rise between two samples that still counts as falling: a slab shield's quadrature
  //! answers to its tolerance only.
  double slack() const { return p_.slab ? 2.0 * p_.slab->tolerance : 1e-9; }

  Result<double> operator()(double t, const StopCheck& stop) const {
    // A layer of no thickness stays in the list (it adds neither depth nor distance), so that a
    // build-up model with one G-P medium per layer still matches the layers.
    std::vector<types::Layer> layers = p_.layers;
    if (p_.keep_dose_point) layers.back().thickness = std::fmax(room_ - t, 0.0);
    layers[p_.index].thickness = t;
    double value = 0.0;
    if (p_.slab) {
      const auto response = p_.geometry ? std::optional<std::string_view>(*p_.geometry) : std::nullopt;
      auto r = calculate_slab(layers, moved(t), p_.source, response, p_.model, p_.strength, stop);
      if (!r) return std::unexpected(std::move(r.error()));
      value = p_.geometry ? *r->dose : r->flux;
    } else {
      Result<CalcResult> r = p_.geometry ? calculate_dose(layers, p_.source, *p_.geometry, p_.model, stop)
                                         : calculate_flux(layers, p_.source, p_.model, stop);
      if (!r) return std::unexpected(std::move(r.error()));
      value = (p_.geometry ? *r->dose : r->flux) * p_.strength;
    }
    if (std::isnan(value))
      return failure("the result is not a number at " + display(t) +
                     " cm (a build-up model beyond its range): no thickness can be solved for");
    return value;
  }

 private:
  // The slab geometry with the sized slab `t` thick: with keep_dose_point nothing moves.
  SlabGeometry moved(double t) const {
    return p_.keep_dose_point ? *p_.slab : with_slab_thickness(*p_.slab, p_.layers, p_.index, t);
  }

  const ThicknessProblem& p_;
  double room_ = 0.0;
};

}  // namespace

Result<double> solve_thickness(const ThicknessProblem& p, double target, const StopCheck& stop) {
  if (!(p.strength > 0) || std::isinf(p.strength)) return fail(err::InvalidSourceStrength{p.strength});
  if (!(target > 0) || std::isinf(target))
    return failure("invalid target: " + display(target) + " (must be > 0 and finite)");
  const size_t n = p.layers.size();
  if (p.index >= n)
    return failure("layer index " + std::to_string(p.index) + " is outside the shield's " +
                   std::to_string(n) + " layers");
  if (!p.layers[p.index].material)
    return failure("layer " + std::to_string(p.index) + " is void: it cannot be sized");
  if (p.keep_dose_point && (p.index + 1 == n || p.layers.back().material))
    return failure("keep_dose_point needs an outer void layer beyond the layer to size");
  Objective f(p);
  const double log_target = std::log(target);

  auto at_zero = f(0.0, stop);
  if (!at_zero) return at_zero;
  if (*at_zero <= target) return 0.0;

  // Bracket: [lo, hi] with f(lo) > target >= f(hi), doubling from the given thickness.
  double lo = 0.0, f_lo = *at_zero;
  double hi = std::fmin(p.layers[p.index].thickness, f.room());
  double f_hi = 0.0;
  for (;;) {
    if (stop_requested(stop)) return 0.0;
    auto v = f(hi, stop);
    if (!v) return v;
    f_hi = *v;
    if (f_hi <= target) break;
    lo = hi;
    f_lo = f_hi;
    if (hi >= f.room())
      return failure(p.keep_dose_point ? "the target is not reached within the " + display(f.room()) +
                                             " cm between the layer and the dose point"
                                       : "the target is not reached by " + display(kMaxThicknessCm) + " cm");
    hi = std::fmin(2.0 * hi, f.room());
  }

  // The result must fall with the thickness everywhere up to the bracket: otherwise a root found
  // here need not be the smallest thickness that meets the target.
  double previous = *at_zero;
  for (int k = 1; k <= kMonotoneSamples; ++k) {
    double t = hi * k / kMonotoneSamples;
    auto v = f(t, stop);
    if (!v) return v;
    if (*v > previous * (1.0 + f.slack()))
      return failure("the result is not monotone in the thickness of layer " + std::to_string(p.index) +
                     ": it rises from " + display(hi * (k - 1) / kMonotoneSamples) + " to " + display(t) +
                     " cm, so no unique thickness meets the target");
    previous = *v;
  }

  // Illinois regula falsi on g(t) = ln f(t) - ln target, g(lo) > 0 >= g(hi).
  auto g = [&](double value) { return value > 0 ? std::log(value) - log_target : -HUGE_VAL; };
  double g_lo = g(f_lo), g_hi = g(f_hi);
  int side = 0;
  for (int iteration = 0; iteration < 200 && hi - lo > 1e-10 * hi; ++iteration) {
    if (stop_requested(stop)) return 0.0;
    double t =
        std::isfinite(g_lo) && std::isfinite(g_hi) ? hi - g_hi * (hi - lo) / (g_hi - g_lo) : 0.5 * (lo + hi);
    if (!(t > lo && t < hi)) t = 0.5 * (lo + hi);
    auto v = f(t, stop);
    if (!v) return v;
    double gt = g(*v);
    if (gt > 0) {
      lo = t;
      g_lo = gt;
      if (side == -1) g_hi *= 0.5;
      side = -1;
    } else {
      hi = t;
      g_hi = gt;
      if (side == 1) g_lo *= 0.5;
      side = 1;
    }
  }
  return hi;
}

}  // namespace umbra
