import math

import pytest

import umbra_core as uc

# NIST "Concrete, Ordinary" (Hubbell & Seltzer, NISTIR 5632, table 2), mass fractions.
ORDINARY_CONCRETE = {"H": 0.010000, "C": 0.001000, "O": 0.529107, "Na": 0.016000, "Mg": 0.002000,
                     "Al": 0.033872, "Si": 0.337021, "K": 0.013000, "Ca": 0.044000, "Fe": 0.014000}


@pytest.fixture
def water():
    return uc.Material({"H2O": 1.0}, 1.0)


@pytest.fixture
def lead():
    return uc.Material({"Pb": 1.0}, 11.35)


@pytest.fixture
def iron():
    return uc.Material({"Fe": 1.0}, 7.874)


@pytest.fixture
def concrete():
    return uc.Material(ORDINARY_CONCRETE, 2.3)


# --- Hostile input shared by the hostile-argument suites ---------------------------------------

class Raises:
    """An object whose every conversion, comparison and repr raises; it claims a length of 3."""

    def __float__(self):
        raise RuntimeError("float")

    def __index__(self):
        raise RuntimeError("index")

    def __repr__(self):
        raise RuntimeError("repr")

    def __iter__(self):
        raise RuntimeError("iter")

    def __len__(self):
        return 3

    def __getitem__(self, i):
        raise RuntimeError("getitem")

    def __hash__(self):
        return 1

    def __eq__(self, other):
        raise RuntimeError("eq")


#: Values that are wrong for most parameters: every type the module converts, degenerate numbers
#: and containers, and an object that raises from everything.
HOSTILE = [None, "AP", b"AP", 1, -1.0, math.nan, math.inf, -math.inf, 1e308, [], (), {}, [None],
           [uc.Layer(1.0)] * 3, Raises(), object(), [(1.0, 2.0)], [(math.nan, 1.0)], True]

#: What a call may raise for bad arguments (a RuntimeError comes from the caller's own objects).
DOCUMENTED = (TypeError, ValueError, OSError, RuntimeError, OverflowError)


def make_water():
    return uc.Material({"H2O": 1.0}, 1.0)


def make_layers():
    return [uc.Layer(5.0, make_water()), uc.Layer(1.0)]


def _fit():
    results = []
    for b in (1.1, 1.3, 1.6):
        r = uc.BuildupResult()
        r.buildup = {"q": b}
        results.append(r)
    return uc.BuildupFit([{"t": 1.0}, {"t": 2.0}, {"t": 3.0}], results)


_FIT = _fit()
_NEUTRONS = uc.Source("neutron", 2e6)
_DOSE = uc.calculate_dose([uc.Layer(1.0)], _NEUTRONS, "AP")

#: Every entry point as a call of two caller-supplied arguments a and b (the other arguments are
#: valid and made afresh for each call). Nothing here writes a file.
ENTRY_POINTS = {
    "Material": lambda a, b: uc.Material(a, b),
    "Material.density": lambda a, b: uc.Material({"H": 1.0}, a, b).nuclide_mass_fractions(),
    "Material.fraction": lambda a, b: uc.Material(a, 1.0, b).nuclide_mass_fractions(),
    "mass_mix": lambda a, b: uc.Material.mass_mix(make_water(), a, make_water(), b),
    "volume_mix": lambda a, b: uc.Material.volume_mix(a, 1.0, make_water(), b),
    "Layer": lambda a, b: repr(uc.Layer(a, b)),
    "Source": lambda a, b: repr(uc.Source(a, b)),
    "Source.energy": lambda a, b: repr(uc.Source("photon", a)),
    "Source.radionuclide": lambda a, b: uc.Source.radionuclide(a, min_energy_ev=b).energy,
    "Source.radionuclide options": lambda a, b: uc.Source.radionuclide("Co60", a, b, a, b),
    "Source.radionuclide_info": lambda a, b: uc.Source.radionuclide_info(a, min_intensity=b),
    "Source.radionuclide_info options": lambda a, b: uc.Source.radionuclide_info("Co60", b, a, a, b),
    "BuildupModel.linear": lambda a, b: uc.BuildupModel.linear(a),
    "BuildupModel.polynomial": lambda a, b: repr(uc.BuildupModel.polynomial(a)),
    "BuildupModel.taylor": lambda a, b: repr(uc.BuildupModel.taylor(a, b, a)),
    "BuildupModel.gp": lambda a, b: repr(uc.BuildupModel.gp(a, b)),
    "BuildupModel.gp response": lambda a, b: repr(uc.BuildupModel.gp("lead", a)),
    "BuildupModel.transport": lambda a, b: repr(uc.BuildupModel.transport(a, b, a)),
    "transport dose": lambda a, b: uc.calculate_dose([uc.Layer(1.0, make_water())], a, "AP",
                                                     uc.BuildupModel.transport(directions=4, cell_depth=b)),
    "neutron transport dose": lambda a, b: uc.calculate_dose([uc.Layer(1.0, make_water())], uc.Source("neutron", a),
                                                             "AP", uc.BuildupModel.transport(directions=4,
                                                                                             cell_depth=b)),
    "gp dose": lambda a, b: uc.calculate_photon_dose_rate(make_layers(), a, "AP", uc.BuildupModel.gp(["water", b])),
    "CalcResult.scale": lambda a, b: uc.calculate_flux(make_layers(), _NEUTRONS).scale(a),
    "BuildupResult.scale": lambda a, b: uc.BuildupResult().scale(a),
    "BuildupResult.mc": lambda a, b: setattr(uc.BuildupResult(), "mc", a),
    "BuildupResult.optical_thickness": lambda a, b: setattr(uc.BuildupResult(), "optical_thickness", a),
    "BuildupResult.from_dict": lambda a, b: uc.BuildupResult.from_dict(a),
    "BuildupResult.save": lambda a, b: uc.BuildupResult.save(a, "/nonexistent/dir/file.json"),
    "BuildupResult.load": lambda a, b: uc.BuildupResult.load(a),
    "InterpolationResult": lambda a, b: repr(uc.InterpolationResult(a, b)),
    "InterpolationResult flags": lambda a, b: repr(uc.InterpolationResult(a, a, b, b)),
    "layers": lambda a, b: uc.calculate_transmission(a, _NEUTRONS),
    "transmission": lambda a, b: uc.calculate_neutron_transmission_fraction(a, b),
    "energy_ev": lambda a, b: uc.calculate_neutron_transmission_fraction(make_layers(), a),
    "photon dose": lambda a, b: uc.calculate_photon_dose_rate(make_layers(), a, b),
    "calculate_dose": lambda a, b: uc.calculate_dose(make_layers(), uc.Source("photon", 1e6), a, b),
    "neutron dose": lambda a, b: uc.calculate_dose(make_layers(), _NEUTRONS, a, buildup=b),
    "model buildup": lambda a, b: uc.calculate_neutron_uncollided_flux(make_layers(), 2e6, a),
    "calculate_flux": lambda a, b: uc.calculate_flux(a, _NEUTRONS, b),
    "source": lambda a, b: uc.calculate_flux(make_layers(), a),
    "secondary": lambda a, b: uc.calculate_secondary_photon_dose(make_layers(), _NEUTRONS, a, b),
    "BuildupFit": lambda a, b: uc.BuildupFit(a, b),
    "interpolate": lambda a, b: _FIT.interpolate(a, warn=False, t=b),
    "Quantity": lambda a, b: repr(uc.Quantity.dose(a)),
    "importance_at": lambda a, b: uc.importance_at(make_layers(), _NEUTRONS, uc.Quantity.flux(), a),
    "grid_diagnostics": lambda a, b: uc.grid_diagnostics(a, make_layers()),
    "auto_energy_bounds": lambda a, b: uc.auto_energy_bounds(_NEUTRONS, a),
    "calculate_radionuclide_dose_rate": lambda a, b: uc.calculate_radionuclide_dose_rate(make_layers(), a, b, "AP"),
    "radionuclide dose options": lambda a, b: uc.calculate_radionuclide_dose_rate(
        make_layers(), "Co60", 1e6, a, b, xrays=a, min_energy_ev=b),
    "CalcResult.dose_rate": lambda a, b: _DOSE.dose_rate(a),
    "solve_thickness": lambda a, b: uc.solve_thickness(make_layers(), a, _NEUTRONS, b),
    "solve_thickness options": lambda a, b: uc.solve_thickness(
        make_layers(), 0, uc.Source("photon", 1e6), 1e-9, a, b, keep_dose_point=a),
    "build_weight_windows_maybe": lambda a, b: uc.build_weight_windows_maybe(
        [uc.Layer(1.0, make_water())], _NEUTRONS, uc.Quantity.flux(), a, b, 0.5),
    "calculate_sweep": lambda a, b: uc.calculate_sweep(make_layers(), "photon", a, "dose", b),
    "calculate_sweep options": lambda a, b: uc.calculate_sweep(
        make_layers(), "neutron", [1e6, 2e6], "flux", buildup=a, thickness=b, layer_index=0),
    "SourceShape": lambda a, b: repr(uc.SourceShape.cylinder(a, b, 1.0)),
    "SourceShape options": lambda a, b: repr(uc.SourceShape.disc((0, 0, -1), 1.0, a)),
    "SourceShape corners": lambda a, b: repr(uc.SourceShape.box(a, b, material=a)),
    "calculate_slab_dose": lambda a, b: uc.calculate_slab_dose(
        make_layers(), uc.SourceShape.line((0, 0, -5), (1, 0, -5)), uc.Source("photon", 1e6), a, b),
    "calculate_slab_dose options": lambda a, b: uc.calculate_slab_dose(
        make_layers(), uc.SourceShape.point((0, 0, -1)), uc.Source("photon", 1e6), (0, 0, 30), "AP", strength=a,
        max_evaluations=b),
    "calculate_slab_dose shape": lambda a, b: uc.calculate_slab_dose(
        make_layers(), a, uc.Source("photon", 1e6), (0, 0, 30), None, b, tolerance=b),
    "slab sweep": lambda a, b: uc.calculate_sweep(
        make_layers(), "photon", 1e6, "flux", shape=a, dose_point=b),
    "slab thickness": lambda a, b: uc.solve_thickness(
        make_layers(), 0, uc.Source("photon", 1e6), 1e-9, shape=uc.SourceShape.point((0, 0, -1)), dose_point=a,
        tolerance=b),
    "calculate_sweep grid": lambda a, b: uc.calculate_sweep(
        make_layers(), "photon", 1e6, "transmission", thickness=a, layer_index=b, grid=True),
}
