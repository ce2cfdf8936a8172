"""The cost of one call, as a ratio to a trivial builtin call (abs(1.0)) timed the same way.

The candidates run interleaved in one process (round after round, each candidate once per round),
each timed as CPU time of the calling thread (time.thread_time) over a loop of calls; the figure is
the median over the rounds. Shield: the README's 20 cm of water and 5 cm of lead."""

from itertools import repeat

import umbra_core as uc
from timing import interleaved_cpu

ROUNDS = 21
CALLS = 20000


def loop(call, **names):
    """A loop of `n` evaluations of the call written as source text (so that a keyword argument is
    passed as the interpreter passes it in real code, not through a ** dict)."""
    code = f"def run(n):\n    for _ in repeat(None, n):\n        {call}\n"
    scope = {"repeat": repeat, **names}
    exec(code, scope)
    return scope["run"]


def main():
    water = uc.Material({"H2O": 1.0}, 1.0)
    lead = uc.Material({"Pb": 1.0}, 11.35)
    shield = [uc.Layer(20.0, water), uc.Layer(5.0, lead)]
    photon = uc.Source("photon", 1e6)
    neutron = uc.Source("neutron", 2e6)
    gp = uc.BuildupModel.gp("lead")
    names = {"uc": uc, "shield": shield, "photon": photon, "neutron": neutron, "gp": gp}
    candidates = {
        "abs(1.0)": loop("abs(1.0)"),
        "calculate_dose photon 1 MeV": loop('uc.calculate_dose(shield, photon, "AP")', **names),
        "calculate_dose neutron 2 MeV": loop('uc.calculate_dose(shield, neutron, "AP")', **names),
        "calculate_dose photon, buildup=gp (keyword)": loop('uc.calculate_dose(shield, photon, "AP", buildup=gp)', **names),
        "calculate_dose photon, gp positional": loop('uc.calculate_dose(shield, photon, "AP", gp)', **names),
        "calculate_photon_dose_rate 1 MeV": loop('uc.calculate_photon_dose_rate(shield, 1e6, "AP")', **names),
        "calculate_transmission photon": loop("uc.calculate_transmission(shield, photon)", **names),
    }
    figures = interleaved_cpu({name: (lambda run=run: run(CALLS), CALLS) for name, run in candidates.items()},
                              ROUNDS)
    base = figures["abs(1.0)"]
    targets = {"calculate_dose photon 1 MeV": 12.0, "calculate_dose neutron 2 MeV": 16.0}
    for name, ns in figures.items():
        target = f" (target <= {targets[name]:.0f}x)" if name in targets else ""
        print(f"{name:45s} {ns:7.1f} ns  {ns / base:5.1f}x abs(1.0){target}")
    kw = figures["calculate_dose photon, buildup=gp (keyword)"] / figures["calculate_dose photon, gp positional"] - 1
    print(f"a keyword argument costs {100 * kw:+.1f} % of a call (target <= ~15 %)")


if __name__ == "__main__":
    main()
