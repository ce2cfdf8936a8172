"""Quick start: shield materials and their nuclide mass fractions.

Builds the materials of a water / concrete / lead shield, mixes a borated polyethylene, and
prints what the point-kernel calculations see of them: nuclide mass fractions and densities.
"""

import umbra_core as uc

water = uc.Material({"H2O": 1.0}, 1.0)
# Ordinary concrete (NIST "Concrete, Ordinary" elemental mass fractions), 2.3 g/cm3.
concrete = uc.Material({"H": 0.022100, "C": 0.002484, "O": 0.574930, "Na": 0.015208,
                        "Mg": 0.001266, "Al": 0.019953, "Si": 0.304627, "K": 0.010045,
                        "Ca": 0.042951, "Fe": 0.006435}, 2.3)
lead = uc.Material({"Pb": 1.0}, 11.35)
polyethylene = uc.Material({"C": 1, "H": 2}, 0.94, fraction="atom")
boron_carbide = uc.Material({"B4C": 1.0}, 2.52)
borated_poly = uc.Material.mass_mix(polyethylene, 0.95, boron_carbide, 0.05)

for name, material in [("water", water), ("ordinary concrete", concrete), ("lead", lead),
                       ("5 % borated polyethylene", borated_poly)]:
    fractions = material.nuclide_mass_fractions()
    top = sorted(fractions.items(), key=lambda kv: -kv[1])[:4]
    print(f"{name:26s} {material.density:7.4f} g/cm3  {len(fractions):3d} nuclides  " +
          ", ".join(f"{n} {f:.4f}" for n, f in top))
