"""A broad set of umbra_core results as text (floats in hex, reprs, warnings and error messages),
for checking that a change leaves every result bit for bit as it was:

    .venv/bin/python tools/result_dump.py > before.txt   # with the old build installed
    .venv/bin/python tools/result_dump.py > after.txt    # with the new one
    diff before.txt after.txt

Object addresses in reprs are masked; everything else is deterministic."""
import math
import os
import pickle
import re
import tempfile
import warnings

import umbra_core as u

out = []
def emit(label, value):
    def fmt(v):
        if isinstance(v, float):
            return v.hex()
        if isinstance(v, (list, tuple)):
            return "[" + ",".join(fmt(x) for x in v) + "]"
        if isinstance(v, dict):
            return "{" + ",".join(f"{k}:{fmt(v[k])}" for k in sorted(v, key=str)) + "}"
        return repr(v)
    out.append(f"{label} {fmt(value)}")

def call(label, f, *a, **k):
    try:
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            r = f(*a, **k)
        for x in w:
            emit(label + " warn", str(x.message))
        return r
    except Exception as e:
        emit(label + " error", f"{type(e).__name__}: {e}")
        return None

def result(label, r):
    if r is None:
        return
    emit(label + " repr", repr(r))
    emit(label + " str", str(r))
    for name in ("flux", "dose", "optical_thickness", "transmission_fraction", "buildup_factor",
                 "total_distance_cm", "source_strength", "neutron_dose", "secondary_photon_dose", "total_dose"):
        if hasattr(r, name):
            emit(f"{label}.{name}", getattr(r, name))
    if hasattr(r, "scale"):
        s = r.scale(3.7e10)
        emit(label + " scaled", repr(s))

water = u.Material({"H": 0.111894, "O": 0.888106}, 1.0)
concrete = u.Material({"H": 0.01, "O": 0.532, "Si": 0.337, "Ca": 0.044, "Al": 0.034, "Fe": 0.014, "Na": 0.029}, 2.3)
lead = u.Material({"Pb": 1.0}, 11.35)
steel = u.Material({"Fe": 0.70, "Cr": 0.19, "Ni": 0.10, "Mn": 0.01}, 7.9)
poly = u.Material({"C": 1, "H": 2}, 0.94, fraction="atom")
w = u.Material({"W": 1.0}, 19.3)
cd = u.Material({"Cd113": 1.0}, 8.65)
mix = u.Material.mass_mix(water, 0.3, concrete, 0.7)
vmix = u.Material.volume_mix(lead, 0.5, poly, 0.5)
mats = {"water": water, "concrete": concrete, "lead": lead, "steel": steel, "poly": poly, "W": w,
        "Cd113": cd, "mix": mix, "vmix": vmix}
for n, m in mats.items():
    emit(f"mat {n} repr", repr(m))
    emit(f"mat {n} fractions", m.nuclide_mass_fractions())
    emit(f"mat {n} density", m.density)

shields = {
    "water30": [u.Layer(30, water)],
    "void+lead": [u.Layer(10), u.Layer(5, lead)],
    "steel+concrete": [u.Layer(30, steel), u.Layer(70, concrete)],
    "mixed": [u.Layer(2, cd), u.Layer(20, poly), u.Layer(3, w), u.Layer(40, mix), u.Layer(5, vmix)],
    "split": [u.Layer(10, steel), u.Layer(10, steel), u.Layer(1, water)],
}
energies = [1e-5, 0.0253, 1.0, 1e3, 1e5, 1e6, 2e6, 14.1e6, 19e6]
pe = [1e4, 3e4, 1e5, 6.62e5, 1.25e6, 3e6, 1e7]
geoms = ["AP", "PA", "LLAT", "RLAT", "ROT", "ISO"]
models = [None, u.BuildupModel.none(), u.BuildupModel.linear(0.3), u.BuildupModel.polynomial([1, 0.5, 0.01]),
          u.BuildupModel.taylor(2.0, -0.1, 0.05), u.BuildupModel.constant(2.5)]
for s, layers in shields.items():
    for e in energies:
        emit(f"nT {s} {e}", call("nT", u.calculate_neutron_transmission_fraction, layers, e))
        for i, m in enumerate(models):
            result(f"nflux {s} {e} {i}", call("nflux", u.calculate_neutron_uncollided_flux, layers, e, m))
        for g in geoms:
            result(f"ndose {s} {e} {g}", call("ndose", u.calculate_neutron_dose_rate, layers, e, g, models[2]))
    for e in pe:
        emit(f"pT {s} {e}", call("pT", u.calculate_photon_transmission_fraction, layers, e))
        for i, m in enumerate(models):
            result(f"pflux {s} {e} {i}", call("pflux", u.calculate_photon_uncollided_flux, layers, e, m))
        for g in geoms:
            result(f"pdose {s} {e} {g}", call("pdose", u.calculate_photon_dose_rate, layers, e, g, models[3]))
    spec = [(1e6, 0.3), (2e6, 0.5), (14e6, 0.2)]
    emit(f"nTspec {s}", call("nTs", u.calculate_neutron_transmission_fraction, layers, spec))
    for src in [u.Source("neutron", 14.1e6), u.Source("photon", 1.25e6), u.Source("neutron", spec),
                u.Source.radionuclide("Co60"), u.Source.radionuclide("Cs137")]:
        tag = f"{s} {src!r}"
        emit("T " + tag, call("T", u.calculate_transmission, layers, src))
        result("flux " + tag, call("flux", u.calculate_flux, layers, src))
        for g in geoms:
            result(f"dose {g} " + tag, call("dose", u.calculate_dose, layers, src, g))
        if src.particle == "photon":
            for med in ["water", "lead", "concrete", "iron"]:
                result(f"dose gp {med} " + tag, call("dosegp", u.calculate_dose, layers, src, "AP",
                                                     u.BuildupModel.gp(med)))
    result(f"sec {s}", call("sec", u.calculate_secondary_photon_dose, layers, u.Source("neutron", 14.1e6), "AP"))
    result(f"sec2 {s}", call("sec", u.calculate_secondary_photon_dose, layers, u.Source("neutron", 2e6), "ISO",
                             u.BuildupModel.linear(0.2)))
    for q in [u.Quantity.flux(), u.Quantity.dose("AP"), u.Quantity.secondary_photon_dose("AP")]:
        src = u.Source("neutron", 14.1e6)
        g = call("grid", u.build_radial_grid, layers, src, q, 1.0, 0.5)
        emit(f"grid {s} {q!r}", g)
        emit(f"imp {s} {q!r}", call("imp", u.importance_at, layers, src, q, 5.0))
        for tp in ["neutron", "photon"]:
            for groups in [0, None, 3]:
                p = call("ww", u.build_weight_windows_maybe, layers, src, q, tp, 1.0, 0.5, groups)
                emit(f"ww {s} {q!r} {tp} {groups}", None if p is None else
                     (repr(p), p.r_grid, p.energy_bounds, p.lower_bounds, p.tau_total))
        if g:
            d = u.grid_diagnostics(g, layers)
            emit(f"diag {s} {q!r}", (repr(d), d.n_bins, d.min_bin_width_cm, d.max_bin_width_cm, d.bins_in_voids,
                                      d.total_thickness_cm))
for tp in ["neutron", "photon"]:
    for src in [u.Source("neutron", 14.1e6), u.Source("photon", 1.25e6), u.Source.radionuclide("Co60")]:
        emit(f"aeb {src!r} {tp}", call("aeb", u.auto_energy_bounds, src, tp))
for nuc in ["Co60", "Cs137", "Am241", "U238", "Ir192"]:
    emit(f"rinfo {nuc}", call("rinfo", u.Source.radionuclide_info, nuc))
    emit(f"rinfo nod {nuc}", call("rinfo", u.Source.radionuclide_info, nuc, False, False, 1e5, 0.01))

# build-up records, fits
recs, pts = [], []
for t in [5.0, 10.0, 20.0, 40.0, 60.0]:
    r = u.BuildupResult()
    r.mc = {"flux-photon": 2.0 * math.exp(-0.1 * t) * (1 + 0.3 * t), "dose-AP-photon": 1e-3 * math.exp(-0.1 * t) * (1 + 0.2 * t),
            "dose-PA-neutron": 1e-4 * math.exp(-0.05 * t), "dose-AP-secondary-photon": 3e-6 * math.exp(-0.04 * t)}
    r.mc_std_dev = {k: 0.03 * v for k, v in r.mc.items()}
    r.pk = {k: v / (1 + 0.25 * t) for k, v in r.mc.items()}
    r.buildup = {k: r.mc[k] / r.pk[k] for k in r.mc}
    r.optical_thickness = 0.1 * t
    call("synth", r.synthesize_dose_totals)
    emit(f"rec {t}", repr(r))
    emit(f"rec {t} dict", r.to_dict())
    recs.append(r)
    pts.append({"t": t})
emit("scaled rec", repr(recs[0].scale(2.5e3)))
with tempfile.TemporaryDirectory() as d:
    p = os.path.join(d, "r.json")
    u.BuildupResult.save(recs, p)
    emit("saved", open(p).read())
    emit("loaded", [repr(x) for x in u.BuildupResult.load(p)])
fit = call("fit", u.BuildupFit, pts, recs)
if fit is not None:
    emit("fit repr", repr(fit))
    emit("fit q", fit.available_quantities)
    emit("fit ranges", fit.axis_ranges)
    for q in fit.available_quantities + [None, "flux-neutron"]:
        for t in [5.0, 12.5, 33.0, 60.0, 80.0, 1.0]:
            r = call("interp", fit.interpolate, q, True, t=t)
            if r is not None:
                emit(f"interp {q} {t}", (repr(r), r.value, r.sigma, r.is_extrapolated, r.extrapolated_axes))
pts2 = [{"t": t, "e": e} for t in [5.0, 10.0, 20.0, 40.0] for e in [1.0, 2.0, 5.0]]
recs2 = []
for p in pts2:
    r = u.BuildupResult()
    r.mc = {"flux-photon": math.exp(-0.1 * p["t"] / p["e"]) * (1 + 0.1 * p["t"])}
    r.mc_std_dev = {"flux-photon": 0.02 * r.mc["flux-photon"]}
    r.pk = {"flux-photon": math.exp(-0.1 * p["t"] / p["e"])}
    r.buildup = {"flux-photon": 1 + 0.1 * p["t"]}
    recs2.append(r)
fit2 = call("fit2", u.BuildupFit, pts2, recs2)
if fit2 is not None:
    for t, e in [(7.0, 1.5), (30.0, 4.0), (50.0, 6.0)]:
        r = call("interp2", fit2.interpolate, "flux-photon", False, t=t, e=e)
        if r is not None:
            emit(f"interp2 {t} {e}", (repr(r), r.value, r.sigma, r.is_extrapolated))
    ir = call("i", fit2.interpolate, "flux-photon", t=10.0, e=2.0)
    for s, layers in list(shields.items())[:2]:
        result(f"dose ir {s}", call("doseir", u.calculate_dose, layers, u.Source("photon", 1e6), "AP", ir))
        result(f"dose br {s}", call("dosebr", u.calculate_dose, layers, u.Source("photon", 1e6), "AP", recs[1]))
        result(f"flux br {s}", call("fluxbr", u.calculate_flux, layers, u.Source("photon", 1e6), recs[1]))
# errors
for label, f, a in [
    ("bad mat", u.Material, ({"Xx": 1}, 1.0)), ("neg dens", u.Material, ({"H": 1}, -1.0)),
    ("bad energy", u.calculate_neutron_transmission_fraction, ([u.Layer(1, water)], -1.0)),
    ("bad geom", u.calculate_photon_dose_rate, ([u.Layer(1, water)], 1e6, "XX")),
    ("bad layer", u.Layer, (-1.0, water)), ("bad src", u.Source, ("proton", 1e6)),
    ("bad nuclide", u.Source.radionuclide, ("Xx999",)),
    ("bad grid", u.build_radial_grid, ([u.Layer(10, water)], u.Source("neutron", 1e6), u.Quantity.flux(), 1e-8)),
    ("bad poly", u.BuildupModel.polynomial, ([],)), ("bad gp", u.BuildupModel.gp, ("unobtainium",)),
    ("bad fit", u.BuildupFit, ([], [])),
]:
    call(label, f, *a)
    emit(label, "done")
for m in models[1:]:
    emit(f"model {m!r}", pickle.loads(pickle.dumps(m)).__repr__())
print(re.sub(r" at 0x[0-9a-f]+>", " at ADDR>", "\n".join(out)))
