"""calculate_secondary_photon_dose for a 14.1 MeV neutron source behind 30 cm of stainless steel
304 and 70 cm of ordinary concrete: median time per call. Then laminated shields of alternating
water and iron: the coupled dose of 50, 100 and 200 layers of 0.05 cm (CPU time; the exponent of
the growth with the layer count), and a secondary-photon weight-window plan over 20 layers of
2.5 cm."""

import math
import statistics
import time

import umbra_core as uc


def main(repeats=101):
    steel = uc.Material({"C": 0.0008, "Si": 0.01, "P": 0.00045, "S": 0.0003, "Cr": 0.19, "Mn": 0.02,
                         "Fe": 0.6838, "Ni": 0.095}, 8.0)
    concrete = uc.Material({"H": 0.01, "C": 0.001, "O": 0.529107, "Na": 0.016, "Mg": 0.002,
                            "Al": 0.033872, "Si": 0.337021, "K": 0.013, "Ca": 0.044, "Fe": 0.014}, 2.3)
    layers = [uc.Layer(30.0, steel), uc.Layer(70.0, concrete)]
    source = uc.Source("neutron", 14.1e6)
    uc.calculate_secondary_photon_dose(layers, source, "AP")  # first use builds lookup tables
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        uc.calculate_secondary_photon_dose(layers, source, "AP")
        times.append(time.perf_counter() - t0)
    median = statistics.median(times) * 1e3
    print(f"calculate_secondary_photon_dose, 14.1 MeV, 30 cm SS304 + 70 cm concrete: {median:.2f} ms "
          f"(target <= 10 ms: ratio {median / 10:.2f})")

    water = uc.Material({"H2O": 1.0}, 1.0)
    iron = uc.Material({"Fe": 1.0}, 7.874)
    seconds = {}
    for n in (50, 100, 200):
        laminated = [uc.Layer(0.05, water if k % 2 else iron) for k in range(n)]
        t0 = time.process_time()
        uc.calculate_secondary_photon_dose(laminated, source, "AP")
        seconds[n] = time.process_time() - t0
        print(f"coupled dose, {n} alternating layers: {seconds[n]:.2f} s" + (" (target <= 1 s)" if n == 100 else ""))
    grow = math.log(seconds[200] / seconds[100]) / math.log(2)
    print(f"growth from 100 to 200 layers: layers^{grow:.1f} (target <= layers^2)")
    laminated = [uc.Layer(2.5, water if k % 2 else iron) for k in range(20)]
    t0 = time.process_time()
    uc.build_weight_windows_maybe(laminated, source, uc.Quantity.secondary_photon_dose("AP"), "photon")
    print(f"secondary-photon plan, 20 alternating layers: {time.process_time() - t0:.2f} s (target <= 2 s)")


if __name__ == "__main__":
    main()
