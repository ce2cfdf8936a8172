"""A shield design sweep on a Dask cluster: materials x thicknesses x source energies x particles.

Every case is one point-kernel calculation for a point source at the centre of a sphere of one
material, whose radius is the shield thickness, with the dose taken at its surface: the photon
dose (AP geometry) for a photon source, and the coupled dose (neutrons plus the photons they
produce in the shield) for a neutron source. The cases are cut into chunks, the chunks run as Dask
tasks on the workers of a cluster (a progress bar follows them), and the results come back as one
table, written to a CSV file and plotted to a PNG file.

    python examples/parameter_sweep.py                 # a small sweep on a local two-worker cluster
    python examples/parameter_sweep.py --full          # tens of thousands of cases
    python examples/parameter_sweep.py --scheduler tcp://head-node:8786 --full

With --scheduler the same code runs on an existing cluster (started with `dask scheduler` on one
machine and `dask worker tcp://head-node:8786` on each of the others, every one with umbra_core
installed). umbra_core objects pickle, so materials travel to the workers with the tasks, and the
calculations give up the interpreter lock, so threaded workers use every core.

Needs: pip install "dask[distributed]" matplotlib
"""

import argparse
import csv
import math
import sys
import time

import umbra_core as uc

try:
    from distributed import Client, LocalCluster, progress
except ImportError:
    sys.exit('dask.distributed is needed for this example: pip install "dask[distributed]"')

MATERIALS = {
    "water": uc.Material({"H2O": 1.0}, 1.0),
    "polyethylene": uc.Material({"C2H4": 1.0}, 0.94),
    "ordinary concrete": uc.Material({"H": 0.01, "C": 0.001, "O": 0.529107, "Na": 0.016, "Mg": 0.002,
                                      "Al": 0.033872, "Si": 0.337021, "K": 0.013, "Ca": 0.044, "Fe": 0.014}, 2.3),
    "iron": uc.Material({"Fe": 1.0}, 7.874),
    "stainless steel 304": uc.Material({"C": 0.0008, "Si": 0.01, "P": 0.00045, "S": 0.0003, "Cr": 0.19,
                                        "Mn": 0.02, "Fe": 0.6838, "Ni": 0.095}, 8.0),
    "lead": uc.Material({"Pb": 1.0}, 11.35),
}


def logspace(low, high, n):
    return [low * (high / low) ** (i / (n - 1)) for i in range(n)] if n > 1 else [low]


def design_space(full=False):
    """The cases, each (material name, particle, energy in eV, shield thickness in cm)."""
    n_thickness, n_energy = (60, 30) if full else (8, 5)
    thicknesses = [100.0 * (i + 1) / n_thickness for i in range(n_thickness)]
    energies = {"photon": logspace(1e5, 1e7, n_energy), "neutron": logspace(1e5, 1.4e7, n_energy)}
    return [(name, particle, energy, t) for name in MATERIALS for particle in ("photon", "neutron")
            for energy in energies[particle] for t in thicknesses]


def run_case(name, particle, energy, thickness, materials=MATERIALS):
    """One row of the table: the case and its dose per source particle (Sv)."""
    layers = [uc.Layer(thickness, materials[name])]  # a sphere around the source
    source = uc.Source(particle, energy)
    if particle == "photon":
        dose = uc.calculate_dose(layers, source, "AP").dose
    else:
        dose = uc.calculate_secondary_photon_dose(layers, source, "AP").total_dose
    return (name, particle, energy, thickness, dose)


def run_chunk(cases, materials):
    """A task: the rows of a chunk of cases (chunks keep the per-task overhead of Dask small)."""
    return [run_case(*case, materials=materials) for case in cases]


def serial_sweep(cases):
    return [run_case(*case) for case in cases]


def dask_sweep(client, cases, chunk_size=200, show_progress=True):
    """The rows of every case, computed on the cluster of `client`, in the order of `cases`."""
    materials = client.scatter(MATERIALS, broadcast=True)  # sent to each worker once
    chunks = [cases[i:i + chunk_size] for i in range(0, len(cases), chunk_size)]
    futures = client.map(run_chunk, chunks, materials=materials, pure=False)
    if show_progress:
        progress(futures)
        print()
    return [row for chunk in client.gather(futures) for row in chunk]


def write_table(rows, path):
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["material", "particle", "energy_eV", "thickness_cm", "dose_Sv_per_source_particle"])
        out.writerows(rows)


def plot(rows, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot (pip install matplotlib)")
        return
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.5), sharey=True)
    for ax, particle in zip(axes, ("photon", "neutron")):
        energies = sorted({r[2] for r in rows if r[1] == particle})
        energy = min(energies, key=lambda e: abs(math.log(e / 2e6)))  # the energy nearest 2 MeV
        for name in MATERIALS:
            points = sorted((r[3], r[4]) for r in rows if r[0] == name and r[1] == particle and r[2] == energy)
            ax.semilogy([p[0] for p in points], [p[1] for p in points], label=name)
        kind = "photon dose" if particle == "photon" else "coupled neutron + secondary photon dose"
        ax.set_title(f"{particle} source {energy / 1e6:.2g} MeV: {kind}", fontsize=9)
        ax.set_xlabel("thickness (cm)")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("dose per source particle (Sv)")
    axes[1].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"plot written to {path}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scheduler", help="address of a running Dask scheduler (default: a local cluster)")
    parser.add_argument("--workers", type=int, default=2, help="workers of the local cluster (default 2)")
    parser.add_argument("--full", action="store_true", help="the full design space (tens of thousands of cases)")
    parser.add_argument("--table", default="parameter_sweep.csv", help="CSV file of the results")
    parser.add_argument("--plot", default="parameter_sweep.png", help="PNG file of the plot")
    args = parser.parse_args(argv)

    cases = design_space(args.full)
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        client = Client(LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                     dashboard_address=None))
    with client:
        print(f"{len(cases)} cases on {len(client.scheduler_info()['workers'])} workers")
        t0 = time.perf_counter()
        rows = dask_sweep(client, cases)
        print(f"done in {time.perf_counter() - t0:.1f} s")
    write_table(rows, args.table)
    print(f"table of {len(rows)} rows written to {args.table}")
    plot(rows, args.plot)


if __name__ == "__main__":
    main()
