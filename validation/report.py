"""Writes the validation report (Markdown with tables and matplotlib figures) from results.json."""

from __future__ import annotations

import argparse
import json
import math
import os
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

NOTES = Path(__file__).with_name("notes.md")


def f3(x):
    return "–" if x is None or (isinstance(x, float) and math.isnan(x)) else f"{x:.3g}"


def pct(x):
    return "–" if x is None or math.isnan(x) else f"{100 * x:+.1f} %"


def mc(v):
    m, s = v
    return f"{m:.3e} ± {100 * s / m:.1f} %" if m else "0"


def table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def photon_section(res, figdir, rel):
    rows = res.get("photon", [])
    if not rows:
        return ""
    md = ["## Photons", "",
          "Point source in a sphere of lead, iron, water or ordinary concrete; AP dose at the surface. "
          "`unc. PK/MC`: the module's uncollided dose over OpenMC's no-collision tally. "
          "`B MC`: OpenMC's total over uncollided dose. `B G-P`: the module's `BuildupModel.gp` factor "
          "(ANSI/ANS-6.4.3, exposure response) at the module's optical thickness. `PK/MC`: the module "
          "without build-up over OpenMC's total dose; `G-P/MC`: with the standard build-up.", ""]
    head = ["material", "source", "r (cm)", "τ (mfp)", "MC dose (Sv/photon)", "unc. PK/MC",
            "B MC", "B G-P", "PK/MC", "G-P/MC"]
    body = []
    for r in rows:
        body.append([r["material"], r["source"], f"{r['radius_cm']:g}", f"{r['tau']:.2f}", mc(r["mc_dose"]),
                     f"{r['unc_ratio']:.3f}", f3(r["mc_buildup"]), f3(r["gp_buildup"]),
                     f3(r["pk_dose"] / r["mc_dose"][0]), f"{r['gp_ratio']:.3f}"])
    md.append(table(head, body))
    mats = sorted({r["material"] for r in rows}, key=[r["material"] for r in rows].index)
    # Against thickness: Co-60 and Cs-137.
    fig, axes = plt.subplots(1, len(mats), figsize=(4 * len(mats), 3.6), squeeze=False)
    for ax, m in zip(axes[0], mats):
        for src, color in (("Co60", "C0"), ("Cs137", "C3")):
            sel = sorted((r for r in rows if r["material"] == m and r["source"] == src and r["series"] == "thickness"),
                         key=lambda r: r["radius_cm"])
            if not sel:
                continue
            x = [r["radius_cm"] for r in sel]
            ax.errorbar(x, [r["mc_dose"][0] for r in sel], yerr=[2 * r["mc_dose"][1] for r in sel], fmt="o",
                        color=color, label=f"{src} OpenMC")
            ax.plot(x, [r["mc_dose_unc"][0] for r in sel], "x", color=color, label=f"{src} OpenMC uncollided")
            ax.plot(x, [r["pk_dose"] for r in sel], "--", color=color, label=f"{src} module, no build-up")
            ax.plot(x, [r["gp_dose"] for r in sel], "-", color=color, label=f"{src} module, G-P")
        ax.set_yscale("log")
        ax.set_title(m)
        ax.set_xlabel("sphere radius (cm)")
    axes[0][0].set_ylabel("AP dose at the surface (Sv per photon)")
    axes[0][-1].legend(fontsize=6)
    fig.tight_layout()
    fig.savefig(figdir / "photon_thickness.png", dpi=110)
    plt.close(fig)
    # Against energy at 3 mfp.
    fig, axes = plt.subplots(1, 2, figsize=(10, 3.8))
    for i, m in enumerate(mats):
        sel = sorted((r for r in rows if r["material"] == m and r["series"] == "energy"), key=lambda r: r["source"])
        sel = sorted(sel, key=lambda r: float(r["source"].split()[0]))
        if not sel:
            continue
        e = [float(r["source"].split()[0]) for r in sel]
        axes[0].plot(e, [r["unc_ratio"] for r in sel], "o-", color=f"C{i}", label=m)
        axes[1].plot(e, [r["gp_ratio"] for r in sel], "o-", color=f"C{i}", label=f"{m}: G-P/MC")
        axes[1].plot(e, [r["pk_dose"] / r["mc_dose"][0] for r in sel], "s:", color=f"C{i}", label=f"{m}: no build-up/MC")
    for ax in axes:
        ax.set_xscale("log")
        ax.set_xlabel("photon energy (MeV)")
        ax.axhline(1.0, color="k", lw=0.5)
    axes[0].set_ylabel("uncollided dose, module / OpenMC")
    axes[1].set_ylabel("total dose, module / OpenMC")
    axes[1].set_yscale("log")
    axes[0].legend(fontsize=7)
    axes[1].legend(fontsize=6)
    axes[0].set_title("uncollided, spheres of 3 mfp")
    axes[1].set_title("total dose, spheres of 3 mfp")
    fig.tight_layout()
    fig.savefig(figdir / "photon_energy.png", dpi=110)
    plt.close(fig)
    md += ["", f"![photon dose against thickness]({rel}/photon_thickness.png)", "",
           f"![photons against energy]({rel}/photon_energy.png)", ""]
    unc = [r["unc_ratio"] for r in rows]
    gp = [r["gp_ratio"] for r in rows]
    md.append(f"Uncollided dose, module/OpenMC: {min(unc):.3f}–{max(unc):.3f} over all {len(rows)} photon cases; "
              f"with the standard build-up, module/OpenMC total dose {min(gp):.3f}–{max(gp):.3f}.")
    return "\n".join(md) + "\n"


def neutron_section(res, figdir, rel):
    rows = res.get("neutron", [])
    if not rows:
        return ""
    md = ["## Neutrons", "",
          "Point source in water, polyethylene or ordinary concrete; AP neutron dose at the surface (no "
          "photon transport). `PK/MC`: the module without build-up over OpenMC's full run. `B short`: "
          "OpenMC's short run (a tenth of the histories, another seed) over the module, given back to "
          "the module as an `InterpolationResult`; `PK·B/MC`: that dose over the full run. `unc. PK/MC`: "
          "the module's removal-attenuated dose over OpenMC's no-collision dose.", ""]
    head = ["material", "source", "r (cm)", "MC dose (Sv/n)", "PK/MC", "unc. PK/MC", "B short", "PK·B/MC",
            "(short − full)/σ"]

    def z(r):
        (d, s), (ds, ss) = r["mc_dose"], r["mc_short_dose"]
        return f"{(ds - d) / math.hypot(s, ss):+.1f}" if s or ss else "–"

    body = [[r["material"], r["source"], f"{r['radius_cm']:g}", mc(r["mc_dose"]), f3(r["pk_ratio"]),
             f3(r["unc_ratio"]), f3(r["b_short"]), f"{r['pk_b_ratio']:.3f}", z(r)] for r in rows]
    md.append(table(head, body))
    mats = sorted({r["material"] for r in rows}, key=[r["material"] for r in rows].index)
    fig, axes = plt.subplots(1, len(mats), figsize=(4 * len(mats), 3.6), squeeze=False)
    for ax, m in zip(axes[0], mats):
        for i, src in enumerate(sorted({r["source"] for r in rows})):
            sel = sorted((r for r in rows if r["material"] == m and r["source"] == src), key=lambda r: r["radius_cm"])
            x = [r["radius_cm"] for r in sel]
            ax.errorbar(x, [r["mc_dose"][0] for r in sel], yerr=[2 * r["mc_dose"][1] for r in sel], fmt="o",
                        color=f"C{i}", label=f"{src} OpenMC")
            ax.plot(x, [r["pk_dose"] for r in sel], "--", color=f"C{i}", label=f"{src} module, no build-up")
        ax.set_yscale("log")
        ax.set_title(m)
        ax.set_xlabel("sphere radius (cm)")
    axes[0][0].set_ylabel("AP dose at the surface (Sv per neutron)")
    axes[0][-1].legend(fontsize=6)
    fig.tight_layout()
    fig.savefig(figdir / "neutron_thickness.png", dpi=110)
    plt.close(fig)
    md += ["", f"![neutron dose against thickness]({rel}/neutron_thickness.png)", ""]
    pkr = [r["pk_ratio"] for r in rows]
    br = [r["pk_b_ratio"] for r in rows]
    md.append(f"Without build-up the module gives {min(pkr):.3g}–{max(pkr):.3g} × OpenMC's dose; with the "
              f"short run's build-up {min(br):.3f}–{max(br):.3f} × the full run.")
    return "\n".join(md) + "\n"


def coupled_section(res):
    rows = res.get("coupled", [])
    if not rows:
        return ""
    md = ["## Coupled neutron → photon dose", "",
          "14.1 MeV neutrons; OpenMC's coupled run (neutrons and the photons of their reactions, "
          "photons transported) against `calculate_secondary_photon_dose` (no neutron build-up). "
          "`unc. PK/MC`: against OpenMC's photons that reach the surface without a collision.", ""]
    head = ["material", "r (cm)", "MC photon dose", "module photon dose", "PK/MC", "unc. PK/MC",
            "MC neutron dose", "module neutron dose"]
    body = [[r["material"], f"{r['radius_cm']:g}", mc(r["mc_photon_dose"]), f"{r['pk_photon_dose']:.3e}",
             f3(r["photon_ratio"]), f3(r["photon_unc_ratio"]), mc(r["mc_neutron_dose"]),
             f"{r['pk_neutron_dose']:.3e}"] for r in rows]
    md.append(table(head, body))
    return "\n".join(md) + "\n"


def workflow_section(res, figdir, rel):
    wf = res.get("workflow")
    if not wf:
        return ""
    md = ["## Build-up workflow end to end", "",
          f"Co-60 in water: OpenMC doses → {wf['records']} `BuildupResult` records (mc, mc_std_dev, pk, "
          "buildup) → `BuildupResult.save`/`load` (JSON) → `BuildupFit` over `t_water` → "
          "`interpolate`. Training and unseen radii; `error` is the fit over OpenMC's build-up.", ""]
    head = ["t (cm)", "role", "τ (mfp)", "B OpenMC", "σ", "B fit", "fit sigma", "extrapolated", "error"]
    body = [[f"{r['t_cm']:g}", r["role"], f"{r['tau']:.2f}", f"{r['mc_buildup']:.4f}",
             f"{100 * r['mc_buildup_rel_sd']:.2f} %", f"{r['fit_buildup']:.4f}", f3(r["fit_sigma"]),
             "yes" if r["extrapolated"] else "no", pct(r["error"])] for r in wf["rows"]]
    md.append(table(head, body))
    rows = sorted(wf["rows"], key=lambda r: r["t_cm"])
    fig, ax = plt.subplots(figsize=(5, 3.6))
    tr = [r for r in rows if r["role"] == "training"]
    te = [r for r in rows if r["role"] == "test"]
    ax.errorbar([r["t_cm"] for r in tr], [r["mc_buildup"] for r in tr],
                yerr=[2 * r["mc_buildup"] * r["mc_buildup_rel_sd"] for r in tr], fmt="o", label="OpenMC, training")
    ax.errorbar([r["t_cm"] for r in te], [r["mc_buildup"] for r in te],
                yerr=[2 * r["mc_buildup"] * r["mc_buildup_rel_sd"] for r in te], fmt="s", label="OpenMC, unseen")
    curve_t, curve_b = [r["t_cm"] for r in rows], [r["fit_buildup"] for r in rows]
    records = Path(figdir) / "buildup_records.json"
    if records.exists():  # the fit itself, rebuilt from the saved records, on a fine grid
        import warnings

        import umbra_core as uc

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fit = uc.BuildupFit([{"t_water": r["t_cm"]} for r in tr], uc.BuildupResult.load(records))
            curve_t = [0.5 * k for k in range(1, 2 * int(max(r["t_cm"] for r in rows)) + 1)]
            curve_b = [fit.interpolate("dose-AP-photon", t_water=t).value for t in curve_t]
    ax.plot(curve_t, curve_b, "k-", label="BuildupFit")
    ax.set_xlabel("water radius (cm)")
    ax.set_ylabel("dose build-up factor")
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(figdir / "workflow.png", dpi=110)
    plt.close(fig)
    md += ["", f"![build-up fit]({rel}/workflow.png)", ""]
    worst = max(abs(r["error"]) for r in tr)
    md.append(f"Worst error of the fit on its own training points: {100 * worst:.2f} %.")
    fc = wf.get("fit_check")
    if fc:
        a, a1, a2 = fc["global_params"]
        md += ["", f"Weighted χ² of the module's fit on the {len(tr)} training points: {fc['chi2_module']:.4g} "
               f"({fc['dof']} degree(s) of freedom). The global optimum of the same weighted least squares "
               f"over the Shin-Ishii form, found independently (grid over the two decay constants with the "
               f"amplitude solved in closed form), has χ² = {fc['chi2_global']:.4g} at A = {a:.4g}, "
               f"α1 = {a1:.4g}/cm, α2 = {a2:.4g}/cm, with errors "
               + ", ".join(f"{100 * e:+.2f} %" for e in fc["global_errors"]) + " on the training points."]
    return "\n".join(md) + "\n"


def ww_section(res):
    rows = res.get("weight_windows", [])
    if not rows:
        return ""
    md = ["## Weight windows", "",
          "Water sphere, 14.1 MeV and 2 MeV neutrons, AP neutron dose at the surface. `analog`: no "
          "variance reduction. `plan`: `build_weight_windows_maybe(..., Quantity.dose(\"AP\"), \"neutron\")` "
          "as an `openmc.WeightWindows` on an `openmc.SphericalMesh` (upper/lower ratio 5), as in "
          "`examples/openmc_weight_windows.py`. `plan^k`: the plan's lower bounds raised to the power k, "
          "the ratio of the plan's e-fold length of importance to the e-fold length of OpenMC's r²·dose "
          "between R/3 and 2R/3 (two short analog runs, whose time is added to this method's T). "
          "`adjoint, 11 groups`: `build_weight_windows_maybe(..., energy_groups=11)`, the plan's radial "
          "grid with 11 logarithmic energy groups from 1 meV to "
          "1.1 E₀; the lower bound of group g in the bin at radius r is I(source)/I(r, g), where "
          "I(r, g) = `importance_at` of a point source of the group's energy at depth R − r under the "
          "outer surface, h(E_g)·exp(−Σ_r(E_g)·(R − r)): a point-kernel adjoint that rouletts slow "
          "neutrons deep in the shield instead of splitting them. Histories are set from a pilot run "
          "so that each run takes about the same CPU time; FOM = 1/(R²·T) with T OpenMC's simulation "
          "time (one thread). `|Δ|/σ`: the difference from the analog dose over the combined standard "
          "deviation.", ""]
    head = ["source", "r (cm)", "method", "histories", "T (s)", "dose (Sv/n)", "FOM (1/s)", "FOM / analog",
            "|Δ|/σ vs analog"]
    body = [[r["source"], f"{r['radius_cm']:g}", r["method"], r["particles"], f"{r['time_s']:.1f}", mc(r["dose"]),
             f3(r["fom"]), f3(r.get("fom_ratio")), f3(r.get("agree_sigma"))] for r in rows]
    md.append(table(head, body))
    return "\n".join(md) + "\n"


def sphere_note(res):
    """The spheres' G-P/OpenMC range for Co-60 in iron and concrete at 3 mfp and more, if present."""
    sel = [r["gp_ratio"] for r in res.get("photon", []) if r["source"] == "Co60" and r["tau"] >= 3
           and r["material"] in ("iron", "concrete")]
    if not sel:
        return ""
    return (f"; the spheres above, also with void beyond the surface, give {min(sel):.2f}–{max(sel):.2f} for "
            "Co-60 in iron and concrete at 3 mfp and more")


def slab_section(res):
    sl = res.get("slab")
    if not sl:
        return ""
    tol, (lo, hi) = sl["tolerance"], sl["band"]
    unc, bu = sl.get("uncollided", []), sl.get("buildup", [])
    if not sl.get("module_api"):
        return ("## Slab shields\n\nThe module in this run has no `calculate_slab_dose`: OpenMC's results are "
                "kept in `results.json` (`slab_openmc`) for a run with it.\n")
    md = ["## Slab shields", "",
          "Parallel slabs along +z from z = 0 (infinite in x and y for the module; in OpenMC everything lies "
          f"inside a vacuum sphere of radius 4 m, the rest void), a source shape on one side, the dose point on the "
          "other; `calculate_slab_dose` with `strength` = 1/(length, area or volume), so that both codes give "
          "results per emitted photon. Thicknesses in mean free paths along the slab normal at 1.25 MeV.", "",
          "**Uncollided flux** (Co-60, its two main lines 1.1732 and 1.3325 MeV in both codes). OpenMC scores the "
          "track length of photons that have had no collision (`CollisionFilter([0])`, energy bins on the lines) "
          "in a void tally sphere of radius 2 cm around the dose point. Each source element (the point, 4 cm "
          "pieces of the line, patches of about 4 cm × 4 cm of the disc) emits only into the cone, from that "
          "element, that just covers the tally sphere, with source strength = (its share of the emission) × (the "
          "cone's fraction of 4π); OpenMC multiplies its tallies by the total source strength, and an uncollided "
          "photon reaches the sphere only from within its cone, so the tally is the isotropic source's, with "
          "every history aimed at the sphere. Photons below 1 MeV are not followed (`energy_photon` cut-off): "
          "only never-collided photons at the lines are scored. "
          f"Pass: |module/OpenMC − 1| ≤ {100 * tol:g} % + 2σ. "
          "`quadrature` columns: the point kernel integrated over the source by direct Gauss-Legendre "
          "quadrature in this script (chords through the slabs in closed form), (1) with the module's own "
          "attenuation at the dose point, which checks the module's integration over the source apart from its "
          "cross sections, and (2) with OpenMC's total attenuation (σ_total from its photon data, coherent "
          "scattering included) averaged over the tally sphere, which checks the Monte Carlo set-up. `xs "
          "offset`: (1)/(2) at the dose point, the module/OpenMC ratio expected from the attenuation alone: the "
          "module's removal coefficient keeps half of coherent scattering, exp(½·τ_coh) along the ray, plus any "
          "difference of data. `tally bias`: the sphere average of (2) over its value at the dose point, the "
          "finite tally volume's bias.", ""]
    head = ["case", "slab (cm)", "module φ (1/cm²)", "OpenMC φ", "module/OpenMC", "pass", "xs offset",
            "module/quadrature", "OpenMC/quadrature", "tally bias", "histories", "CPU (s)"]
    body = []
    for r in unc:
        c, mcv = r["case"], r["mc"]
        slab = ", ".join(f"{m} {t:g}" for m, t in c["slabs"])
        z = (r["mc_over_ref"] - 1) / r["mc_over_ref_sigma"] if r["mc_over_ref_sigma"] else float("nan")
        body.append([r["name"], slab, f"{r['module']['uncollided_flux']:.4e}", mc(mcv["flux-unc"]),
                     f"{r['ratio']:.4f} ± {r['ratio_sigma']:.4f}", "pass" if r["pass"] else "**FAIL**",
                     f"{r['ref']['xs_ratio']:.4f}", f"{r['module_over_ref']:.6f}",
                     f"{r['mc_over_ref']:.4f} ({z:+.1f}σ)", f"{100 * r['ref']['tally_bias']:+.3f} %",
                     f"{mcv['histories']:,}", f"{mcv['simulation_s']:.0f}"])
    md.append(table(head, body))
    md += ["", "**Total dose with G-P build-up** (Co-60, all the module's lines in both codes; ICRP 116 AP "
           "effective dose). The module: `buildup=BuildupModel.gp(...)` (for the drum one medium per layer, the "
           "source's water first). OpenMC: total and uncollided track-length dose through the same "
           "`EnergyFunctionFilter` as the spheres, in a void tally sphere of radius 5 cm; the disc emits into the "
           "half-space of the shield only (strength ½: nothing lies behind it), the drum isotropically in its "
           "water; weight windows on a rectilinear mesh, in five energy groups, from a point-kernel adjoint of "
           "the dose point (worth h(E_g)·exp(−0.7·Σμ_g·ℓ)/r², ℓ the slab chords to the dose point). "
           "`module "
           "error`: the module's estimate of its quadrature's relative error at the default tolerance 10⁻³, and "
           "its kernel evaluations (the uncollided cases above ask for 10⁻⁴). `OpenMC uncollided/quadrature`: "
           "OpenMC's uncollided dose over the direct quadrature (with the drum's self-absorption), a check of "
           "the build-up runs' set-up at the precision their rarer uncollided tally allows.", "",
           f"*Band, fixed before the runs:* module/OpenMC in [{lo:.1f}, {hi:.1f}]; a result outside it fails. The "
           "standard G-P factors are infinite-medium factors: at the dose point they count photons scattered back "
           "from material all round it and beyond it. Behind a slab with void beyond there is no such material, "
           "so the module should be conservative (≥ 1" + sphere_note(res) + "). The upper bound "
           f"{hi:g} allows the slab geometry to lose up to {100 * (1 - 1 / hi):.0f} % of the infinite-medium "
           "build-up factor (module/OpenMC = B_G-P / B_slab for the same uncollided dose); losing more would "
           "point at the module's build-up or at its reading along oblique rays. The response pulls the other "
           "way: the G-P factors are for exposure, and the AP effective dose per air kerma of the scattered "
           "photons (1.1–1.4 from 80 to 300 keV, against 1.0 at the Co-60 lines) gives them more weight than "
           "exposure does, which raises OpenMC's build-up above the exposure one.", ""]
    head = ["case", "G-P media", "module dose (Sv)", "OpenMC dose (Sv)", "G-P/OpenMC", "in band", "B G-P",
            "B OpenMC", "uncollided module/OpenMC", "OpenMC uncollided/quadrature", "tally bias (unc.)",
            "module error (evaluations)", "histories", "CPU (s)"]
    body = []
    for r in bu:
        c, mcv, pk = r["case"], r["mc"], r["module"]
        gp = c["gp"] if isinstance(c["gp"], str) else " + ".join(str(x) for x in c["gp"])
        body.append([r["name"], gp, f"{pk['dose']:.4e}", mc(mcv["dose"]),
                     f"{r['ratio']:.3f} ± {r['ratio_sigma']:.3f}", "yes" if r["pass"] else "**NO**",
                     f"{pk['buildup_factor']:.2f}", f"{r['mc_buildup']:.2f}",
                     f"{r['unc_ratio']:.3f} ± {r['unc_ratio_sigma']:.3f}",
                     f"{r['mc_over_ref']:.3f} ± {r['mc_over_ref_sigma']:.3f}",
                     f"{100 * r['ref']['tally_bias_dose']:+.2f} %",
                     f"{100 * pk['relative_error']:.2g} % ({pk['evaluations']:,})", f"{mcv['histories']:,}",
                     f"{mcv['simulation_s']:.0f}"])
    md.append(table(head, body))
    tr = [r for r in bu if "transport" in r]
    if tr:
        md += ["", "With `buildup=BuildupModel.transport()` instead, each ray's factor is that of a sphere whose "
               "shells are what the ray crosses (the drum's water first), as thick as the ray crosses it (solved on a "
               "grid of slants and source depths and interpolated): "
               + "; ".join(f"{r['name']}: transport/OpenMC {r['transport']['ratio']:.3f} ± "
                           f"{r['transport']['sigma']:.3f} (B {r['transport']['buildup']:.2f} against OpenMC's "
                           f"{r['mc_buildup']:.2f}, {r['transport']['time_s']:.2f} s)" for r in tr) + "."]
    cpu = sum(r["mc"]["simulation_s"] for r in unc + bu)
    n_pass = sum(r["pass"] for r in unc)
    n_band = sum(r["pass"] for r in bu)
    short = [r["name"] for r in bu if r["module"]["relative_error"] > 1e-3]
    md += ["", f"Uncollided: {n_pass} of {len(unc)} within {100 * tol:g} % + 2σ; build-up: {n_band} of {len(bu)} "
           f"in the band. OpenMC CPU time of the family: {cpu / 60:.1f} min on one thread (the budget: at most "
           "about 20 min; each uncollided case about a minute, each build-up case two to three). The tally bias "
           "of the build-up cases is that of their uncollided dose; the scattered dose varies more slowly across "
           "the sphere. `bash validation/run.sh --only slab` reruns this family alone; OpenMC's results are "
           "cached in `results.json` by case, so a changed module reruns without OpenMC."]
    if short:
        md += ["", "The module's quadrature stopped at `max_evaluations` short of its tolerance (it warns) for: "
               + "; ".join(short) + "; its uncollided dose there is "
               + ", ".join(f"{r['module_over_ref']:.5f}" for r in bu if r["name"] in short)
               + " × the direct quadrature's."]
    return "\n".join(md) + "\n"


def transport_section(res, figdir, rel):
    tr = res.get("transport")
    if not tr or not tr.get("rows"):
        return ""
    rows, tol = tr["rows"], tr["tolerance"]
    data = tr.get("data", {})
    n_k = data.get("pb_k_transitions")
    md = ["## Photon transport", "",
          "`calculate_dose(layers, source, \"AP\", buildup=BuildupModel.transport())` (16 directions, cells of "
          "0.1 mfp, fluorescence on) against OpenMC, on the spheres of the photon section: a point source at the "
          "centre, the AP dose in the void shell at the surface, spheres of one medium at 1, 3 and 6 mean free "
          "paths, two spheres of two layers (the first named inside) and the same two with a void shell between "
          "the layers. τ is the module's optical thickness, "
          "with its attenuation coefficient σ_total − ½σ_coherent, at the source energy (Co-60: the two lines "
          "1.1732 and 1.3325 MeV with equal weight, τ at 1.25 MeV). "
          f"Pass: |transport/MC − 1| ≤ {100 * tol:g} % + 2σ, σ the relative standard deviation of OpenMC's dose. "
          "`B MC`: OpenMC's total over its no-collision dose; `B tr.`: the module's transport total over its own "
          "uncollided point-kernel dose (its `buildup_factor`). `G-P/MC`: the module with `BuildupModel.gp` of "
          "the (outer) medium. `time`: wall-clock time of the module's transport call (the first call for a "
          "material includes building its group constants).", "",
          "**Photon data.** OpenMC needs atomic relaxation data to emit fluorescence X-rays, and the FENDL-3.1d "
          "photon files used by the other families have none. This family builds its own photon files with "
          "`openmc.data.IncidentPhoton.from_endf` from the ENDF/B-VIII.1 photo-atomic (EPICS2023: form factors, "
          "scattering functions, subshell photoionisation) and atomic-relaxation (EADL) files of each element "
          "(" + ", ".join(data.get("elements", {})) + "), kept in the data folder (`p-relax/`, "
          "`cross_sections_relax.xml`) and rebuilt only if missing. The stored photo-atomic files carry no "
          "integrated cross sections (MF23/MT501–522): coherent, incoherent and pair production come from the "
          "ENDF/B-VIII.0 (EPDL97) tables the module's own data are made from, the photoelectric cross section is "
          "the sum of the subshells'" + (f"; lead's K shell has {n_k} transitions" if n_k else "") + ". "
          "Electrons: OpenMC's default thick-target bremsstrahlung (TTB); the module deposits electron energy "
          "locally, and the table further down compares both. Histories: "
          f"{res['histories'].get('transport', 0):,} per case, 2 × in iron and 4 × in lead (the outer layer) from "
          "τ = 5 on.", ""]
    head = ["material", "source", "r (cm)", "τ", "MC dose (Sv/photon)", "B MC", "B tr.", "transport/MC", "pass",
            "G-P/MC", "time (s)"]
    body = []
    for r in rows:
        m = r["module"]
        body.append([r["material"], r["source"], f"{r['radius_cm']:.4g}", f"{r['tau']:.2f}", mc(r["mc"]["dose-photon"]),
                     f3(r["mc_buildup"]), f3(m.get("buildup")),
                     f"{r['ratio']:.3f} ± {r['ratio'] * r['sigma']:.3f}" if "dose" in m else m.get("error", "–"),
                     "pass" if r["pass"] else "**FAIL**", f"{r['gp_ratio']:.3f}", f"{m['time_s']:.2f}"])
    md.append(table(head, body))
    # transport/MC against energy, one panel per single medium
    single = [m for m in dict.fromkeys(r["material"] for r in rows) if "+" not in m]
    if single:
        fig, axes = plt.subplots(1, len(single), figsize=(3.2 * len(single), 3.4), squeeze=False, sharey=True)
        for ax, mat in zip(axes[0], single):
            for i, tau in enumerate(sorted({r["tau_nominal"] for r in rows if r["material"] == mat})):
                sel = sorted((r for r in rows if r["material"] == mat and r["tau_nominal"] == tau),
                             key=lambda r: r["lines"][0][0])
                e = [r["lines"][0][0] / 1e6 for r in sel]
                ax.errorbar(e, [r["ratio"] for r in sel], yerr=[2 * r["ratio"] * r["sigma"] for r in sel], fmt="o-",
                            color=f"C{i}", ms=3, label=f"transport, {tau:g} mfp")
                ax.plot(e, [r["gp_ratio"] for r in sel], ":", color=f"C{i}", label=f"G-P, {tau:g} mfp")
                led = [r for r in sel if "led" in r]
                ax.plot([r["lines"][0][0] / 1e6 for r in led], [r["led"]["ratio"] for r in led], "x", color=f"C{i}",
                        label=f"transport / OpenMC LED, {tau:g} mfp" if led else None)
            ax.axhspan(1 - tol, 1 + tol, color="0.9")
            ax.axhline(1.0, color="k", lw=0.5)
            ax.set_xscale("log")
            ax.set_title(mat)
            ax.set_xlabel("photon energy (MeV)")
        axes[0][0].set_ylabel("module / OpenMC, AP dose")
        axes[0][0].set_ylim(0.4, 2.2)
        axes[0][-1].legend(fontsize=6)
        fig.tight_layout()
        fig.savefig(figdir / "transport_ratio.png", dpi=110)
        plt.close(fig)
        md += ["", f"![transport against OpenMC]({rel}/transport_ratio.png)"]
    ok = [r for r in rows if "dose" in r["module"]]
    n_pass = sum(r["pass"] for r in rows)
    worst = sorted(ok, key=lambda r: -abs(r["ratio"] - 1.0))[:5]
    conv = [r["module"] for r in ok]
    md += ["", f"**{n_pass} of {len(rows)} pass.** transport/MC {min(r['ratio'] for r in ok):.3f}–"
           f"{max(r['ratio'] for r in ok):.3f}; G-P/MC {min(r['gp_ratio'] for r in rows):.3f}–"
           f"{max(r['gp_ratio'] for r in rows):.3f}. Furthest from 1: "
           + "; ".join(f"{r['material']} {r['source']} {r['tau']:.1f} mfp {r['ratio']:.3f} (σ {100 * r['sigma']:.2f} %)"
                       for r in worst) + ". "
           f"Module: {sum(bool(m['converged']) for m in conv)} of {len(conv)} solves converged, "
           f"{min(m['iterations'] for m in conv)}–{max(m['iterations'] for m in conv)} iterations, group balance "
           f"≤ {max(abs(m['balance']) for m in conv):.1e}, {sum(m['time_s'] for m in conv):.1f} s in all "
           f"(longest {max(m['time_s'] for m in conv):.2f} s)."]
    errors = [r for r in rows if "error" in r["module"]]
    warned = sorted({w for r in ok for w in r["module"].get("warnings", [])})
    if errors:
        md += ["", "The module raised for: " + "; ".join(f"{r['material']} {r['source']} {r['tau']:.1f} mfp "
                                                          f"({r['module']['error']})" for r in errors) + "."]
    if warned:
        md += ["", "The module warned: " + "; ".join(warned) + "."]
    led = [r for r in rows if "led" in r]
    if led:
        md += ["", "**Electron treatment.** OpenMC with thick-target bremsstrahlung (TTB, the runs above) and with "
               "local deposition of the electrons' energy (`electron_treatment = \"led\"`, as the module does): "
               "the difference is the dose of the bremsstrahlung photons.", ""]
        head = ["material", "source", "r (cm)", "τ", "MC TTB", "MC LED", "LED/TTB − 1", "transport/TTB",
                "transport/LED"]
        body = [[r["material"], r["source"], f"{r['radius_cm']:.4g}", f"{r['tau']:.2f}", mc(r["mc"]["dose-photon"]),
                 mc(r["led"]["mc"]["dose-photon"]),
                 f"{pct(r['led']['led_over_ttb'] - 1)} ± {100 * r['led']['sigma'] * r['led']['led_over_ttb']:.1f} %",
                 f"{r['ratio']:.3f}", f"{r['led']['ratio']:.3f}"] for r in led]
        md.append(table(head, body))
    nf = [r for r in rows if "no_fluorescence" in r]
    if nf:
        md += ["", "**Fluorescence.** The same lead spheres with the module's fluorescence off "
               "(`BuildupModel.transport(fluorescence=False)`) against OpenMC on the FENDL-3.1d photon data, which "
               "have no atomic relaxation: the pair compares the transport method without the fluorescence physics.",
               ""]
        head = ["source", "r (cm)", "τ", "MC, relaxation", "module, fluorescence", "ratio", "MC, no relaxation",
                "module, no fluorescence", "ratio", "pass"]
        body = []
        for r in nf:
            f = r["no_fluorescence"]
            body.append([r["source"], f"{r['radius_cm']:.4g}", f"{r['tau']:.2f}", mc(r["mc"]["dose-photon"]),
                         f"{r['module']['dose']:.3e}", f"{r['ratio']:.3f}", mc(f["mc"]["dose-photon"]),
                         f"{f['module']['dose']:.3e}" if "dose" in f["module"] else f["module"].get("error"),
                         f"{f['ratio']:.3f} ± {f['ratio'] * f['sigma']:.3f}", "pass" if f["pass"] else "**FAIL**"])
        md.append(table(head, body))
    md += ["", f"OpenMC CPU time of the family: {tr['openmc_s'] / 60:.1f} min on one thread. "
           "`bash validation/run.sh --only transport` reruns this family alone; OpenMC's results are cached in "
           "`results.json` (`transport_openmc`) by run, so a changed module reruns without OpenMC."]
    return "\n".join(md) + "\n"


def neutron_transport_section(res, figdir, rel):
    nt = res.get("neutron_transport")
    if not nt or not nt.get("rows"):
        return ""
    rows, tol, factor = nt["rows"], nt["tolerance"], nt["factor"]
    light = [r for r in rows if r["rule"] == "tolerance"]
    heavy = [r for r in rows if r["rule"] == "factor"]
    fr = res.get("materials", {})
    n_family = sum(r["mc"].get("origin") == "neutron family" for r in light)

    def mix(m):
        f = fr.get(m, {}).get("nuclide_mass_fractions", {})
        return ", ".join(f"{k} {100 * v:.1f} %" for k, v in sorted(f.items(), key=lambda kv: -kv[1]))

    md = ["## Neutron transport", "",
          "`calculate_dose(layers, Source(\"neutron\", ...), \"AP\", buildup=BuildupModel.transport())`: multigroup "
          "discrete ordinates in the shells (109 groups, P5 scattering, Bondarenko self-shielding, free-gas thermal "
          "scattering; no S(α,β) yet) against OpenMC, on spheres as in the neutron section: a point "
          "source at the centre, the AP neutron dose in the void shell at the surface, no photon transport. "
          "Sources: 2 MeV, 14.1 MeV and the Watt fission spectrum as 80 lines (the same lines in both codes). "
          "Water, polyethylene and ordinary concrete are the neutron section's spheres, and their OpenMC doses "
          + (f"are that section's full runs ({n_family} of {len(light)}; {len(light) - n_family} run here with its "
             "histories and seed, missing from it)" if n_family < len(light) else
             "are that section's full runs, not rerun")
          + " (OpenMC's polyethylene has c_H_in_CH2 bound hydrogen, the "
          "module's hydrogen is a free gas in every material). Iron and lead are run here, "
          f"{nt['histories']:,} histories each, with the nuclide substitutions of every family, in both codes: "
          f"iron {mix('iron')} by mass, lead {mix('lead')}. For neutrons this iron is not natural iron: Fe56, "
          "whose resonances and cross-section minima shape the transport in natural iron, is replaced by Fe57.",
          "",
          f"Pass: water, polyethylene and concrete |transport/MC − 1| ≤ {100 * tol:g} % + 2σ, σ the relative "
          f"standard deviation of OpenMC's dose; iron and lead transport/MC within a factor {factor:g} "
          f"(the column `≤ {100 * tol:g} % + 2σ` says whether they meet the first rule too). `removal/MC`: the "
          "module without build-up (the removal kernel) over OpenMC. `unc. tr/MC`: the transport solution's "
          "uncollided dose (the source lines attenuated by the total cross section) over OpenMC's no-collision dose "
          "at the source lines (line sources only), a check of the two codes' total cross sections at the source "
          "energy. `B tr.`: the transport dose over the removal "
          "kernel's (its `buildup_factor`). `iterations`, `balance`: the solve's source iterations and particle "
          "balance (`result.transport`); `time`: wall-clock time of the module's call.", ""]
    head = ["material", "source", "r (cm)", "MC dose (Sv/n)", "transport/MC", "pass",
            f"≤ {100 * tol:g} % + 2σ", "removal/MC", "unc. tr/MC", "B tr.", "iterations", "balance", "time (ms)"]

    def pm(value, rel):  # value ± its absolute error
        err = value * rel
        return f"{value:.3f} ± {err:.3f}" if err >= 5e-4 else f"{value:.3f} ± <0.001"

    body = []
    for r in rows:
        m = r["module"]
        ok = "dose" in m
        it = "–" if m.get("iterations") is None else f"{m['iterations']}" + ("" if m.get("converged") else
                                                                            " (**not converged**)")
        d, sd = r["mc"]["dose-neutron"]
        rel_pct = 100 * sd / d if d else 0.0
        dose = (f"{d:.4e} ± {rel_pct:.2f} %" if rel_pct < 1 else f"{d:.4e} ± {rel_pct:.1f} %") if d else "0"
        body.append([r["material"], r["source"], f"{r['radius_cm']:g}", dose,
                     pm(r["ratio"], r["sigma"]) if ok else m.get("error", "–"),
                     "pass" if r["pass"] else "**FAIL**", "yes" if r["within_tolerance"] else "no",
                     f3(r["removal_ratio"]),
                     pm(r["unc_ratio"], r["unc_sigma"]) if "unc_ratio" in r else "–",
                     f3(m.get("buildup")), it,
                     "–" if m.get("balance") is None else f"{m['balance']:.1e}", f"{1e3 * m['time_s']:.0f}"])
    md.append(table(head, body))
    mats = list(dict.fromkeys(r["material"] for r in rows))
    sources = list(dict.fromkeys(r["source"] for r in rows))
    fig, axes = plt.subplots(2, len(mats), figsize=(3.0 * len(mats), 5.6), squeeze=False, sharey="row",
                             sharex="col")
    for k, mat in enumerate(mats):
        top, bottom = axes[0][k], axes[1][k]
        sel_m = [r for r in rows if r["material"] == mat]
        for i, src in enumerate(sources):
            sel = sorted((r for r in sel_m if r["source"] == src and "dose" in r["module"]),
                         key=lambda r: r["radius_cm"])
            if not sel:
                continue
            x = [r["radius_cm"] for r in sel]
            top.errorbar(x, [r["ratio"] for r in sel], yerr=[2 * r["ratio"] * r["sigma"] for r in sel], fmt="o-",
                         color=f"C{i}", ms=4, label=src)
            bottom.plot(x, [r["removal_ratio"] for r in sel], "x:", color=f"C{i}", label=src)
        lo, hi = (1 / factor, factor) if sel_m and sel_m[0]["rule"] == "factor" else (1 - tol, 1 + tol)
        top.axhspan(lo, hi, color="0.9")
        for ax in (top, bottom):
            ax.axhline(1.0, color="k", lw=0.5)
        top.set_title(mat)
        bottom.set_yscale("log")
        bottom.set_xlabel("sphere radius (cm)")
    axes[0][0].set_ylim(0.0, 2.0)
    axes[0][0].set_ylabel("transport / OpenMC")
    axes[1][0].set_ylabel("removal kernel / OpenMC")
    axes[0][-1].legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(figdir / "neutron_transport_ratio.png", dpi=110)
    plt.close(fig)
    md += ["", f"![neutron transport against OpenMC]({rel}/neutron_transport_ratio.png)", ""]
    ok = [r for r in rows if "dose" in r["module"]]

    def span(sel, key="ratio"):
        v = [r[key] for r in sel if key != "ratio" or "dose" in r["module"]]
        return f"{min(v):.3f}–{max(v):.3f}" if v else "–"

    per_mat = "; ".join(f"{m} {span([r for r in rows if r['material'] == m])}" for m in mats)
    conv = [r["module"] for r in ok]
    md.append(f"**{sum(r['pass'] for r in light)} of {len(light)} pass** in water, polyethylene and concrete "
              f"(|transport/MC − 1| ≤ {100 * tol:g} % + 2σ); iron and lead: {sum(r['pass'] for r in heavy)} of "
              f"{len(heavy)} within a factor {factor:g} ({sum(r['within_tolerance'] for r in heavy)} also within "
              f"{100 * tol:g} % + 2σ). transport/MC by material: {per_mat}; the removal kernel "
              f"{span(rows, 'removal_ratio')}. Module: {sum(bool(m['converged']) for m in conv)} of {len(conv)} "
              f"solves converged, {min(m['iterations'] for m in conv)}–{max(m['iterations'] for m in conv)} "
              f"iterations, residual ≤ {max(m['residual'] for m in conv):.1e}, balance ≤ "
              f"{max(abs(m['balance']) for m in conv):.1e}; {1e3 * sum(m['time_s'] for m in conv):.0f} ms in all "
              f"(longest {1e3 * max(m['time_s'] for m in conv):.0f} ms).")
    errors = [r for r in rows if "error" in r["module"]]
    warned = sorted({w for r in ok for w in r["module"].get("warnings", [])})
    if errors:
        md += ["", "The module raised for: " + "; ".join(f"{r['material']} {r['source']} {r['radius_cm']:g} cm "
                                                          f"({r['module']['error']})" for r in errors) + "."]
    if warned:
        md += ["", "The module warned: " + "; ".join(warned) + "."]
    sc = nt.get("shell_check", [])
    if sc:
        def one(s):
            d, sd = s["mc"]["dose-neutron"]
            out = (f"{s['material']} {s['source']} {s['radius_cm']:g} cm ({s['histories']:,} histories, σ "
                   f"{100 * sd / d:.2f} %): " + ", ".join(f"{t['ratio']:.4f} with {t['shell_cm']:g} cm"
                                                          for t in s["thinner"]))
            if s.get("family_dose"):
                out += (f" (the {s['shell_cm']:g} cm run reproduces the neutron section's to "
                        f"{d / s['family_dose'][0]:.6f})")
            return out

        md += ["", f"**Scoring shell.** The dose with thinner void shells over the dose with the shell of the runs "
               "above, same histories and seed (a neutron that leaves the convex sphere does not come back, so the "
               "histories are the same and the ratio is the tally's own change): "
               + "; ".join(one(s) for s in sc) + "."]
    xs = nt.get("total_xs", [])
    if xs:
        bands = xs[0]["bands"]
        md += ["", "**Total cross sections of the iron and lead nuclides**, the module's (read off the transport "
               "solution's uncollided line fluxes through 1 cm of the pure nuclide, every energy of the grid a line) "
               "against OpenMC's data (the sum of the file's non-redundant reactions), mean over a logarithmic grid "
               "in each band, module / OpenMC in barns, and the median and largest deviation |module/OpenMC − 1| "
               f"pointwise over the grid ({len(bands)} bands of {xs[0].get('per_band', 60)} energies).", ""]
        def pc(x):
            return f"{100 * x:.0f} %" if x >= 0.1 else f"{100 * x:.2g} %"

        def library(nuc):
            f = res.get("data_files", {}).get(nuc, "")
            return "FENDL-3.1d" if "openmc-data/neutron" in f else "ENDF/B-VII.1" if "endfb-vii.1" in f else f or "–"

        head = ["nuclide", "OpenMC's data"] + [f"{b['lo_ev'] / 1e6:g}–{b['hi_ev'] / 1e6:g} MeV" for b in bands] + [
            "median deviation", "largest deviation"]
        body = [[x["nuclide"], library(x["nuclide"])] + [f"{b['module_mean_b']:.2f} / {b['openmc_mean_b']:.2f}"
                                                        for b in x["bands"]]
                + [pc(x["median_abs_rel"]), pc(x["max_abs_rel"])] for x in xs]
        md.append(table(head, body))
    spent = nt["openmc_s"] / 60
    reused = (f"; the doses of water, polyethylene and concrete taken from the neutron section are its runs "
              f"({nt.get('family_openmc_s', 0) / 60:.1f} min, counted there)" if n_family else "")
    md += ["", f"OpenMC CPU time of the runs made here: {spent:.1f} min on one thread, against a budget of "
           f"≤ {nt['budget_cpu_min']:g} CPU-min stated before the runs{reused}. "
           "`bash validation/run.sh --only neutron_transport` reruns this family alone; its OpenMC results are "
           "cached in `results.json` (`neutron_transport_openmc`) by run, so a changed module reruns without "
           "OpenMC."]
    return "\n".join(md) + "\n"


def neutron_method_section(res, figdir, rel):
    nm = res.get("neutron_method")
    if not nm or not nm.get("rows"):
        return ""
    rows, tol = nm["rows"], nm["tolerance"]
    ok = [r for r in rows if "dose" in r["variant"]]
    mats = list(dict.fromkeys(r["material"] for r in rows))
    sources = list(dict.fromkeys(r["source"] for r in rows))

    def pm(value, rel_err):  # value ± its absolute error
        err = value * rel_err
        return f"{value:.3f} ± {err:.3f}" if err >= 5e-4 else f"{value:.3f} ± <0.001"

    md = ["## Neutron transport: method and data apart", "",
          "The neutron transport section's spheres and sources again, with a variant of the module whose neutron "
          "group library (group constants, transfer matrices, self-shielding factors and the pointwise total cross "
          "section of the uncollided neutrons) the generator made from the very files OpenMC reads "
          f"(`{nm.get('sources', 'validation/openmc_neutron_sources.tsv')}`; `tools/datagen/generate.py --variant`, "
          "the module built with `UMBRA_DATA_DIR` at its tables) instead of the module's own evaluations: the same "
          "method with the same data in both codes. OpenMC's doses are the neutron transport section's, not rerun, "
          "and `standard/MC` is that section's transport/MC. Per sphere standard/MC = (standard/variant) × "
          "(variant/MC): `standard/variant` is the part of the difference that the data make, `variant/MC` the "
          "method's. `unc. standard/MC`, `unc. variant/MC`: the transport solution's uncollided dose over OpenMC's "
          f"no-collision dose (line sources only). `≤ {100 * tol:g} % + 2σ`: the variant within the tolerance of the "
          "light media in the neutron transport section (σ OpenMC's relative standard deviation).", ""]
    head = ["material", "source", "r (cm)", "MC dose (Sv/n)", "standard/MC", "variant/MC", "standard/variant",
            "unc. standard/MC", "unc. variant/MC", f"variant ≤ {100 * tol:g} % + 2σ", "iterations"]
    body = []
    for r in rows:
        v = r["variant"]
        d, sd = r["mc_dose"]
        rel_pct = 100 * sd / d if d else 0.0
        dose = (f"{d:.4e} ± {rel_pct:.2f} %" if rel_pct < 1 else f"{d:.4e} ± {rel_pct:.1f} %") if d else "0"
        it = "–" if v.get("iterations") is None else f"{v['iterations']}" + ("" if v.get("converged") else
                                                                            " (**not converged**)")
        body.append([r["material"], r["source"], f"{r['radius_cm']:g}", dose, pm(r["standard_ratio"], r["sigma"]),
                     pm(r["variant_ratio"], r["sigma"]) if "dose" in v else v.get("error", "–"),
                     f"{r['data_ratio']:.3f}" if "dose" in v else "–",
                     pm(r["standard_unc_ratio"], r["unc_sigma"]) if "variant_unc_ratio" in r else "–",
                     pm(r["variant_unc_ratio"], r["unc_sigma"]) if "variant_unc_ratio" in r else "–",
                     "yes" if r["variant_within_tolerance"] else "**no**", it])
    md.append(table(head, body))

    # Top: the method (the variant) with the standard module beside it, on a linear scale around 1 (iron's
    # standard module lies below it); bottom: the data's factor, standard/variant.
    fig, axes = plt.subplots(2, len(mats), figsize=(3.0 * len(mats), 5.6), squeeze=False, sharey="row",
                             sharex="col")
    for k, mat in enumerate(mats):
        top, bottom = axes[0][k], axes[1][k]
        for i, src in enumerate(sources):
            sel = sorted((r for r in ok if r["material"] == mat and r["source"] == src), key=lambda r: r["radius_cm"])
            if not sel:
                continue
            x = [r["radius_cm"] for r in sel]
            top.errorbar(x, [r["variant_ratio"] for r in sel], yerr=[2 * r["variant_ratio"] * r["sigma"] for r in sel],
                         fmt="o-", color=f"C{i}", ms=4, label=f"{src} variant")
            top.plot(x, [r["standard_ratio"] for r in sel], "x:", color=f"C{i}", label=f"{src} standard")
            bottom.plot(x, [r["data_ratio"] for r in sel], "s-", color=f"C{i}", ms=4, label=src)
        top.axhspan(1 - tol, 1 + tol, color="0.9")
        for ax in (top, bottom):
            ax.axhline(1.0, color="k", lw=0.5)
        top.set_title(mat)
        bottom.set_yscale("log")
        bottom.set_xlabel("sphere radius (cm)")
    axes[0][0].set_ylim(1 - tol - 0.05, 1 + tol + 0.05)
    axes[0][0].set_ylabel("transport / OpenMC")
    axes[1][0].set_ylabel("standard / variant (data)")
    axes[0][-1].legend(fontsize=6)
    fig.tight_layout()
    fig.savefig(figdir / "neutron_method_ratio.png", dpi=110)
    plt.close(fig)
    md += ["", f"![neutron transport, standard and variant data, against OpenMC]({rel}/neutron_method_ratio.png)", ""]

    def span(sel, key):
        v = [r[key] for r in sel if key in r and not math.isnan(r[key])]
        return f"{min(v):.3f}–{max(v):.3f}" if v else "–"

    def per_mat(key):
        return "; ".join(f"{m} {span([r for r in ok if r['material'] == m], key)}" for m in mats)

    conv = [r["variant"] for r in ok]
    rerun = [abs(r["standard_rerun"] - 1) for r in rows if not math.isnan(r["standard_rerun"])]
    md.append(f"variant/MC by material: {per_mat('variant_ratio')}. standard/MC: {per_mat('standard_ratio')}. "
              f"standard/variant: {per_mat('data_ratio')}. **{sum(r['variant_within_tolerance'] for r in ok)} of "
              f"{len(rows)}** variant spheres within {100 * tol:g} % + 2σ (the standard module: "
              f"{sum(r['standard_within_tolerance'] for r in rows)}). Variant: {sum(bool(m['converged']) for m in conv)} "
              f"of {len(conv)} solves converged, {min(m['iterations'] for m in conv)}–"
              f"{max(m['iterations'] for m in conv)} iterations. The standard module of this build reproduces the "
              "neutron transport rows' doses " + ("exactly." if max(rerun) == 0 else
                                                  f"to {max(rerun):.1e} (largest |rerun/row − 1|)."))
    errors = [r for r in rows if "error" in r["variant"]]
    if errors:
        md += ["", "The variant raised for: " + "; ".join(f"{r['material']} {r['source']} {r['radius_cm']:g} cm "
                                                         f"({r['variant']['error']})" for r in errors) + "."]
    xs = nm.get("total_xs", [])
    if xs:
        std = {x["nuclide"]: x for x in res.get("neutron_transport", {}).get("total_xs", [])}
        bands = xs[0]["bands"]

        def pc(x):
            return f"{100 * x:.0f} %" if x >= 0.1 else f"{100 * x:.2g} %"

        md += ["", "**Total cross sections of the iron and lead nuclides in the variant**, read off its uncollided "
               "line fluxes as in the neutron transport section, variant / OpenMC in barns (mean over each band), and "
               "the median and largest deviation |module/OpenMC − 1| over the grid for the variant and for the "
               f"standard module ({len(bands)} bands of {xs[0].get('per_band', 60)} energies).", ""]
        head = (["nuclide"] + [f"{b['lo_ev'] / 1e6:g}–{b['hi_ev'] / 1e6:g} MeV" for b in bands]
                + ["variant: median", "largest", "standard: median", "largest"])
        body = [[x["nuclide"]] + [f"{b['module_mean_b']:.2f} / {b['openmc_mean_b']:.2f}" for b in x["bands"]]
                + [pc(x["median_abs_rel"]), pc(x["max_abs_rel"])]
                + ([pc(std[x["nuclide"]]["median_abs_rel"]), pc(std[x["nuclide"]]["max_abs_rel"])]
                   if x["nuclide"] in std else ["–", "–"]) for x in xs]
        md.append(table(head, body))
    reading = method_reading(ok, tol, xs)
    if reading:
        md += ["", reading]
    md += ["", f"No OpenMC runs; the variant's solves took {nm['variant_wall_s']:.1f} s of wall-clock time in its own "
           "interpreter. `bash validation/run.sh --method-check` builds the variant tables if they are missing "
           "(`build/variant/data`, about 17 CPU-min), the variant module in its own environment "
           "(`build/validation/venv-variant`) and reruns this section alone (`--only neutron_method`); CI does not "
           "run it."]
    return "\n".join(md) + "\n"


def method_reading(rows, tol, xs):
    """What the figures say: where the method alone agrees with OpenMC and how much of the standard
    module's difference the data make."""
    def sel(m, src=None, radius=None):
        return [r for r in rows if r["material"] == m and (src is None or r["source"] == src)
                and (radius is None or r["radius_cm"] == radius)]

    def rng(sel_rows, key):
        v = [r[key] for r in sel_rows if key in r]
        return "–" if not v else f"{v[0]:.3f}" if len(v) == 1 else f"{min(v):.3f}–{max(v):.3f}"

    def deepest(m, src):
        s = sel(m, src)
        return max(s, key=lambda r: r["radius_cm"]) if s else None

    def one(r, key="variant_ratio"):
        return "–" if r is None else f"{r[key]:.3f}"

    if not all(sel(m) for m in ("water", "polyethylene", "concrete", "iron", "lead")):
        return ""
    quiet = sel("water", "2 MeV") + sel("water", "Watt") + sel("polyethylene", "2 MeV") + sel("polyethylene", "Watt") \
        + sel("concrete", "2 MeV")
    shift = max(abs(r["data_ratio"] - 1) for r in quiet)
    iron = sel("iron")
    poly = deepest("polyethylene", "2 MeV")
    out = [f"**Reading.** With the same data in both codes {sum(r['variant_within_tolerance'] for r in rows)} of "
           f"{len(rows)} spheres are within {100 * tol:g} % + 2σ, iron and lead included (the standard module: "
           f"{sum(r['standard_within_tolerance'] for r in rows)}). In water and polyethylene at 2 MeV and with the "
           f"Watt spectrum, and in concrete at 2 MeV, the data move the dose by {100 * shift:.1f} % at most: these "
           "spheres show the method's own error, unchanged, the shortfall that grows with depth (at the deepest "
           f"sphere concrete 2 MeV {one(deepest('concrete', '2 MeV'))}, water and polyethylene with the Watt spectrum "
           f"{one(deepest('water', 'Watt'))} and {one(deepest('polyethylene', 'Watt'))}) and polyethylene at 2 MeV "
           f"and {poly['radius_cm']:g} cm, {poly['variant_ratio']:.3f} ± {poly['variant_ratio'] * poly['sigma']:.3f}, "
           "where OpenMC's hydrogen is bound and the module's a free gas. At 14.1 MeV part of the difference was "
           f"data: concrete goes from {rng(sel('concrete', '14.1 MeV'), 'standard_ratio')} to "
           f"{rng(sel('concrete', '14.1 MeV'), 'variant_ratio')} (and {rng(sel('concrete', 'Watt'), 'standard_ratio')} "
           f"to {rng(sel('concrete', 'Watt'), 'variant_ratio')} with the Watt spectrum), polyethylene from "
           f"{rng(sel('polyethylene', '14.1 MeV'), 'standard_ratio')} to "
           f"{rng(sel('polyethylene', '14.1 MeV'), 'variant_ratio')}, and lead's excess there, "
           f"{rng(sel('lead', '14.1 MeV'), 'standard_ratio')}, is data too (variant "
           f"{rng(sel('lead', '14.1 MeV'), 'variant_ratio')}; lead at 2 MeV and with the Watt spectrum "
           f"{rng(sel('lead', '2 MeV') + sel('lead', 'Watt'), 'variant_ratio')}). In iron the data are the whole "
           f"difference and more: standard/variant is {rng(iron, 'data_ratio')}, so the factor of up to "
           f"{1 / min(r['standard_ratio'] for r in iron):.0f} between the standard module and OpenMC is the two codes' "
           f"iron evaluations (Fe57's above all), and the variant is {rng(iron, 'variant_ratio')} × OpenMC with an uncollided dose of "
           f"{rng(iron, 'variant_unc_ratio')}. What the method adds in iron is an excess that grows with depth at every "
           f"source (2 MeV {one(min(sel('iron', '2 MeV'), key=lambda r: r['radius_cm']))} → "
           f"{one(deepest('iron', '2 MeV'))}, 14.1 MeV {one(min(sel('iron', '14.1 MeV'), key=lambda r: r['radius_cm']))} "
           f"→ {one(deepest('iron', '14.1 MeV'))}, Watt {one(min(sel('iron', 'Watt'), key=lambda r: r['radius_cm']))} → "
           f"{one(deepest('iron', 'Watt'))} from the first to the last radius), as large as its shortfall in the light "
           "media but of the other sign. The likely place is the resolved-resonance range, where the neutrons that carry "
           "the dose through iron stream through the minima between the resonances that group constants and their "
           "self-shielding factors average."]
    if xs:
        out.append(f"The variant's totals follow OpenMC's files within {100 * max(x['max_abs_rel'] for x in xs):.2f} % "
                   "(the table above; the pointwise totals are thinned to 0.5 %).")
    return " ".join(out)


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", type=Path, required=True)
    ap.add_argument("--report", type=Path, required=True)
    ap.add_argument("--figures", type=Path, required=True)
    a = ap.parse_args(argv)
    res = json.loads(a.results.read_text())
    a.figures.mkdir(parents=True, exist_ok=True)
    rel = os.path.relpath(a.figures, a.report.parent)
    t = res.get("timing", {})
    sections = ("photon", "neutron", "coupled", "workflow", "weight_windows", "slab", "transport", "neutron_transport",
                "neutron_method")
    wall = {k: t[k] for k in sections if k in t}
    omc = {}
    for k in sections:
        if f"{k}_openmc_s" in t:
            omc[k] = t[f"{k}_openmc_s"]
        elif k == "photon" and res.get("photon"):
            omc[k] = sum(r["time_s"] for r in res["photon"])
    total = sum(wall.values())
    subs = ", ".join(f"{k} → {v}" for k, v in sorted(res["substitutions"].items()))
    hist = ", ".join(f"{k} {v:,}" for k, v in res["histories"].items())
    head = [
        "# Validation against OpenMC" + (" (quick run: few histories, not for reading)" if res["quick"] else ""),
        "",
        "Generated by `bash validation/run.sh" + (" --quick" if res["quick"] else "") + "` "
        f"(OpenMC {res['openmc_version']}, one thread). Every case but the slab shields (their own section) "
        "is a point source at the centre of a sphere of one material (the photon transport section also has "
        "spheres of two layers); values are at its surface, per source "
        "particle: the fluence and the "
        "ICRP 116 AP effective dose (both codes use the same ICRP 116 table, log-log interpolated; "
        "OpenMC through an `EnergyFunctionFilter` on a track-length tally in a void shell of thickness "
        "δ = min(0.1 cm, R/100) just outside the sphere, divided by 4πR²·δ). OpenMC errors are one standard deviation.",
        "",
        f"Histories per run: {hist}. Time of the cases: {total / 60:.1f} min of wall-clock time "
        f"({', '.join(f'{k} {v:.0f} s' for k, v in wall.items())}), of which OpenMC transport "
        f"{sum(omc.values()) / 60:.1f} min ({', '.join(f'{k} {v:.0f} s' for k, v in omc.items())}); the rest is "
        "OpenMC start-up (reading the data, about 0.3 s a run), the module, and on a shared machine "
        "the wait for the CPU lock.",
        "",
        "**Nuclides without transport data.** Both codes get the same nuclide mass fractions; a nuclide "
        f"the OpenMC data lack is replaced in both by the nearest isotope of the same element: {subs}. "
        "Iron is therefore mostly Fe57 and lead Pb207/Pb208 in the neutron"
        + (", coupled and neutron transport" if res.get("neutron_transport") else " and coupled") + " runs; photon "
        "interactions depend only on the element, so the photon cases are unaffected. Hydrogen in "
        "water is a free gas (no thermal scattering data); polyethylene uses c_H_in_CH2.",
        "",
        "**Photon data.** The photon, coupled, workflow and slab families use the FENDL-3.1d photon files "
        "(EPDL-based, without atomic relaxation data: OpenMC emits no fluorescence X-rays with them)"
        + ("; the photon transport family uses photon files built from ENDF/B-VIII.1 with atomic relaxation "
           "(see its section), and FENDL-3.1d only for its comparison without fluorescence." if res.get("transport")
           else "."),
        "",
    ]
    parts = [photon_section(res, a.figures, rel), neutron_section(res, a.figures, rel), coupled_section(res),
             workflow_section(res, a.figures, rel), ww_section(res), slab_section(res),
             transport_section(res, a.figures, rel), neutron_transport_section(res, a.figures, rel),
             neutron_method_section(res, a.figures, rel)]
    notes = NOTES.read_text() if NOTES.exists() and not res["quick"] else ""
    a.report.write_text("\n".join(head) + "\n" + "\n".join(p for p in parts if p) + ("\n" + notes if notes else ""))
    print(f"wrote {a.report}")


if __name__ == "__main__":
    main()
