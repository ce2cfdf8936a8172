"""Quick start: dose rate behind a layered spherical shield.

A point source sits at the centre of 20 cm of water, 50 cm of ordinary concrete and 5 cm of lead;
the dose is taken at the outer surface (75 cm). For a Co-60 photon source (1.1732 and 1.3325 MeV,
one photon of each per decay) print the uncollided dose rate and the dose rate with the standard
photon build-up factors (ANSI/ANS-6.4.3 G-P, of lead, the outer medium), then 1 Ci of Cs-137 in
one call. For a 2 MeV neutron source print the removal-attenuated dose rate, which has no standard
build-up: neutrons need a Monte Carlo build-up. Last, the coupled neutron and secondary-photon
dose of a D-T source.

Needs: umbra_core only.
"""

import umbra_core as uc

water = uc.Material({"H2O": 1.0}, 1.0)
# NIST "Concrete, Ordinary" mass fractions, 2.3 g/cm3.
concrete = uc.Material({"H": 0.010000, "C": 0.001000, "O": 0.529107, "Na": 0.016000,
                        "Mg": 0.002000, "Al": 0.033872, "Si": 0.337021, "K": 0.013000,
                        "Ca": 0.044000, "Fe": 0.014000}, 2.3)
lead = uc.Material({"Pb": 1.0}, 11.35)
shield = [uc.Layer(20.0, water), uc.Layer(50.0, concrete), uc.Layer(5.0, lead)]
# The standard build-up of the outer medium for the whole shield (last-layer rule): with low-Z
# layers before the lead, Broder's per-layer sum (gp(["water", "concrete", "lead"])) overestimates B.
photon_buildup = uc.BuildupModel.gp("lead")  # exposure response (the default)

print("shield: 20 cm water, 50 cm ordinary concrete, 5 cm lead; dose at the outer surface, "
      f"{sum(layer.thickness for layer in shield):g} cm from the source\n")
print(f"{'source':16s} {'strength /s':>12s} {'tau':>7s} {'transmission':>13s} "
      f"{'dose Sv/h (AP)':>15s} {'with build-up':>14s} {'B':>6s}")

co60 = uc.Source("photon", [(1.1732e6, 1.0), (1.3325e6, 1.0)])
strength = 2 * 3.7e10  # 1 Ci of Co-60, two photons per decay
bare = uc.calculate_dose(shield, co60, "AP").scale(strength * 3600.0)  # photons per hour -> Sv/h
built = uc.calculate_dose(shield, co60, "AP", buildup=photon_buildup).scale(strength * 3600.0)
print(f"{'Co-60 photons':16s} {strength:12.3e} {bare.optical_thickness:7.2f} "
      f"{bare.transmission_fraction:13.3e} {bare.dose:15.3e} {built.dose:14.3e} "
      f"{built.buildup_factor:6.2f}")

n2 = uc.Source("neutron", 2e6)
strength = 1e9
neutron = uc.calculate_dose(shield, n2, "AP").scale(strength * 3600.0)
print(f"{'2 MeV neutrons':16s} {strength:12.3e} {neutron.optical_thickness:7.2f} "
      f"{neutron.transmission_fraction:13.3e} {neutron.dose:15.3e} {'none (below)':>14s}")
print("\nNeutrons: tau is a removal depth, and the point-kernel removal attenuation has no standard")
print("build-up factor (the G-P factors are for photons only). Against Monte Carlo the bare removal")
print("dose is neither accurate nor conservative (0.25-6.7 x OpenMC, docs/validation.md). What")
print("neutrons need is a Monte Carlo build-up: BuildupResult records from OpenMC runs of the same")
print("shield, fitted with BuildupFit and passed back as buildup= (examples/buildup_workflow.py).")

# The one-call dose rate of a radionuclide: its decay photons per second from the activity.
cs = uc.calculate_radionuclide_dose_rate(shield, "Cs-137", 3.7e10, "AP", buildup=photon_buildup)
print(f"\n1 Ci of Cs-137 behind the same shield, with the G-P build-up of lead (AP): "
      f"{cs.dose_rate('uSv/h'):.3e} uSv/h (B = {cs.buildup_factor:.2f})")

# Coupled dose of a 14.1 MeV (D-T) neutron source behind 30 cm of stainless steel 304 and 70 cm of
# ordinary concrete: the neutrons reaching the surface and the photons they produce on the way.
# Without a neutron build-up (neutron_buildup=, from a Monte Carlo run) the photons come from the
# removal-attenuated neutron flux only and miss those of the neutrons that scatter and slow down.
steel = uc.Material({"C": 0.0008, "Si": 0.01, "P": 0.00045, "S": 0.0003, "Cr": 0.19, "Mn": 0.02,
                     "Fe": 0.6838, "Ni": 0.095}, 8.0)
dt_shield = [uc.Layer(30.0, steel), uc.Layer(70.0, concrete)]
coupled = uc.calculate_secondary_photon_dose(dt_shield, uc.Source("neutron", 14.1e6), "AP")
per_hour = coupled.scale(1e10 * 3600.0)  # 1e10 n/s
print(f"\n14.1 MeV neutrons, 1e10 /s, behind 30 cm steel + 70 cm concrete (AP), Sv/h, no neutron build-up:")
print(f"  neutron {per_hour.neutron_dose:10.3e}   secondary photons {per_hour.secondary_photon_dose:10.3e}"
      f"   total {per_hour.total_dose:10.3e}")
