#include "transport/photon_transport.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>

#include "constants.hpp"

namespace umbra::transport {

double PhotonTransport::uncollided() const {
  return std::accumulate(line_flux.begin(), line_flux.end(), 0.0);
}
double PhotonTransport::scattered() const {
  return std::accumulate(group_flux.begin(), group_flux.end(), 0.0);
}

namespace {

//! A material shell of the mesh: its radii and its composition's index.
struct Shell {
  double inner, outer;
  int medium;
};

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

Result<PhotonTransport> photon_transport(std::span<const types::Layer> layers, const SpectrumLines& lines,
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
  std::vector<Shell> shells;
  double r = 0.0, cavity = 0.0;
  for (const auto& layer : layers) {
    const double inner = r;
    r += layer.thickness;
    if (!layer.material || layer.thickness <= 0.0) continue;
    if (shells.empty()) cavity = inner;
    const void* id = layer.material->identity();
    auto it = std::find(identities.begin(), identities.end(), id);
    if (it == identities.end()) {
      auto c = photon_composition(*layer.material);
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
    const int m = static_cast<int>(it - identities.begin());
    if (!shells.empty() && shells.back().outer == inner && shells.back().medium == m)
      shells.back().outer = r;
    else
      shells.push_back({inner, r, m});
  }
  PhotonTransport out;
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
  size_t top = 0;
  for (size_t l = 1; l < lines.size(); ++l)
    if (lines[l].first > lines[top].first) top = l;
  SnMesh mesh;
  if (!shells.empty()) {
    mesh.radius.push_back(cavity);
    double depth = 0.0;  // optical depth at the top line from the cavity
    for (const Shell& s : shells) {
      if (s.inner > mesh.radius.back()) {  // a void since the last material: one cell
        mesh.radius.push_back(s.inner);
        mesh.medium.push_back(kVoidCell);
      }
      const double sigma = beams[s.medium][top].total;
      const double step = settings.cell_depth;
      const double end = depth + sigma * (s.outer - s.inner);
      // (A shield far beyond the cap's depth stops adding cells early; the cap then refuses it.)
      for (double k = std::floor(depth / step) + 1.0;
           k * step < end && mesh.medium.size() * n <= kMaxCellDirections; k += 1.0) {
        const double x = s.inner + (k * step - depth) / sigma;
        if (x > mesh.radius.back() && x < s.outer) {
          mesh.radius.push_back(x);
          mesh.medium.push_back(s.medium);
        }
      }
      mesh.radius.push_back(s.outer);
      mesh.medium.push_back(s.medium);
      depth = end;
    }
  }
  const int cells = mesh.cells();
  if (static_cast<double>(cells) * n > kMaxCellDirections)
    return fail(err::LimitExceeded{"transport mesh of " + std::to_string(cells) + " cells and " +
                                   std::to_string(n) + " directions exceeds " +
                                   std::to_string(static_cast<long>(kMaxCellDirections)) +
                                   " cell-directions: use fewer directions or a larger cell_depth"});
  out.mesh = mesh.radius;
  out.outer_material = shells.empty() ? r : shells.back().outer;

  // First collisions of the uncollided photons of each line, integrated exactly over each cell.
  std::vector<double> source(static_cast<size_t>(G) * cells * n, 0.0);
  for (size_t l = 0; l < lines.size(); ++l) {
    if (stopped(l)) return out;
    const double weight = lines[l].second;
    double tau = 0.0;
    for (int i = 0; i < cells; ++i) {
      if (mesh.medium[i] == kVoidCell) continue;
      const BeamCollisions& b = beams[mesh.medium[i]][l];
      const double a = mesh.radius[i], c = mesh.radius[i + 1], dr = c - a;
      const double sigma = b.total;
      // ∫ e^{−τ(r)} dr over the cell
      const double path =
          sigma > 0.0 ? std::exp(-tau) * -std::expm1(-sigma * dr) / sigma : std::exp(-tau) * dr;
      const double volume = (c - a) * (a * a + a * c + c * c) / 3.0;
      const double scale = weight / FOUR_PI * path / volume;
      for (int g = 0; g < G; ++g)
        for (int k = 0; k < n; ++k) {
          const double v = b.into[g * n + k];
          if (v != 0.0) source[(static_cast<size_t>(g) * cells + i) * n + k] += scale * v / quad.weight[k];
        }
      tau += sigma * dr;
    }
    out.line_flux.push_back(weight * std::exp(-tau) / (FOUR_PI * r * r));
  }
  if (cells == 0) return out;

  std::vector<const GroupMedium*> media;
  std::vector<std::shared_ptr<const PhotonMedium>> keep;
  for (const Composition& c : compositions) {
    keep.push_back(refined_medium(c, base, groups, quad, settings.constants));
    media.push_back(&keep.back()->groups);
  }
  SnControls controls;
  controls.tolerance = settings.tolerance;
  controls.stop = settings.stop;
  const SnSolution sol = solve(mesh, media, quad, source, G, controls);
  out.iterations = sol.iterations;
  out.residual = sol.residual;
  out.balance = sol.balance;
  out.converged = sol.converged;
  out.stopped = sol.stopped;
  out.cell_flux = sol.scalar;
  for (int i = 0; i < cells; ++i)  // a void's flux is not computed
    if (mesh.medium[i] == kVoidCell)
      for (int g = 0; g < G; ++g) out.cell_flux[static_cast<size_t>(g) * cells + i] = std::nan("");

  // The scattered flux at the dose point: at the last material surface directly, beyond an outer
  // void along rays (the radiance is conserved; a ray leaving at cosine μ reaches radius D at
  // cosine μ_D with R² (1 − μ²) = D² (1 − μ_D²), and dμ_D = (R/D)² μ/μ_D dμ).
  const double R = out.outer_material, ratio = R / r;
  for (int g = 0; g < G; ++g) {
    double phi = 0.0;
    for (int k = n / 2; k < n; ++k) {
      const double mu = quad.mu[k];
      const double mu_d = std::sqrt(1.0 - ratio * ratio * (1.0 - mu * mu));
      phi += quad.weight[k] * sol.surface[g * n + k] * (r == R ? 1.0 : ratio * ratio * mu / mu_d);
    }
    out.group_flux[g] = phi;
  }
  return out;
}

}  // namespace umbra::transport
