#include "transport/photon_transport.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>

#include "constants.hpp"
#include "transport/shells.hpp"

namespace umbra::transport {

namespace {

//! The same elements with the same atom densities, to rounding (a material given by mass or by
//! atoms, or made twice).
bool same_composition(const Composition& a, const Composition& b) {
  if (a.elements.size() != b.elements.size()) return false;
  for (size_t i = 0; i < a.elements.size(); ++i) {
    const auto& [ea, na] = a.elements[i];
    const auto& [eb, nb] = b.elements[i];
    if (ea != eb || std::fabs(na - nb) > 1e-12 * std::max(std::fabs(na), std::fabs(nb))) return false;
  }
  return true;
}

}  // namespace

GroupStructure refine_below_lines(const GroupStructure& base, const SpectrumLines& lines, int per_decade) {
  // The strongest lines (by weight, then energy).
  std::vector<std::pair<double, double>> order;
  for (const auto& [e, w] : lines) order.emplace_back(w, e);
  std::sort(order.begin(), order.end(), std::greater<>());
  std::vector<double> chosen;
  for (const auto& [w, e] : order) {
    if (static_cast<int>(chosen.size()) == kRefinedLines) break;
    if (std::find(chosen.begin(), chosen.end(), e) == chosen.end()) chosen.push_back(e);
  }
  GroupStructure out = base;
  const double step = 1.0 / (kRefinement * per_decade);
  auto near = [](double a, double b, double within) { return std::fabs(std::log10(a / b)) < within; };
  // From the highest line down. A line becomes a bound unless it is one already or lies within a
  // quarter of the fine spacing of a bound added for a higher line (it then shares that line's
  // fine groups: a line a hair above another moves the bounds continuously, not by a group);
  // the points below it unless a bound lies within a quarter of their spacing.
  std::sort(chosen.begin(), chosen.end(), std::greater<>());
  std::vector<double> added;
  for (const double e : chosen) {
    std::vector<double> points = {e};
    for (int j = 1; j <= kRefinement; ++j) points.push_back(e * std::pow(10.0, -j * step));
    for (size_t j = 0; j < points.size(); ++j) {
      const double p = points[j];
      if (!(p > base.bounds.back() && p < base.bounds.front())) continue;
      const bool taken = j == 0 ? std::any_of(out.bounds.begin(), out.bounds.end(),
                                              [&](double b) { return near(p, b, 1e-12); }) ||
                                      std::any_of(added.begin(), added.end(),
                                                  [&](double b) { return near(p, b, 0.25 * step); })
                                : std::any_of(out.bounds.begin(), out.bounds.end(),
                                              [&](double b) { return near(p, b, 0.25 * step); });
      if (taken) continue;
      out.bounds.push_back(p);
      added.push_back(p);
    }
  }
  std::sort(out.bounds.begin(), out.bounds.end(), std::greater<>());
  return out;
}

Result<TransportSolution> photon_transport(std::span<const types::Layer> layers, const SpectrumLines& lines,
                                           const TransportSettings& settings) {
  const GroupStructure local =
      settings.per_decade > 0 ? make_photon_groups(settings.per_decade) : GroupStructure{};
  const GroupStructure& base = settings.per_decade > 0 ? local : photon_groups();
  const Quadrature quad = gauss_legendre(settings.directions);

  for (const auto& [e, w] : lines)
    if (!(e >= kPhotonFloor && e <= kPhotonTop))
      return fail(err::EnergyOutOfRange{"photon transport", e, kPhotonFloor, kPhotonTop});
  const GroupStructure groups =
      refine_below_lines(base, lines, settings.per_decade > 0 ? settings.per_decade : kPhotonGroupsPerDecade);
  const int G = groups.size(), n = quad.size();

  // The shells with a material; distinct compositions once each. Touching shells of one
  // composition are one shell, so that splitting a layer leaves the mesh as it is.
  std::vector<Composition> compositions;
  std::vector<const void*> identities;  // the material each composition was first made from
  auto stack = material_shells(layers, [&](const Material& material) -> Result<int> {
    const void* id = material.identity();
    auto it = std::find(identities.begin(), identities.end(), id);
    if (it == identities.end()) {
      auto c = photon_composition(material);
      if (!c) return std::unexpected(c.error());
      auto same = std::find_if(compositions.begin(), compositions.end(),
                               [&](const Composition& known) { return same_composition(known, *c); });
      if (same == compositions.end()) {
        compositions.push_back(std::move(*c));
        identities.push_back(id);
        it = identities.end() - 1;
      } else {
        it = identities.begin() + (same - compositions.begin());
      }
    }
    return static_cast<int>(it - identities.begin());
  });
  if (!stack) return std::unexpected(std::move(stack.error()));
  const double r = stack->dose_point;
  TransportSolution out;
  out.bounds = groups.bounds;
  out.dose_point = r;
  out.group_flux.assign(G, 0.0);
  for (const auto& [e, w] : lines) out.line_energy.push_back(e);
  if (!(r > 0.0)) return fail(err::InvalidThickness{r});

  // Per medium and line: the beam's collisions.
  // (Long spectra poll the stop request every few lines.)
  auto stopped = [&](size_t l) {
    if (l % 16 == 15 && stop_requested(settings.stop)) {
      out.stopped = true;
      out.converged = false;
      return true;
    }
    return false;
  };
  std::vector<std::vector<BeamCollisions>> beams(compositions.size());
  for (size_t m = 0; m < compositions.size(); ++m)
    for (size_t l = 0; l < lines.size(); ++l) {
      if (stopped(l)) return out;
      beams[m].push_back(beam_collisions(compositions[m], groups, quad, lines[l].first, settings.constants));
    }

  // Radial mesh: layer boundaries and a lattice even in optical depth at the highest line.
  const size_t top = highest_line(lines);
  std::vector<double> sigma_top;
  for (const auto& b : beams) sigma_top.push_back(b[top].total);
  auto meshed = transport_mesh(*stack, sigma_top, settings.cell_depth, n, kMaxCellDirections);
  if (!meshed) return std::unexpected(std::move(meshed.error()));
  const SnMesh& mesh = *meshed;
  const int cells = mesh.cells();
  out.mesh = mesh.radius;
  out.outer_material = stack->outer_material();

  // First collisions of the uncollided photons of each line, integrated exactly over each cell.
  std::vector<double> source(static_cast<size_t>(G) * cells * n, 0.0);
  for (size_t l = 0; l < lines.size(); ++l) {
    if (stopped(l)) return out;
    const double weight = lines[l].second;
    const std::vector<double> paths = beam_paths(mesh, [&](int m) { return beams[m][l].total; });
    for (int i = 0; i < cells; ++i) {
      if (mesh.medium[i] == kVoidCell) continue;
      const BeamCollisions& b = beams[mesh.medium[i]][l];
      const double a = mesh.radius[i], c = mesh.radius[i + 1];
      const double volume = (c - a) * (a * a + a * c + c * c) / 3.0;
      const double scale = weight / FOUR_PI * paths[i] / volume;
      for (int g = 0; g < G; ++g)
        for (int k = 0; k < n; ++k) {
          const double v = b.into[g * n + k];
          if (v != 0.0) source[(static_cast<size_t>(g) * cells + i) * n + k] += scale * v / quad.weight[k];
        }
    }
    const double tau = paths[cells];
    out.line_flux.push_back(weight * std::exp(-tau) / (FOUR_PI * r * r));
  }
  if (cells == 0) return out;

  std::vector<const GroupMedium*> media;
  std::vector<std::shared_ptr<const PhotonMedium>> keep;
  for (const Composition& c : compositions) {
    keep.push_back(refined_medium(c, base, groups, quad, settings.constants));
    media.push_back(&keep.back()->groups);
  }
  solve_scattered(out, mesh, media, quad, source, G, settings.tolerance, settings.stop);
  return out;
}

}  // namespace umbra::transport
