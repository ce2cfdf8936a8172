"""Neutron transport in the shells: a D-T generator's bunker wall without Monte Carlo.

A 14.1 MeV neutron source (a D-T generator, 1e10 n/s) at the centre of a room: 2 m of air, then an
ordinary concrete wall, optionally lined inside with borated polyethylene. The removal kernel is a
fast-neutron estimate only; BuildupModel.transport() solves the neutron transport in the layers
(109 groups from the compiled-in evaluations, self-shielded, thermal groups included).

1. The neutron dose rate outside walls of 50-150 cm: removal kernel against transport.
2. What leaves the wall: the spectrum by energy band.
3. The concrete thickness for 10 µSv/h, without and with a 10 cm polyethylene liner.

Run: python examples/neutron_transport.py
"""

import umbra_core as uc

CONCRETE = uc.Material({"H": 0.01, "C": 0.001, "O": 0.529107, "Na": 0.016, "Mg": 0.002, "Al": 0.033872,
                        "Si": 0.337021, "K": 0.013, "Ca": 0.044, "Fe": 0.014}, 2.3)
BPE = uc.Material({"C2H4": 0.95, "B": 0.05}, 0.95)  # polyethylene with 5 % boron by mass
DT = uc.Source("neutron", 14.1e6)
STRENGTH = 1e10  # neutrons per second
T = uc.BuildupModel.transport()


def bunker(concrete_cm: float, liner_cm: float = 0.0) -> list:
    layers = [uc.Layer(200.0 - liner_cm)]
    if liner_cm:
        layers.append(uc.Layer(liner_cm, BPE))
    return layers + [uc.Layer(concrete_cm, CONCRETE)]


def usv_h(result) -> float:
    return result.scale(STRENGTH).dose_rate("uSv/h")


def dose_rates() -> None:
    print("1. 1e10 n/s of 14.1 MeV neutrons behind 2 m of air and a concrete wall: neutron dose outside")
    for cm in (50.0, 100.0, 150.0):
        removal = uc.calculate_dose(bunker(cm), DT, "AP")
        transport = uc.calculate_dose(bunker(cm), DT, "AP", buildup=T)
        print(f"   {cm:5.0f} cm: removal kernel {usv_h(removal):9.3g} µSv/h, transport {usv_h(transport):9.3g} µSv/h "
              f"(factor {transport.buildup_factor:.2f}, converged {transport.transport['converged']})")


def leaving_spectrum() -> None:
    t = uc.calculate_flux(bunker(100.0), DT, buildup=T).transport
    bounds, flux = t["group_bounds_ev"], t["group_flux"]
    bands = [("thermal (< 0.4 eV)", 0.0, 0.4), ("epithermal (0.4 eV-100 keV)", 0.4, 1e5),
             ("fast (0.1-10 MeV)", 1e5, 1e7), ("above 10 MeV", 1e7, 2e7)]
    total = sum(flux) + sum(t["line_uncollided_flux"])
    print("2. What leaves 100 cm of concrete, share of the neutron flux")
    for name, lo, hi in bands:
        share = sum(f for g, f in enumerate(flux) if lo <= (bounds[g] * bounds[g + 1]) ** 0.5 < hi) / total
        print(f"   {name:28s} {share:6.1%}")
    print(f"   {'uncollided 14.1 MeV':28s} {sum(t['line_uncollided_flux']) / total:6.1%}")


def design() -> None:
    print("3. Concrete for 10 µSv/h outside (transport)")
    for liner in (0.0, 10.0):
        d = uc.solve_thickness(bunker(100.0, liner), len(bunker(100.0, liner)) - 1, DT, 10.0 / 3.6e9, "AP", T,
                               STRENGTH)
        print(f"   liner {liner:4.0f} cm borated polyethylene: {d:6.1f} cm of concrete")


if __name__ == "__main__":
    dose_rates()
    leaving_spectrum()
    design()
