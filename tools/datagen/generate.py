"""Regenerate the module's compiled-in tables in data/ from the raw nuclear-data inputs.

    python tools/datagen/generate.py [--inputs DIR] [--reference DIR] [--check] [--quick] [--workers N]

--inputs defaults to the nuclear-data folder beside the repository (../shared/nuclear-data),
--reference to the reference folder beside it (../shared/reference), which holds the G-P photon
build-up coefficients of ANSI/ANS-6.4.3 (see buildup_gp.py). Every
output is a pure function of the inputs: running the generator again on the same inputs rewrites
identical bytes. With --check nothing is written; the exit status is 1 when a committed file
differs from what the generator would write.

The multigroup neutron library is the slow part (about a CPU-second a nuclide): each key's
library is cached in build/datagen-cache/ (keyed by its input files and the generator's code), and
--quick computes it only for QUICK_KEYS, taking every other key's from the committed files, so
that --check --quick still compares every generated file byte for byte (the form CI runs).
"""

from __future__ import annotations

import argparse
import hashlib
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import decay  # noqa: E402
import buildup_gp  # noqa: E402
import dose  # noqa: E402
import gamma  # noqa: E402
import gamma_check  # noqa: E402
import gamma_report  # noqa: E402
import neutron  # noqa: E402
import neutron_groups  # noqa: E402
import nuclides  # noqa: E402
import photon  # noqa: E402
import photoatomic  # noqa: E402
import schema  # noqa: E402
from storage import Blob  # noqa: E402

REPO = HERE.parent.parent
DEFAULT_INPUTS = REPO.parent / "shared" / "nuclear-data"
DEFAULT_REFERENCE = REPO.parent / "shared" / "reference"
CACHE = REPO / "build" / "datagen-cache" / "neutron-groups"
# The keys whose neutron group library the quick check recomputes: the shielding media's main
# nuclides in each input format (ENDF-6, HDF5 with 0 K cross sections from JSON, JSON only, ACE)
# and one key without an evaluation.
QUICK_KEYS = ("H1", "O16", "Fe56", "Pb208", "Mn55", "Pa231", "Pb206")

MANIFEST_HEADER = ("table", "key", "source", "library", "format", "temperature_K", "points",
                   "input_sha256", "substitution", "union_points", "checked_points", "max_deviation",
                   "grid_ends")


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def _committed_neutron_groups() -> dict:
    index = (REPO / "data" / "tables_index.inc").read_text()
    blob = (REPO / "data" / "tables.bin").read_bytes()
    rows = [line.split("\t") for line in (REPO / "data" / "MANIFEST.tsv").read_text().splitlines()[1:]]
    return neutron_groups.read_committed(index, blob, rows)


def generate(inputs: Path, reference: Path = DEFAULT_REFERENCE, workers: int = 2,
             quick: bool = False, variant: list | None = None) -> dict[str, bytes]:
    """All generated files, relative path -> content."""
    files: dict[str, bytes] = {}
    manifest: list[tuple] = []
    checksums: dict[str, str] = {}

    def checksum(rel: str) -> str:
        parts = [checksums.setdefault(p, sha256(inputs / p)) for p in rel.split(" + ")]
        return ",".join(parts)

    masses, abundances = nuclides.build(inputs)
    files["data/nuclide_tables.inc"] = nuclides.render(masses, abundances, nuclides.mass_number_ranges(inputs)).encode()
    manifest.append(("ATOMIC_MASSES", "*", nuclides.AME_FILE, "AME2020", "AME mass table (text)", "-",
                     len(masses), sha256(inputs / nuclides.AME_FILE), "-"))
    manifest.append(("NATURAL_ABUNDANCES", "*", nuclides.ABUNDANCE_FILE, "NIST AWIC",
                     "TSV atom fractions", "-", sum(len(r) for _, r in abundances),
                     sha256(inputs / nuclides.ABUNDANCE_FILE), "Pa left out"))

    blob = Blob()
    index: list[str] = []

    removal = neutron.build(inputs, workers)
    index.append(blob.table_array("kNeutronRemovalXs", [(t.key, t.energies, t.values) for t in removal]))
    for t in removal:
        manifest.append(("NEUTRON_REMOVAL_XS", t.key, t.source, t.library, t.fmt, t.temperature,
                         len(t.energies), checksum(t.source), t.substitution, t.union_points,
                         t.checked_points, f"{t.max_deviation:.4%}", t.grid_ends))
    worst = max(removal, key=lambda t: t.max_deviation)
    print(f"neutron removal: {len(removal)} keys, {sum(len(t.energies) for t in removal)} points "
          f"(union grids {sum(t.union_points for t in removal)}); largest deviation "
          f"{worst.max_deviation:.4%} ({worst.key}), bound {neutron.TOLERANCE:.1%}")

    photons = photon.build(inputs)
    index.append(blob.table_array("kPhotonRemovalXs", [(s, e, v) for s, e, v, _ in photons]))
    for symbol, e, _, src in photons:
        manifest.append(("PHOTON_REMOVAL_XS", symbol, src, "ENDF/B-VIII.0 (EPDL97)", "text (from OpenMC HDF5)",
                         "-", len(e), checksum(src), "-"))

    for particle, (src, energies, tables) in dose.build(inputs).items():
        name = f"k{particle.capitalize()}DoseCoefficients"
        index.append(blob.table_array(name, [(g, energies, v) for g, v in tables]))
        for g, _ in tables:
            manifest.append((f"{particle.upper()}_DOSE_COEFFICIENTS", g, src, "ICRP 116", "text", "-",
                             len(energies), checksum(src), "-"))

    source_list = neutron.read_sources(inputs)
    records = gamma.build(inputs, source_list, workers)
    gamma_index = gamma.render_index(blob, records)
    outcomes, not_read, failures = gamma_check.check(inputs, records, source_list, gamma.mf6_path, workers)
    worst = max(outcomes, key=lambda o: o.number_deviation)
    print(f"photon production checked against the evaluations for {len(outcomes)} keys: photon number within "
          f"{worst.number_deviation:.2%} ({worst.key}); {len(gamma_check.EXPECTED)} listed exceptions")
    if failures:
        raise SystemExit("photon production differs from the evaluations:\n  " + "\n  ".join(failures))
    checked = {o.key: o for o in outcomes}
    for key, reason in not_read:
        checked[key] = reason
    coverage = gamma_report.coverage(inputs, source_list, records, checked)
    manifest += [row.manifest_row(checksum) for row in coverage]
    files["docs/photon_production.md"] = gamma_report.render(coverage).encode()

    decays, skipped = decay.build(inputs)
    decay_index = decay.render_index(blob, decays)
    for r in decays:
        kind = "stable" if r.stable else (f"{len(r.gamma)} gamma + {len(r.xray)} X-ray lines"
                                          + ("; photon continuum" if r.photon_continuum else ""))
        manifest.append(("DECAY_NUCLIDES", r.name, f"{decay.ARCHIVE}:{r.source}", "ENDF/B-VIII.1",
                         "ENDF-6 MF8/MT457", "-", kind, r.sha256, "-"))
    for key, source, reason in skipped:
        manifest.append(("DECAY_NUCLIDES", key, f"{decay.ARCHIVE}:{source}", "ENDF/B-VIII.1", "ENDF-6 MF8/MT457",
                         "-", 0, "-", f"left out: malformed file ({reason})"))
    # Appended last so that the offsets of every earlier table stay as they were.
    gp_tables, gp_sets = buildup_gp.build(inputs, reference)
    index.append(blob.table_array("kGpBuildup", gp_tables))
    gp_source = f"{buildup_gp.FOLDER}/{buildup_gp.COEFFICIENTS}"
    gp_checksum = sha256(reference / gp_source)
    for material, response, points, note in gp_sets:
        manifest.append(("GP_BUILDUP", f"{material} {response}", f"reference/{gp_source}", "ANSI/ANS-6.4.3-1991",
                         "TSV G-P coefficients b c a Xk d", "-", points, gp_checksum, note))

    # The spontaneous-fission neutron lines, after everything else for the same reason.
    decay_index += "\n" + decay.render_neutrons(blob, decays)
    for r in decays:
        if r.sf_neutrons:
            manifest.append(("DECAY_NEUTRONS", r.name, f"{decay.ARCHIVE}:{r.source}", "ENDF/B-VIII.1",
                             "ENDF-6 MF1/MT452 + MF5/MT18 (LF=1)", "-",
                             f"{len(r.sf_neutrons)} lines; nubar {r.nubar}", r.sha256, "-"))

    # Responses beyond effective dose (air kerma, H*(10)), after everything else for the same reason.
    responses, (kerma_spread, kerma_worst, kerma_above) = dose.build_responses(inputs)
    print(f"air kerma per fluence: geometries agree within {kerma_spread:.2%}; against E*mu_en/rho of air "
          f"within {kerma_worst:.2%} up to 3 MeV, above: "
          + ", ".join(f"{mev:g} MeV {d:+.1%}" for mev, d in kerma_above))
    for particle, tables in responses.items():
        index.append(blob.table_array(f"k{particle.capitalize()}Responses", [(n, e, v) for n, _, e, v in tables]))
        for name, src, energies, _ in tables:
            if name == "air_kerma":
                library = "ICRP 116 (E/Phi over E/K)"
                note = (f"mean of the 6 geometries (spread {kerma_spread:.2%}); vs NIST E*mu_en/rho "
                        f"{kerma_worst:.2%} up to 3 MeV")
            else:
                library, note = "ICRP 74", "-"
            manifest.append((f"{particle.upper()}_RESPONSES", name, src, library, "text", "-", len(energies),
                             checksum(src), note))

    # The photon interaction components for transport, after everything else for the same reason.
    components = photon.build_components(inputs)
    for component in photon.COMPONENTS:
        index.append(blob.table_array(f"kPhoton{component.capitalize()}Xs",
                                      [(s, e, c[component]) for s, e, c, _ in components]))
    for symbol, e, _, src in components:
        manifest.append(("PHOTON_COMPONENTS_XS", symbol, src, "ENDF/B-VIII.0 (EPDL97)", "text (from OpenMC HDF5)",
                         "-", len(e), checksum(src),
                         "coherent, incoherent, photoelectric, pair (nuclear + electron) on one grid"))

    dropped: dict[str, float] = {}
    atomic = photoatomic.build(inputs, dropped)
    for key, array, table, what in (
            ("incoherent_scattering_function", "kIncoherentScatteringFunction", "INCOHERENT_SCATTERING_FUNCTION",
             "ENDF-6 MF27/MT504, x = sin(theta/2)/lambda (1/A), lin-lin"),
            ("coherent_form_factor", "kCoherentFormFactor", "COHERENT_FORM_FACTOR",
             "ENDF-6 MF27/MT502, x = sin(theta/2)/lambda (1/A), lin-lin"),
            ("subshell_photoelectric", "kSubshellPhotoelectricXs", "SUBSHELL_PHOTOELECTRIC_XS",
             "ENDF-6 MF23/MT534+, thinned for log-log within 0.1 %"),
            ("fluorescence_lines", "kFluorescenceLines", "FLUORESCENCE_LINES",
             "ENDF-6 MF28/MT533 cascade: photons per vacancy, lines >= 1 keV and >= 1e-4")):
        tables = atomic[key]
        index.append(blob.table_array(array, tables))
        for name, x, _ in tables:
            symbol = name.split()[0]
            photo_src, atom_src = photoatomic.sources(symbol)
            src = atom_src if key == "fluorescence_lines" else photo_src
            note = f"energy dropped by the yield cut {dropped[name]:.3%}" if key == "fluorescence_lines" else "-"
            manifest.append((table, name, src, "ENDF/B-VIII.1", what, "-", len(x), checksum(src), note))
    print("photo-atomic: " + ", ".join(f"{k} {len(v)} tables" for k, v in atomic.items())
          + f"; largest energy share dropped from a fluorescence table {max(dropped[n] for n, _, _ in atomic['fluorescence_lines']):.1%}")

    # The multigroup neutron library and the pointwise total cross sections of its uncollided
    # flux, after everything else for the same reason.
    libs = neutron_groups.build(inputs, workers, only=QUICK_KEYS if quick else None,
                                reuse=_committed_neutron_groups() if quick else None, cache=CACHE, variant=variant)
    index.append(neutron_groups.render_index(blob, libs))
    index.append(blob.table_array("kNeutronTotalXs", [(l.key, l.total_energies, l.total_values) for l in libs]))
    for l in libs:
        manifest.append(("NEUTRON_GROUPS", l.key, l.source, l.library, neutron_groups.MANIFEST_FORMAT,
                         "293.6 (free-gas thermal groups)", len(l.values), checksum(l.source), l.substitution,
                         "-", "-", f"{l.conservation:.3e}", l.notes))
        manifest.append(("NEUTRON_TOTAL_XS", l.key, l.source, l.library, "pointwise, log-log within 0.5 %",
                         "as NEUTRON_REMOVAL_XS", len(l.total_energies), checksum(l.source), l.substitution,
                         l.total_union, l.total_checked, f"{l.total_deviation:.4%}", "-"))
    worst = max(libs, key=lambda l: l.conservation)
    print(f"neutron groups: {len(libs)} keys, {sum(len(l.values) for l in libs)} transfer moments; largest "
          f"conservation miss of a transfer row {worst.conservation:.2e} ({worst.key})"
          + (f" (quick: {len(QUICK_KEYS)} keys computed)" if quick else ""))
    if worst.conservation > neutron_groups.CONSERVATION_BOUND:
        raise SystemExit(f"neutron groups: {worst.key} misses the transfer conservation bound")
    verified = neutron_groups.verify(inputs, libs, variant)
    print("neutron group totals against a direct integration of the evaluation: "
          + ", ".join(f"{k} {v:.1e}" for k, v in verified.items()) + f" (bound {neutron_groups.VERIFY_BOUND:g})")
    if any(v > neutron_groups.VERIFY_BOUND for v in verified.values()):
        raise SystemExit("neutron group totals differ from the evaluation")
    print("continuum spectra at 14.1 MeV, mean outgoing energy over the evaluation's own (evaporation systematics; "
          "the nearest other evaluation's, scaled): "
          + ", ".join(f"{k} MT{mt} {ev / own:.2f}; {d} {b / own:.2f}"
                      for k, mt, d, ev, b, own in neutron_groups.systematics_check(inputs)))

    files["data/tables.bin"] = blob.data()
    files[schema.HEADER] = schema.render_header().encode()
    files["data/decay_index.inc"] = (
        schema.index_banner("radioactive decay (ENDF/B-VIII.1 decay sublibrary)") + decay_index).encode()
    files["data/gamma_index.inc"] = (schema.index_banner("neutron-induced photon production") + gamma_index).encode()
    files["data/tables_index.inc"] = (
        schema.index_banner("removal cross sections, dose coefficients and G-P build-up coefficients")
        + "\n".join(index)).encode()

    lines = ["\t".join(MANIFEST_HEADER)]
    # rows of tables without the neutron-only columns end with "-"
    lines += ["\t".join(str(v) for v in row + ("-",) * (len(MANIFEST_HEADER) - len(row))) for row in manifest]
    files["data/MANIFEST.tsv"] = ("\n".join(lines) + "\n").encode()
    return files


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--inputs", type=Path, default=DEFAULT_INPUTS,
                        help="folder of raw nuclear-data inputs (default: %(default)s)")
    parser.add_argument("--check", action="store_true",
                        help="compare with the committed files instead of writing them")
    parser.add_argument("--reference", type=Path, default=DEFAULT_REFERENCE,
                        help="folder holding ans-6.4.3-gp (default: %(default)s)")
    parser.add_argument("--quick", action="store_true",
                        help="recompute the neutron group library of a few keys only (see the docstring)")
    parser.add_argument("--workers", type=int, default=2, help="processes (default: %(default)s)")
    parser.add_argument("--variant", type=Path,
                        help="a table like neutron_sources.tsv whose keys' neutron group libraries come from "
                             "the files it names (for a validation variant of the module; needs --out)")
    parser.add_argument("--out", type=Path, help="write the generated files under this folder instead of the "
                                                 "repository")
    args = parser.parse_args(argv)
    if args.variant and not args.out:
        print("--variant writes a variant of the tables: give --out", file=sys.stderr)
        return 2
    if not args.inputs.is_dir():
        print(f"inputs folder not found: {args.inputs}", file=sys.stderr)
        return 2
    if not (args.reference / buildup_gp.FOLDER).is_dir():
        print(f"G-P build-up folder not found: {args.reference / buildup_gp.FOLDER}", file=sys.stderr)
        return 2
    variant = None
    if args.variant:
        variant = [neutron.Source(k, p, lib, fmt, None if z == "-" else z)
                   for k, p, lib, fmt, z in (line.split("\t") for line in args.variant.read_text().splitlines()
                                             if line.strip() and not line.startswith("#"))]
    files = generate(args.inputs, args.reference, args.workers, args.quick, variant)
    stale = []
    for rel, content in files.items():
        target = (args.out or REPO) / rel
        if args.check:
            if not target.is_file() or target.read_bytes() != content:
                stale.append(rel)
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            if not target.is_file() or target.read_bytes() != content:
                target.write_bytes(content)
                print(f"wrote {rel}")
    if stale:
        print("generated files differ from the generator's output: " + ", ".join(stale), file=sys.stderr)
        return 1
    if args.check:
        print(f"{len(files)} generated files match the generator")
    return 0


if __name__ == "__main__":
    sys.exit(main())
