#include "transport/neutron_transport.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "constants.hpp"
#include "transport/angular.hpp"
#include "transport/neutron_constants.hpp"
#include "transport/photon_transport.hpp"
#include "transport/shells.hpp"

namespace umbra::transport {

namespace {

bool same_nuclides(const NeutronComposition& a, const NeutronComposition& b) {
  if (a.nuclides.size() != b.nuclides.size()) return false;
  for (size_t i = 0; i < a.nuclides.size(); ++i) {
    const double x = a.nuclides[i].density, y = b.nuclides[i].density;
    if (a.nuclides[i].groups.name != b.nuclides[i].groups.name || std::fabs(x - y) > 1e-12 * std::max(x, y))
      return false;
  }
  return true;
}

//! P_0 … P_L at x.
void legendre_values(double x, int order, double* p) {
  p[0] = 1.0;
  if (order >= 1) p[1] = x;
  for (int l = 1; l < order; ++l) p[l + 1] = ((2 * l + 1) * x * p[l] - l * p[l - 1]) / (l + 1);
}

}  // namespace

Result<TransportSolution> neutron_transport(std::span<const types::Layer> layers, const SpectrumLines& lines,
                                            const NeutronSettings& settings) {
  for (const auto& [e, w] : lines)
    if (!(e >= kNeutronFloor && e <= kNeutronTop))
      return fail(err::EnergyOutOfRange{"neutron transport", e, kNeutronFloor, kNeutronTop});
  const GroupStructure& groups = neutron_groups();
  const Quadrature quad = gauss_legendre(settings.directions);
  const int G = groups.size(), n = quad.size();

  std::vector<NeutronComposition> compositions;
  std::vector<const void*> identities;
  auto stack = material_shells(layers, [&](const Material& material) -> Result<int> {
    const void* id = material.identity();
    auto it = std::find(identities.begin(), identities.end(), id);
    if (it != identities.end()) return static_cast<int>(it - identities.begin());
    auto c = neutron_composition(material);
    if (!c) return std::unexpected(c.error());
    auto known = std::find_if(compositions.begin(), compositions.end(),
                              [&](const NeutronComposition& k) { return same_nuclides(k, *c); });
    if (known != compositions.end()) return static_cast<int>(known - compositions.begin());
    compositions.push_back(std::move(*c));
    identities.push_back(id);
    return static_cast<int>(compositions.size() - 1);
  });
  if (!stack) return std::unexpected(std::move(stack.error()));
  const double r = stack->dose_point;
  TransportSolution out;
  out.bounds = groups.bounds;
  out.dose_point = r;
  out.group_flux.assign(G, 0.0);
  for (const auto& [e, w] : lines) out.line_energy.push_back(e);
  if (!(r > 0.0)) return fail(err::InvalidThickness{r});

  std::vector<std::shared_ptr<const NeutronMedium>> media;
  for (const NeutronComposition& c : compositions) media.push_back(neutron_medium(c));
  // Each line's total cross section in each medium (pointwise), and its group.
  std::vector<std::vector<double>> line_sigma(compositions.size());
  for (size_t m = 0; m < compositions.size(); ++m)
    for (const auto& [e, w] : lines) line_sigma[m].push_back(neutron_total(compositions[m], e));
  // The neutrons a line's first collisions leave in its own group lie below the line: a line's
  // group takes the cross section level of the range from the group's lower bound to the highest
  // line in it, not of the whole group, whose upper part those neutrons never reach: its
  // constants scale by the ratio of the two ranges' mean totals (from the pointwise tables, in the
  // material's own flux), and its scattering keeps the group's branching and kinematics. A line
  // at the bottom of a wide group otherwise penetrates as if it were in the group's middle.
  std::vector<double> top_line(G, 0.0);
  for (const auto& [e, w] : lines) {
    const int g = groups.group_of(e);
    if (g >= 0 && e >= kPointwiseTotalFrom) top_line[g] = std::max(top_line[g], e);
  }
  std::vector<NeutronMedium> restricted;
  restricted.reserve(media.size());
  for (size_t m = 0; m < media.size(); ++m) {
    NeutronMedium copy = *media[m];
    const int M = copy.order + 1;
    for (int g = 0; g < G; ++g) {
      const double lo = groups.bounds[g + 1];
      if (!(top_line[g] > 0.0) || lo < kPointwiseTotalFrom || !(copy.total[g] > 0.0)) continue;
      const double whole = neutron_total_mean(compositions[m], lo, groups.bounds[g]);
      if (!(whole > 0.0)) continue;
      const double ratio = neutron_total_mean(compositions[m], lo, top_line[g]) / whole;
      copy.total[g] *= ratio;
      copy.groups.total[g] *= ratio;
      for (int h = 0; h < G; ++h) {
        double* row = &copy.moments[(static_cast<size_t>(g) * G + h) * M];
        for (int l = 0; l < M; ++l) row[l] *= ratio;
        for (LegendreTransfer& t : copy.groups.legendre[h])
          if (static_cast<int>(t.from) == g)
            for (double& v : t.sigma) v *= ratio;
      }
    }
    restricted.push_back(std::move(copy));
  }

  const size_t top = highest_line(lines);
  std::vector<double> sigma_top;
  for (const auto& s : line_sigma) sigma_top.push_back(s[top]);
  auto meshed = transport_mesh(*stack, sigma_top, settings.cell_depth, n, kMaxCellDirections);
  if (!meshed) return std::unexpected(std::move(meshed.error()));
  const SnMesh& mesh = *meshed;
  const int cells = mesh.cells();
  out.mesh = mesh.radius;
  out.outer_material = stack->outer_material();

  // First collisions of each line's uncollided neutrons: the beam moves outward (μ = 1), so the
  // source in direction k is Σ_l (2l + 1)/2 σ_l P_l(μ_k) φ, with the group moments of the line's
  // group scaled to its pointwise total cross section.
  const int L = restricted.empty() ? 0 : restricted.front().order, M = L + 1;
  std::vector<double> pl(static_cast<size_t>(n) * M);
  for (int k = 0; k < n; ++k) legendre_values(quad.mu[k], L, &pl[static_cast<size_t>(k) * M]);
  std::vector<double> source(static_cast<size_t>(G) * cells * n, 0.0);
  for (size_t l = 0; l < lines.size(); ++l) {
    if (l % 16 == 15 && stop_requested(settings.stop)) {
      out.converged = false;
      out.stopped = true;
      return out;
    }
    const auto [energy, weight] = lines[l];
    std::vector<std::vector<double>> rows;  // per medium: the line's first-collision moments
    for (const NeutronMedium& med : restricted) rows.push_back(line_collision_moments(med, energy));
    const std::vector<double> paths = beam_paths(mesh, [&](int m) { return line_sigma[m][l]; });
    for (int i = 0; i < cells; ++i) {
      if (mesh.medium[i] == kVoidCell) continue;
      const std::vector<double>& row = rows[mesh.medium[i]];
      const double a = mesh.radius[i], c = mesh.radius[i + 1];
      const double volume = (c - a) * (a * a + a * c + c * c) / 3.0;
      // collisions per cm³: Σ_t(E) times the cell's mean uncollided flux
      const double collisions = weight / FOUR_PI * paths[i] / volume * line_sigma[mesh.medium[i]][l];
      for (int h = 0; h < G; ++h) {
        const double* mom = &row[static_cast<size_t>(h) * M];
        if (std::all_of(mom, mom + M, [](double v) { return v == 0.0; })) continue;
        double* q = &source[(static_cast<size_t>(h) * cells + i) * n];
        for (int k = 0; k < n; ++k) {
          double s = 0.0;
          for (int m = 0; m < M; ++m) s += 0.5 * (2 * m + 1) * mom[m] * pl[static_cast<size_t>(k) * M + m];
          q[k] += collisions * s;
        }
      }
    }
    out.line_flux.push_back(weight * std::exp(-paths[cells]) / (FOUR_PI * r * r));
  }
  if (cells == 0) return out;

  std::vector<const GroupMedium*> solver_media;
  for (const auto& m : restricted) solver_media.push_back(&m.groups);
  solve_scattered(out, mesh, solver_media, quad, source, G, settings.tolerance, settings.stop);
  return out;
}

}  // namespace umbra::transport
