"""Weight windows for an OpenMC run of a point source in a spherical shield.

Plans the windows with umbra_core for 2 MeV neutrons at the centre of a 60 cm water sphere, tallied
as the AP dose at its surface: a radial mesh following the point-kernel importance and, with
energy_groups=11, eleven logarithmic energy groups from 1 meV to 1.1 x the source energy whose
lower bounds come from the point-kernel adjoint (slow neutrons deep in the water are rouletted,
fast ones heading out are split). Against an analog OpenMC run this plan gave 28 x the figure of
merit of the surface dose for this case, the one-group plan (energy_groups=0) 1.8 x
(docs/validation.md). The plan is turned into an openmc.WeightWindows on an openmc.SphericalMesh
and written to settings.xml. Runs the planning part anywhere; the OpenMC part where the openmc
Python package is importable.

Needs: pip install numpy (and openmc for the second part). The plan is explained in
docs/ww-plan.md.
"""

import sys

try:
    import numpy as np
except ImportError:
    sys.exit("NumPy is needed for this example: pip install numpy")

import umbra_core as uc

water = uc.Material({"H2O": 1.0}, 1.0)
layers = [uc.Layer(60.0, water)]
source = uc.Source("neutron", 2e6)

plan = uc.build_weight_windows_maybe(layers, source, uc.Quantity.dose("AP"), "neutron", energy_groups=11)
if plan is None:
    sys.exit("the shield is too thin for weight windows (under three e-folds)")
print(plan)
print("radial edges (cm):", " ".join(f"{r:.2f}" for r in plan.r_grid))

# The plan's lower bounds are (nE, nr): one row per energy group, one column per radial bin.
# OpenMC indexes a spherical mesh by (r, theta, phi) and the energy groups last, so the table is
# transposed to (nr, 1, 1, nE). plan.energy_bounds are the nE + 1 group edges in eV, ascending,
# and go to openmc.WeightWindows(energy_bounds=...) unchanged: group g of the plan, between
# energy_bounds[g] and energy_bounds[g + 1], is lower_ww[:, 0, 0, g].
lower = np.asarray(plan.lower_bounds)
n_e, n_r = lower.shape
lower_ww = lower.T.reshape(n_r, 1, 1, n_e)
edges = plan.energy_bounds
print(f"\n{n_e} energy groups x {n_r} radial bins; the lower bounds of each group, innermost to")
print("outermost bin (a neutron lighter than its bound is rouletted, one heavier than 5 x the bound split):")
for g in range(n_e):
    print(f"  group {g:2d}  {edges[g]:10.3e} - {edges[g + 1]:10.3e} eV   "
          + " ".join(f"{v:8.2g}" for v in lower_ww[:, 0, 0, g]))

try:
    import openmc
except ImportError:
    print("\nThe openmc Python package is not importable here: the plan above is what would be "
          "attached; install OpenMC to write the weight-window settings.")
    sys.exit(0)

mesh = openmc.SphericalMesh(r_grid=plan.r_grid)
windows = openmc.WeightWindows(mesh, lower_ww_bounds=lower_ww, upper_bound_ratio=5.0,
                               energy_bounds=plan.energy_bounds, particle_type="neutron")
settings = openmc.Settings()
settings.weight_windows = [windows]
settings.weight_windows_on = True
settings.export_to_xml()
print("wrote settings.xml with", lower_ww.size, "weight-window cells")
