"""build_weight_windows_maybe: the flux quantity on a 100 cm ordinary-concrete sphere at 2 MeV,
and the secondary-photon-dose quantity on 30 cm stainless steel 304 + 70 cm ordinary concrete at
14.1 MeV."""


import umbra_core as uc
from timing import median_time



def main():
    concrete = uc.Material({"H": 0.01, "C": 0.001, "O": 0.529107, "Na": 0.016, "Mg": 0.002, "Al": 0.033872,
                            "Si": 0.337021, "K": 0.013, "Ca": 0.044, "Fe": 0.014}, 2.3)
    steel = uc.Material({"C": 0.0008, "Si": 0.01, "P": 0.00045, "S": 0.0003, "Cr": 0.19, "Mn": 0.02,
                         "Fe": 0.6838, "Ni": 0.095}, 8.0)
    flux = median_time(lambda: uc.build_weight_windows_maybe([uc.Layer(100.0, concrete)], uc.Source("neutron", 2e6),
                                                             uc.Quantity.flux(), "neutron"), 21)
    print(f"plan, flux, 100 cm concrete, 2 MeV: {flux * 1e3:.2f} ms (target < 20 ms: ratio {flux * 1e3 / 20:.2f})")
    secondary = median_time(lambda: uc.build_weight_windows_maybe(
        [uc.Layer(30.0, steel), uc.Layer(70.0, concrete)], uc.Source("neutron", 14.1e6),
        uc.Quantity.secondary_photon_dose("AP"), "photon"), 3)
    print(f"plan, secondary-photon dose, 30 cm SS304 + 70 cm concrete, 14.1 MeV: {secondary:.2f} s "
          f"(target < 1 s: ratio {secondary:.2f})")


if __name__ == "__main__":
    main()
