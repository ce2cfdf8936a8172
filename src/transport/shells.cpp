/*
 * Turns a stack of layers into what a spherical transport solve needs and carries its result to
 * the dose point. The layers become merged shells, the shells become radial cells, and the
 * uncollided beam is integrated over those cells to build the first-collision source. The
 * scattered solve then runs on the same mesh, and its outgoing surface flux is projected outward.
 * The medium index returned by the callback ties the steps together, since it selects the entries
 * of sigma and media, while kVoidCell marks cells that have neither.
 */
#include "transport/shells.hpp"

#include <cmath>
#include <string>

namespace umbra::transport {

Result<ShellStack> material_shells(std::span<const types::Layer> layers,
                                   const std::function<Result<int>(const Material&)>& medium_of) {
  ShellStack out;
  double r = 0.0;
  for (const auto& layer : layers) {
    const double inner = r;
    r += layer.thickness;
    // r has already advanced, so a void creates no shell yet still moves the later ones outward.
    if (!layer.material || layer.thickness <= 0.0) continue;
    if (out.shells.empty()) out.cavity = inner;
    auto m = medium_of(*layer.material);
    if (!m) return std::unexpected(m.error());
    // Exact equality works because inner is the same running sum that was stored as the previous
    // outer radius.
    if (!out.shells.empty() && out.shells.back().outer == inner && out.shells.back().medium == *m)
      out.shells.back().outer = r;
    else
      out.shells.push_back({inner, r, *m});
  }
  out.dose_point = r;
  return out;
}

SnMesh lattice_mesh(const ShellStack& stack, std::span<const double> sigma, double cell_depth,
                    double max_cells) {
  SnMesh mesh;
  if (stack.shells.empty()) return mesh;
  mesh.radius.push_back(stack.cavity);
  // Runs on across shells, so the lattice does not restart at a boundary; voids add nothing to it.
  double depth = 0.0;
  for (const Shell& s : stack.shells) {
    if (s.inner > mesh.radius.back()) {  // a void since the last material: one cell
      mesh.radius.push_back(s.inner);
      mesh.medium.push_back(kVoidCell);
    }
    const double sig = sigma[s.medium], step = cell_depth;
    // With step 0.1, depth 0.25, sig 0.5 and a shell 1 cm thick, end is 0.75 and k runs from 3 to
    // 7, placing points 0.1, 0.3, 0.5, 0.7 and 0.9 cm into the shell.
    const double end = depth + sig * (s.outer - s.inner);
    // (A shield far beyond the cap's depth stops adding cells early; the caller then refuses it.)
    for (double k = std::floor(depth / step) + 1.0; k * step < end && mesh.medium.size() <= max_cells;
         k += 1.0) {
      const double x = s.inner + (k * step - depth) / sig;
      // Rounding can put a point on a boundary; dropping it avoids a cell of zero width.
      if (x > mesh.radius.back() && x < s.outer) {
        mesh.radius.push_back(x);
        mesh.medium.push_back(s.medium);
      }
    }
    mesh.radius.push_back(s.outer);
    mesh.medium.push_back(s.medium);
    depth = end;
  }
  return mesh;
}

size_t highest_line(const SpectrumLines& lines) {
  size_t top = 0;
  for (size_t l = 1; l < lines.size(); ++l)
    if (lines[l].first > lines[top].first) top = l;
  return top;
}

Result<SnMesh> transport_mesh(const ShellStack& stack, std::span<const double> sigma, double cell_depth,
                              int directions, double max_cell_directions) {
  // At 64000 cell-directions and 16 directions the cap is 4000 cells; the lattice may reach 4001,
  // just enough for the test below to refuse it.
  SnMesh mesh = lattice_mesh(stack, sigma, cell_depth, max_cell_directions / directions);
  const int cells = mesh.cells();
  if (static_cast<double>(cells) * directions > max_cell_directions)
    return fail(err::LimitExceeded{"transport mesh of " + std::to_string(cells) + " cells and " +
                                   std::to_string(directions) + " directions exceeds " +
                                   std::to_string(static_cast<long>(max_cell_directions)) +
                                   " cell-directions: use fewer directions or a larger cell_depth"});
  return mesh;
}

std::vector<double> beam_paths(const SnMesh& mesh, const std::function<double(int)>& sigma) {
  const int cells = mesh.cells();
  std::vector<double> out(cells + 1, 0.0);
  double tau = 0.0;
  for (int i = 0; i < cells; ++i) {
    if (mesh.medium[i] == kVoidCell) continue;
    const double dr = mesh.radius[i + 1] - mesh.radius[i];
    const double sig = sigma(static_cast<int>(mesh.medium[i]));
    // expm1 keeps the digits of 1 − e^(−sig·dr) in thin cells; without attenuation the integral
    // reduces to dr.
    out[i] = sig > 0.0 ? std::exp(-tau) * -std::expm1(-sig * dr) / sig : std::exp(-tau) * dr;
    tau += sig * dr;
  }
  out[cells] = tau;
  return out;
}

std::vector<double> dose_point_flux(const SnSolution& solution, const Quadrature& quadrature, double R,
                                    double r) {
  const SnSolution& sol = solution;
  const Quadrature& quad = quadrature;
  // A ray leaving at cosine μ reaches radius r at cosine μ_r with R² (1 − μ²) = r² (1 − μ_r²), and
  // dμ_r = (R/r)² μ/μ_r dμ.
  const int n = quad.size();
  const double ratio = R / r;
  std::vector<double> out(sol.groups, 0.0);
  for (int g = 0; g < sol.groups; ++g) {
    double phi = 0.0;
    for (int k = n / 2; k < n; ++k) {
      const double mu = quad.mu[k];
      // Needs r ≥ R to keep the root real. For R = 1, r = 2 and μ = 0.6, μ_r is about 0.917 and
      // the weight's factor about 0.164.
      const double mu_d = std::sqrt(1.0 - ratio * ratio * (1.0 - mu * mu));
      phi += quad.weight[k] * sol.surface[g * n + k] * (r == R ? 1.0 : ratio * ratio * mu / mu_d);
    }
    out[g] = phi;
  }
  return out;
}

void solve_scattered(TransportSolution& out, const SnMesh& mesh, std::span<const GroupMedium* const> media,
                     const Quadrature& quadrature, std::span<const double> source, int groups,
                     double tolerance, const StopCheck& stop) {
  SnControls controls;
  controls.tolerance = tolerance;
  controls.stop = stop;
  const SnSolution sol = solve(mesh, media, quadrature, source, groups, controls);
  out.iterations = sol.iterations;
  out.residual = sol.residual;
  out.balance = sol.balance;
  out.converged = sol.converged;
  // A stopped solve still fills the fluxes below with whatever it had reached, so check this flag
  // before using them.
  out.stopped = sol.stopped;
  out.cell_flux = sol.scalar;
  const int cells = mesh.cells();
  for (int i = 0; i < cells; ++i)  // a void's flux is not computed
    if (mesh.medium[i] == kVoidCell)
      for (int g = 0; g < groups; ++g) out.cell_flux[static_cast<size_t>(g) * cells + i] = std::nan("");
  // The scattered flux at the dose point: at the last material surface directly, beyond an outer
  // void along rays.
  out.group_flux = dose_point_flux(sol, quadrature, out.outer_material, out.dose_point);
}

}  // namespace umbra::transport
