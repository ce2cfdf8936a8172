#pragma once
//! The geometry a transport solve shares between particles: the material shells of the layers
//! (touching layers of one composition are one shell), the radial mesh on a lattice even in
//! optical depth, and the scattered flux carried from the last material surface to the dose point.

#include <functional>
#include <span>
#include <vector>

#include "error.hpp"
#include "material.hpp"
#include "stop.hpp"
#include "transport/sn_solver.hpp"
#include "transport/solution.hpp"
#include "types.hpp"

namespace umbra::transport {

//! A material shell: its radii and its composition's index.
struct Shell {
  double inner, outer;
  int medium;
};

//! The shells of a stack of layers.
struct ShellStack {
  std::vector<Shell> shells;
  double cavity = 0.0;      //!< radius of the void around the source
  double dose_point = 0.0;  //!< the stack's outer radius
  double outer_material() const { return shells.empty() ? dose_point : shells.back().outer; }
};

//! The shells of the layers; `medium_of` gives the composition index of a layer's material (equal
//! compositions the same index), or the error that ends the call.
Result<ShellStack> material_shells(std::span<const types::Layer> layers,
                                   const std::function<Result<int>(const Material&)>& medium_of);

//! The radial mesh: the shells' boundaries (a void between two shells one cell) and a lattice of
//! `cell_depth` in optical depth counted from the cavity, sigma[m] the cross section of medium m
//! that measures it. Cells stop being added once they pass `max_cells`.
SnMesh lattice_mesh(const ShellStack& stack, std::span<const double> sigma, double cell_depth,
                    double max_cells);

//! The index of the highest-energy line of a spectrum (the first of equal ones).
size_t highest_line(const SpectrumLines& lines);

//! The solve's mesh: lattice_mesh at `cell_depth` with sigma[m] the cross section of medium m at the
//! highest source line, refused (LimitExceeded) beyond `max_cell_directions` cells × directions.
Result<SnMesh> transport_mesh(const ShellStack& stack, std::span<const double> sigma, double cell_depth,
                              int directions, double max_cell_directions);

//! ∫ e^{−τ(r)} dr over each cell of the mesh for a beam with cross section sigma[m] in medium m,
//! and the optical depth of the whole mesh (its last element).
std::vector<double> beam_paths(const SnMesh& mesh, const std::function<double(int)>& sigma);

//! The scattered flux of each group at the dose point r from the angular flux leaving the last
//! material surface R (beyond an outer void along rays, whose radiance is conserved).
std::vector<double> dose_point_flux(const SnSolution& solution, const Quadrature& quadrature, double R,
                                    double r);

//! Solves the scattered particles from the first-collision source and fills `out`: the
//! convergence, the radial profile (NaN in a void between two materials) and the flux of each group
//! at its dose point (out.outer_material and out.dose_point set).
void solve_scattered(TransportSolution& out, const SnMesh& mesh, std::span<const GroupMedium* const> media,
                     const Quadrature& quadrature, std::span<const double> source, int groups,
                     double tolerance, const StopCheck& stop);

}  // namespace umbra::transport
