"""Walls, pipes, drums and floors: extended sources behind parallel slabs.

Three everyday shielding questions answered with calculate_slab_dose:

1. A pipe carrying Co-60 runs 30 cm in front of a 30 cm concrete wall: what is the dose rate
   behind the wall, straight across and 2 m along it, and how thick must the wall be for
   2.5 µSv/h?
2. A 200 L drum of contaminated concrete rubble (Cs-137) stands behind a 2 cm steel plate: the
   dose rate at 1 m, with the drum's own self-absorption.
3. A contaminated floor patch (a disc of Cs-137) seen from 1 m above, bare and under 5 cm of lead.

Coordinates are in cm: the first slab's front face is the plane z = 0 and the slabs follow one
another towards +z. Run: python examples/slab_shielding.py
"""

import umbra_core as uc

CONCRETE = uc.Material({"H": 0.0221, "C": 0.002484, "O": 0.574930, "Na": 0.015208, "Mg": 0.001266,
                        "Al": 0.019953, "Si": 0.304627, "K": 0.010045, "Ca": 0.042951, "Fe": 0.006435},
                       2.3)  # ordinary concrete (PNNL-15870 compendium)
STEEL = uc.Material({"Fe": 0.98, "C": 0.02}, 7.85)
LEAD = uc.Material({"Pb": 1.0}, 11.35)
RUBBLE = uc.Material.volume_mix(CONCRETE, 0.65, uc.Material({"N": 0.78, "O": 0.22}, 0.0012), 0.35)


def photons_per_second(nuclide: str, becquerel: float) -> float:
    return becquerel * uc.Source.radionuclide_info(nuclide)["photons_per_decay"]


def pipe_behind_a_wall() -> None:
    co60 = uc.Source.radionuclide("Co60")
    # 4 m of pipe with 10 MBq of Co-60 per metre, along x, 30 cm in front of the wall.
    pipe = uc.SourceShape.line((-200, 0, -30), (200, 0, -30))
    strength = photons_per_second("Co60", 10e6 / 100)  # photons/s per cm
    wall = [uc.Layer(30, CONCRETE)]
    gp = uc.BuildupModel.gp("concrete")
    print("1. Co-60 pipe, 30 cm of concrete")
    for x in (0, 200):
        r = uc.calculate_slab_dose(wall, pipe, co60, (x, 0, 30 + 30), "H*(10)", buildup=gp, strength=strength)
        print(f"   30 cm behind the wall, {x / 100:.0f} m along: {r.dose_rate('uSv/h'):.3g} µSv/h "
              f"(build-up {r.buildup_factor:.2f}, quadrature error {r.relative_error:.1e})")
    target = 2.5 / 3.6e9  # 2.5 µSv/h in Sv/s
    t = uc.solve_thickness(wall, 0, co60, target, "H*(10)", gp, strength=strength, shape=pipe,
                           dose_point=(0, 0, 60))
    print(f"   wall for 2.5 µSv/h 30 cm behind it: {t:.1f} cm of concrete")


def drum_behind_steel() -> None:
    cs137 = uc.Source.radionuclide("Cs137")
    # A 200 L drum (57 cm across, 85 cm tall) standing 10 cm in front of the plate, 20 MBq in all.
    drum = uc.SourceShape.cylinder((0, 0, -10 - 28.6), 28.6, 85.0, axis="y", material=RUBBLE)
    strength = photons_per_second("Cs137", 20e6) / drum.measure  # photons/s per cm³
    plate = [uc.Layer(2, STEEL)]
    # One G-P medium per layer: the drum's contents first, then the plate.
    gp = uc.BuildupModel.gp(["concrete", "iron"])
    print("2. Cs-137 drum behind 2 cm of steel")
    for where, point in (("at the plate", (0, 42.5, 2.0)), ("1 m from the drum", (0, 42.5, 100 - 10 + 0.0))):
        r = uc.calculate_slab_dose(plate, drum, cs137, point, "H*(10)", buildup=gp, strength=strength)
        bare = uc.calculate_slab_dose([], drum, cs137, point, "H*(10)", buildup=uc.BuildupModel.gp("concrete"),
                                      strength=strength)
        print(f"   {where}: {r.dose_rate('uSv/h'):.3g} µSv/h behind the plate, "
              f"{bare.dose_rate('uSv/h'):.3g} µSv/h without it")


def floor_patch() -> None:
    cs137 = uc.Source.radionuclide("Cs137")
    # 1 kBq/cm² over a 1 m radius, 100 cm below the dose point; a lead sheet 5 cm above the floor.
    patch = uc.SourceShape.disc((0, 0, -5), 100.0, axis="z")
    strength = photons_per_second("Cs137", 1e3)  # photons/s per cm²
    print("3. Cs-137 floor patch, 1 m radius, dose 1 m above it")
    bare = uc.calculate_slab_dose([], patch, cs137, (0, 0, 95), "H*(10)", strength=strength)
    lead = uc.calculate_slab_dose([uc.Layer(5, LEAD)], patch, cs137, (0, 0, 95), "H*(10)",
                                  buildup=uc.BuildupModel.gp("lead"), strength=strength)
    print(f"   bare: {bare.dose_rate('uSv/h'):.3g} µSv/h; under 5 cm of lead: {lead.dose_rate('uSv/h'):.3g} µSv/h")


if __name__ == "__main__":
    pipe_behind_a_wall()
    drum_behind_steel()
    floor_patch()
