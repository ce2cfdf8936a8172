/*
 * Derives a radial mesh and weight-window lower bounds for a layered spherical shield from
 * point-kernel results. `importance` is the common measure: flux or dose at a radius with the
 * inverse-square spreading removed, or a transmission for secondary photons. `radial_grid` turns
 * its fall into a depth and places bin edges at equal depth steps, then lower bounds are evaluated
 * at the bin midpoints. `build_weight_windows_maybe` runs this chain and gives no plan when the
 * shield attenuates too little. A stop request ends the loops early with empty or partial results
 * instead of an error, so callers must check for the stop themselves.
 */
#include "mesh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "constants.hpp"
#include "format.hpp"
#include "shield.hpp"

namespace umbra {

namespace {
// The importance depth is sampled at kDepthIntervals + 1 equally spaced radii from the centre
// to the outer surface and read linearly between them.
constexpr int kDepthIntervals = 1024;
}  // namespace

namespace {

// Importance of the quantity at r on the evaluator of one shield and source.
Result<double> importance(ShieldEvaluator& shield, const Quantity& quantity, double r) {
  // At the centre the kernel diverges while r² vanishes, so a fixed 1 stands in for the product.
  if (r <= 0) return 1.0;
  auto stack = shield.truncate(r);
  if (stack.count == 0) return 1.0;
  double q = 0.0;
  switch (quantity.kind) {
    case Quantity::Kind::Flux: {
      auto f = shield.flux(stack);
      if (!f) return std::unexpected(std::move(f.error()));
      q = *f;
      break;
    }
    case Quantity::Kind::Dose: {
      auto d = shield.dose(stack, quantity.geometry);
      if (!d) return std::unexpected(std::move(d.error()));
      q = *d;
      break;
    }
    case Quantity::Kind::SecondaryPhotonDose:
      // The coupled response over the same emission without attenuation: the photons come from
      // the whole volume inside r, whose own spreading is not 1/(4πr²).
      return shield.secondary_transmission(stack, quantity.geometry);
  }
  // Multiplying by 4πr² cancels the spreading of a point source. What remains is attenuation with
  // build-up, for a dose still scaled by the dose response, so values compare only within one
  // quantity.
  return r * (r * (q * 4.0 * PI));
}

Result<std::vector<double>> radial_grid(ShieldEvaluator& shield, Layers layers, const Quantity& quantity,
                                        double log_ratio_per_bin, double min_bin_width_cm,
                                        const StopCheck& stop);

std::vector<std::vector<double>> lower_bounds(ShieldEvaluator& shield, Layers layers, const Source& source,
                                              const Quantity& quantity, const std::vector<double>& r_grid,
                                              const std::vector<double>& bounds, const StopCheck& stop);

}  // namespace

// Builds a new evaluator on each call; loops over many radii of one shield use `importance` with a
// shared evaluator instead.
Result<double> importance_at(Layers layers, const Source& source, const Quantity& quantity, double r,
                             const StopCheck& stop) {
  if (r <= 0) return 1.0;
  ShieldEvaluator shield(layers, source);
  shield.set_stop(stop);
  return importance(shield, quantity, r);
}

Result<std::vector<double>> build_radial_grid(Layers layers, const Source& source, const Quantity& quantity,
                                              double log_ratio_per_bin, double min_bin_width_cm,
                                              const StopCheck& stop) {
  ShieldEvaluator shield(layers, source);
  shield.set_stop(stop);
  return radial_grid(shield, layers, quantity, log_ratio_per_bin, min_bin_width_cm, stop);
}

namespace {
// Works in three passes: samples the depth from the centre outwards, splits the layers where the
// depth grows by more than `log_ratio_per_bin`, then merges bins that are too thin. The caller's
// evaluator is reused for all the samples.
Result<std::vector<double>> radial_grid(ShieldEvaluator& shield, Layers layers, const Quantity& quantity,
                                        double log_ratio_per_bin, double min_bin_width_cm,
                                        const StopCheck& stop) {
  std::vector<double> outer;
  double sum = 0.0;
  // Running sums give the outer radius of each layer: thicknesses 2, 3 and 5 give 2, 5 and 10.
  for (const auto& layer : layers) outer.push_back(sum += layer.thickness);
  // The reference is taken just off the centre, because at r = 0 the importance is a fixed 1 and
  // not on the scale of a dose. A first layer of 10 cm gives 0.010001 cm.
  double e = outer.empty() ? 1.001e-6 : std::fmax(outer[0], 1e-6) * 0.001 + 1e-6;
  auto ref = importance(shield, quantity, e);
  if (!ref) return std::unexpected(std::move(ref.error()));
  const double radius = outer.empty() ? 0.0 : outer.back();
  std::vector<double> r(kDepthIntervals + 1), tau(kDepthIntervals + 1);
  for (int k = 0; k <= kDepthIntervals; ++k) {
    // An empty grid, not an error, marks a stopped run.
    if (stop_requested(stop)) return std::vector<double>{};
    r[k] = radius * k / kDepthIntervals;
    auto imp = importance(shield, quantity, r[k]);
    if (!imp) return std::unexpected(std::move(imp.error()));
    // The floors of 1e-300 keep the logarithm finite when the importance underflows to zero.
    double delta = std::fmax(0.0, std::log(std::fmax(*ref, 1e-300) / std::fmax(*imp, 1e-300)));
    // The running maximum makes the depth non-decreasing even where build-up raises the
    // importance: 0, 1.2, 1.0 becomes 0, 1.2, 1.2. The bisection for edge radii below relies on
    // this.
    tau[k] = k == 0 ? delta : std::fmax(tau[k - 1], delta);
  }
  // Bisects for the sample interval holding x and reads the depth linearly in it; outside the
  // sampled range the end values hold.
  auto depth = [&](double x) {
    if (x <= r[0]) return tau[0];
    if (x >= r[kDepthIntervals]) return tau[kDepthIntervals];
    size_t lo = 0, hi = kDepthIntervals;
    while (hi - lo > 1) {
      size_t mid = (lo + hi) / 2;
      if (x >= r[mid])
        lo = mid;
      else
        hi = mid;
    }
    return tau[lo] + (x - r[lo]) / std::fmax(r[hi] - r[lo], 1e-30) * (tau[hi] - tau[lo]);
  };
  if (outer.empty()) return std::vector<double>{0.0};
  std::vector<double> edges = {0.0};
  edges.insert(edges.end(), outer.begin(), outer.end());
  if (log_ratio_per_bin > 0 && std::isfinite(log_ratio_per_bin)) {
    // Count the edges before placing them: a tiny ratio per bin asks for billions.
    double count = static_cast<double>(edges.size());
    // Uses the same gap and floor as the placement below, so this is an upper bound on the edges
    // it creates.
    for (size_t i = 0; i + 1 < edges.size(); ++i) {
      double gap = depth(edges[i + 1]) - depth(edges[i]);
      if (gap > log_ratio_per_bin) count += std::floor(gap / log_ratio_per_bin);
    }
    // Written as a negated comparison so that a NaN count is rejected too.
    if (!(count <= static_cast<double>(kMaxRadialEdges)))
      return fail(err::LimitExceeded{"radial grid of " + display(count) + " edges exceeds the limit of " +
                                     std::to_string(kMaxRadialEdges) + ": raise log_ratio_per_bin (" +
                                     display(log_ratio_per_bin) + ")"});
    std::vector<double> refined = {0.0};
    for (size_t i = 0; i + 1 < edges.size(); ++i) {
      if (stop_requested(stop)) return std::vector<double>{};
      double p = edges[i], q = edges[i + 1];
      double v = depth(p), w = depth(q);
      if (w - v > log_ratio_per_bin) {
        // Steps are counted from the inner edge of each layer, and the remainder goes to its last
        // bin: a depth from 0 to 5 with a step of 2 puts edges at depths 2 and 4, leaving 1.
        double m = std::floor((w - v) / log_ratio_per_bin);
        for (double k = 1; k <= m; ++k) {
          double t = v + log_ratio_per_bin * k;
          // When the gap is a whole number of steps, the last target falls on q, which is added
          // after the loop; skipping it avoids a duplicate edge.
          if (std::fabs(w - t) < 1e-9) continue;
          double lo = p, hi = q;
          // Finds the radius where the depth reaches t, keeping depth(lo) below the target. The
          // cap on halvings ends the loop even if the width never drops below the tolerance.
          for (int step = 0; step < 64; ++step) {
            double mid = (lo + hi) * 0.5;
            if (depth(mid) < t)
              lo = mid;
            else
              hi = mid;
            if (hi - lo < RADIUS_TOLERANCE_CM) break;
          }
          refined.push_back((lo + hi) * 0.5);
        }
      }
      refined.push_back(q);
    }
    edges = std::move(refined);
  }
  // Drops interior edges closer than the minimum to the last one kept, layer boundaries included.
  // The outer radius is kept in every case: with a minimum of 1, edges 0, 0.5, 2, 2.3 lose 0.5,
  // then 2.3 replaces 2, leaving 0 and 2.3.
  if (min_bin_width_cm > 0 && edges.size() > 1) {
    std::vector<double> merged = {edges.front()};
    for (size_t i = 1; i + 1 < edges.size(); ++i)
      if (edges[i] - merged.back() >= min_bin_width_cm) merged.push_back(edges[i]);
    double last = edges.back();
    // The size test keeps the edge at 0 from being overwritten, so a shield thinner than the
    // minimum still has one bin.
    if (last - merged.back() >= min_bin_width_cm || merged.size() == 1)
      merged.push_back(last);
    else
      merged.back() = last;
    edges = std::move(merged);
  }
  return edges;
}

}  // namespace

// Bin widths come from the grid alone, while voids are counted by locating each bin's midpoint in
// the layers. A stop request ends only the void count, which is then partial.
GridDiagnostics grid_diagnostics(const std::vector<double>& r_grid, Layers layers, const StopCheck& stop) {
  GridDiagnostics d{r_grid.size() >= 2 ? r_grid.size() - 1 : 0, 0.0, 0.0, 0, 0.0};
  for (const auto& layer : layers) d.total_thickness_cm += layer.thickness;
  if (r_grid.size() < 2) return d;
  double smallest = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i + 1 < r_grid.size(); ++i) {
    double w = r_grid[i + 1] - r_grid[i];  // fmin/fmax skip NaN
    smallest = std::fmin(smallest, w);
    d.max_bin_width_cm = std::fmax(d.max_bin_width_cm, w);
  }
  d.min_bin_width_cm = std::isfinite(smallest) ? smallest : 0.0;
  for (size_t i = 0; i + 1 < r_grid.size(); ++i) {
    if (i % 1024 == 0 && stop_requested(stop)) break;
    double mid = (r_grid[i] + r_grid[i + 1]) * 0.5;
    double inner = 0.0;
    for (const auto& layer : layers) {
      double outer = inner + layer.thickness;
      // The interval is half-open, so a midpoint on a boundary belongs to the outer layer and a
      // layer of zero thickness holds none.
      if (inner <= mid && mid < outer) {
        d.bins_in_voids += !layer.material;
        break;
      }
      inner = outer;
    }
  }
  return d;
}

// Gives one group in eV, with a top of at least 1e7 whenever neutrons are the source or the
// target. A photon source of 1.25e6 with a photon target gives 1000 to 1.375e6.
std::vector<double> auto_energy_bounds(const Source& source, Particle target) {
  double e_max = max_energy(source);
  if (target == Particle::Neutron) return {1e-5, std::fmax(1.1 * e_max, 1e7)};
  double upper = 1.1 * e_max;
  if (source.particle == Particle::Neutron) upper = std::fmax(upper, 1e7);
  return {1000.0, upper};
}

std::vector<std::vector<double>> lower_bounds_on_grid_energy(Layers layers, const Source& source,
                                                             const Quantity& quantity,
                                                             const std::vector<double>& r_grid,
                                                             const std::vector<double>& bounds,
                                                             const StopCheck& stop) {
  ShieldEvaluator shield(layers, source);
  shield.set_stop(stop);
  return lower_bounds(shield, layers, source, quantity, r_grid, bounds, stop);
}

namespace {
// Makes each bound proportional to the importance at the bin midpoint, so bounds fall as the
// shield attenuates. One scale serves all groups, which keeps their relative sizes.
std::vector<std::vector<double>> lower_bounds(ShieldEvaluator& shield, Layers layers, const Source& source,
                                              const Quantity& quantity, const std::vector<double>& r_grid,
                                              const std::vector<double>& bounds, const StopCheck& stop) {
  std::vector<std::vector<double>> rows;
  if (r_grid.size() < 2 || bounds.size() < 2) return rows;
  std::vector<double> energies;
  if (const auto* m = std::get_if<Mono>(&source.energy))
    energies.push_back(m->energy);
  else
    for (const auto& [e, w] : std::get<Spectrum>(source.energy).lines) energies.push_back(e);
  // Tracks the largest value over all rows; starting above zero keeps the final division defined.
  double c = 1e-300;
  for (size_t k = 0; k + 1 < bounds.size(); ++k) {
    double lo = bounds[k], hi = bounds[k + 1];
    // Both ends are inclusive, so a line on a shared bound counts for both groups. A group with
    // any line inside uses the evaluator of the whole source, not just of its own lines.
    bool inside = std::any_of(energies.begin(), energies.end(), [&](double e) { return lo <= e && e <= hi; });
    // A group without a source energy is evaluated for a source at its geometric mean.
    std::optional<ShieldEvaluator> own;
    if (!inside) {
      // Bounds of 1e3 and 1e5 give a source at 1e4.
      own.emplace(layers, Source{Mono{std::sqrt(lo * hi)}, source.particle});
      own->set_stop(stop);
    }
    ShieldEvaluator& group = inside ? shield : *own;
    std::vector<double> row;
    for (size_t i = 0; i + 1 < r_grid.size(); ++i) {
      if (stop_requested(stop)) return {};
      double mid = (r_grid[i] + r_grid[i + 1]) * 0.5;
      auto y = importance(group, quantity, mid);
      // A failed evaluation is not reported here: it takes the floor value and ends at the lowest
      // bound allowed below.
      double v = y ? std::fmax(*y, 1e-300) : 1e-300;
      row.push_back(v);
      c = std::fmax(c, v);
    }
    rows.push_back(std::move(row));
  }
  // Runs after all groups because it needs the overall maximum. The results lie between 1e-6 and
  // 1.
  for (auto& row : rows)
    for (double& y : row) y = std::fmax(y, 1e-6 * c) / c;
  return rows;
}
}  // namespace

// Sets each bound to the importance near the source divided by that of the shield still ahead of
// the bin. Deep inside, little gets through and the bound is high; towards the surface it falls.
// Unlike `lower_bounds`, it passes evaluation errors on.
Result<std::vector<std::vector<double>>> adjoint_lower_bounds(Layers layers, const Source& source,
                                                              const Quantity& quantity,
                                                              const std::vector<double>& r_grid,
                                                              const std::vector<double>& bounds,
                                                              const StopCheck& stop) {
  std::vector<std::vector<double>> rows;
  if (r_grid.size() < 2 || bounds.size() < 2) return rows;
  double total = 0.0;
  for (const auto& layer : layers) total += layer.thickness;
  auto at_source = importance_at(layers, source, quantity, total * 1e-6);
  if (!at_source) return std::unexpected(std::move(at_source.error()));
  std::vector<double> energies;
  if (const auto* m = std::get_if<Mono>(&source.energy))
    energies.push_back(m->energy);
  else
    for (const auto& [e, w] : std::get<Spectrum>(source.energy).lines) energies.push_back(e);
  const double e_max = max_energy(source);
  double reference = 0.0;
  for (size_t k = 0; k + 1 < bounds.size(); ++k) {
    double lo = bounds[k], hi = bounds[k + 1], e_group = 0.0;
    // The highest line in the group represents it, and without one the geometric mean does.
    for (double e : energies)
      if (lo <= e && e <= hi) e_group = std::fmax(e_group, e);
    if (!(e_group > 0)) e_group = std::sqrt(lo * hi);
    const Source group{Mono{e_group}, source.particle};
    std::vector<double> row;
    for (size_t i = 0; i + 1 < r_grid.size(); ++i) {
      // Returns only the groups finished so far, not yet scaled by the reference.
      if (stop_requested(stop)) return rows;
      double mid = (r_grid[i] + r_grid[i + 1]) * 0.5;
      // The shield between this radius and the outer surface, innermost first.
      std::vector<types::Layer> outer;
      double inner = 0.0;
      for (const auto& layer : layers) {
        double end = inner + layer.thickness;
        // Keeps the part of each layer beyond the midpoint. For layers of 2 and 3, a midpoint of 1
        // leaves 1 and 3, and a midpoint of 3 leaves only 2 of the second. The kept thicknesses
        // add up to `total - mid`, the radius evaluated next.
        if (end > mid) outer.push_back(types::Layer{layer.material, end - std::fmax(inner, mid)});
        inner = end;
      }
      auto imp = importance_at(outer, group, quantity, std::fmax(total - mid, 0.0));
      if (!imp) return std::unexpected(std::move(imp.error()));
      row.push_back(std::fmax(*at_source, 1e-300) / std::fmax(*imp, 1e-300));
    }
    // The innermost bin of the group holding the highest source energy becomes 1 after scaling. If
    // that energy lies on a shared bound, the later group wins.
    if (lo <= e_max && e_max <= hi) reference = row.front();
    rows.push_back(std::move(row));
  }
  // Falls back to the last group when no group holds the highest energy or its value is unusable;
  // the size check at the top guarantees that a row exists.
  if (!(reference > 0) || !std::isfinite(reference)) reference = rows.back().front();
  for (auto& row : rows)
    for (double& y : row) y = std::clamp(y / reference, 1e-300, 1e30);
  return rows;
}

Result<std::optional<WeightWindowPlan>> build_weight_windows_maybe(
    Layers layers, const Source& source, const Quantity& quantity, Particle target, double log_ratio_per_bin,
    double min_bin_width_cm, size_t energy_groups, const StopCheck& stop) {
  using Plan = std::optional<WeightWindowPlan>;
  // An empty plan is a normal outcome: no layers, no thickness, or too little attenuation to be
  // worth windows.
  if (layers.empty()) return Plan{};
  double total = 0.0;
  for (const auto& layer : layers) total += layer.thickness;
  if (!(total > 0)) return Plan{};
  ShieldEvaluator shield(layers, source);
  shield.set_stop(stop);
  // Taken at a small positive radius, since r = 0 would give the fixed 1 instead of the quantity's
  // own scale.
  auto near = importance(shield, quantity, total * 1e-6);
  if (!near) return std::unexpected(std::move(near.error()));
  auto far = importance(shield, quantity, total);
  if (!far) return std::unexpected(std::move(far.error()));
  double tau = std::log(std::fmax(*near, 1e-300) / std::fmax(*far, 1e-300));
  auto grid = radial_grid(shield, layers, quantity, log_ratio_per_bin, min_bin_width_cm, stop);
  if (!grid) return std::unexpected(std::move(grid.error()));
  tau = std::fmax(tau, 0.0);
  // A depth of 3 is an attenuation of about 20. Fewer than four edges means fewer than three bins,
  // and the empty grid of a stopped run ends here as well.
  if (tau < 3.0 || grid->size() < 4) return Plan{};
  if (energy_groups == 0) {
    auto bounds = auto_energy_bounds(source, target);
    // The grid and bounds are read here before they are moved into the plan, so this call must
    // come first.
    auto lower = lower_bounds(shield, layers, source, quantity, *grid, bounds, stop);
    return Plan{WeightWindowPlan{std::move(*grid), std::move(bounds), std::move(lower), tau}};
  }
  // Energy-resolved windows from the point-kernel adjoint, from the lowest energy of the dose
  // coefficients (1 meV neutrons, 10 keV photons) to 1.1 × the largest source energy.
  const double high = 1.1 * max_energy(source);
  double low = source.particle == Particle::Neutron ? 1e-3 : 1e4;
  // Keeps the range valid for low source energies: a photon source at 5000 gives high = 5500,
  // below 1e4, so low becomes 5.5.
  if (!(high > low)) low = high * 1e-3;
  std::vector<double> bounds(energy_groups + 1);
  // Bounds are equally spaced in the logarithm: 1e4 to 1e7 in three groups gives 1e4, 1e5, 1e6 and
  // 1e7.
  for (size_t k = 0; k <= energy_groups; ++k)
    bounds[k] = low * std::pow(high / low, static_cast<double>(k) / static_cast<double>(energy_groups));
  // Sets the top exactly, free of rounding in the power.
  bounds.back() = high;
  auto lower = adjoint_lower_bounds(layers, source, quantity, *grid, bounds, stop);
  if (!lower) return std::unexpected(std::move(lower.error()));
  return Plan{WeightWindowPlan{std::move(*grid), std::move(bounds), std::move(*lower), tau}};
}

}  // namespace umbra
