"""Photon transport in the shells: when the standard build-up has no answer.

A Cs-137 source in a shipping flask: a steel inner wall, an air gap, lead and a steel outer wall.
The G-P build-up factors belong to one medium each and to an infinite medium; the flask is four
layers with a void between them. BuildupModel.transport() solves the photon transport in the
flask itself (a one-dimensional discrete-ordinates solve with the compiled-in photo-atomic data,
fluorescence included), for any material, layering and response.

1. The dose rate at 1 m from the flask's centre: no build-up, G-P (lead), transport.
2. What reaches the surface: the scattered spectrum by energy band, with lead's K X-rays.
3. The lead thickness for 2 µSv/h at 1 m, with G-P and with transport.

Run: python examples/photon_transport.py
"""

import umbra_core as uc

STEEL = uc.Material({"Fe": 0.98, "C": 0.02}, 7.85)
LEAD = uc.Material({"Pb": 1.0}, 11.35)
CS137 = uc.Source.radionuclide("Cs137")
ACTIVITY = 50e9  # Bq
PHOTONS = ACTIVITY * uc.Source.radionuclide_info("Cs137")["photons_per_decay"]


def flask(lead_cm: float) -> list:
    inner = [uc.Layer(3.0), uc.Layer(1.0, STEEL), uc.Layer(0.5), uc.Layer(lead_cm, LEAD), uc.Layer(2.0, STEEL)]
    outside = 100.0 - sum(layer.thickness for layer in inner)  # air to the dose point at 1 m
    return inner + [uc.Layer(outside)]


def dose_rates() -> None:
    print("1. Cs-137 flask (3 cm cavity, 1 cm steel, 0.5 cm gap, 8 cm lead, 2 cm steel), dose at 1 m")
    for name, model in (("no build-up", None), ("G-P (lead)", uc.BuildupModel.gp("lead")),
                        ("transport", uc.BuildupModel.transport())):
        r = uc.calculate_dose(flask(8.0), CS137, "AP", buildup=model)
        print(f"   {name:12s} {r.dose * PHOTONS * 3.6e9:8.3g} µSv/h   (build-up factor {r.buildup_factor:.2f})")


def surface_spectrum() -> None:
    r = uc.calculate_dose(flask(8.0), CS137, "AP", buildup=uc.BuildupModel.transport())
    t = r.transport
    bounds, flux = t["group_bounds_ev"], t["group_flux"]
    bands = [(600e3, 30e6), (300e3, 600e3), (150e3, 300e3), (90e3, 150e3), (70e3, 90e3), (1e3, 70e3)]
    total = sum(flux) + sum(t["line_uncollided_flux"])
    print("2. Photons at 1 m per source photon: uncollided "
          f"{sum(t['line_uncollided_flux']) / total:.1%} of the flux; scattered and secondary by band:")
    for lo, hi in bands:
        part = sum(f for f, top, bottom in zip(flux, bounds, bounds[1:]) if lo <= (top * bottom) ** 0.5 < hi)
        print(f"   {lo / 1e3:5.0f}-{min(hi, 662e3) / 1e3:<5.0f} keV {part / total:6.1%}" +
              ("   (lead's K X-rays, 72-88 keV)" if lo == 70e3 else ""))
    print(f"   the solve: {t['iterations']} iterations, balance {t['balance']:.1e}, converged {t['converged']}")


def lead_for_a_dose_rate() -> None:
    target = 2.0 / 3.6e9 / PHOTONS  # Sv per photon for 2 µSv/h
    print("3. Lead for 2 µSv/h at 1 m")
    for name, model in (("G-P (lead)", uc.BuildupModel.gp("lead")), ("transport", uc.BuildupModel.transport())):
        t = uc.solve_thickness(flask(8.0), 3, CS137, target, "AP", model, keep_dose_point=True)
        print(f"   {name:12s} {t:.2f} cm")


if __name__ == "__main__":
    dose_rates()
    surface_spectrum()
    lead_for_a_dose_rate()
