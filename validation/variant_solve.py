"""Solves neutron transport cases with whichever umbra_core the running interpreter imports.

validate.py's neutron_method family starts it in the variant's virtual environment (the module
built with UMBRA_DATA_DIR pointing at tables whose neutron group library comes from the files
OpenMC reads), so that the standard module and the variant never share a process. Needs nothing
but the module: no OpenMC, no NumPy.

stdin, JSON: {"cases": [{"layers": [[outer radius cm, {nuclide: mass fraction}, density g/cm3], ...],
                         "energy": eV} or {..., "lines": [[eV, weight], ...]}, ...]}
stdout, JSON: {"module": {"file": ..., "version": ...}, "cases": [record, ...]}, a record per case:
the AP dose with BuildupModel.transport(), its build-up factor, the wall-clock time of the call,
the solve's convergence record, the warnings it gave, and the transport solution's source-line
energies with their uncollided fluxes (the caller weights them with the dose coefficients), or
{"error": ...} if the call raised.

Usage: python validation/variant_solve.py < cases.json > results.json
"""

from __future__ import annotations

import json
import sys
import time
import warnings

import umbra_core as uc


def solve(case: dict) -> dict:
    layers, outer = [], 0.0
    for radius, fractions, density in case["layers"]:
        layers.append(uc.Layer(radius - outer, uc.Material(fractions, density)))
        outer = radius
    spec = case["energy"] if "energy" in case else [tuple(x) for x in case["lines"]]
    src = uc.Source("neutron", spec)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t0 = time.perf_counter()
        try:
            res = uc.calculate_dose(layers, src, "AP", buildup=uc.BuildupModel.transport())
        except Exception as exc:  # noqa: BLE001 - recorded in the case, the others go on
            return {"error": f"{type(exc).__name__}: {exc}", "time_s": time.perf_counter() - t0}
        t = time.perf_counter() - t0
    tr = res.transport or {}
    phi = tr.get("line_uncollided_flux")
    return {"dose": res.dose, "buildup": res.buildup_factor, "time_s": t,
            "iterations": tr.get("iterations"), "residual": tr.get("residual"), "balance": tr.get("balance"),
            "converged": tr.get("converged"), "warnings": sorted({str(w.message) for w in caught}),
            "line_energies_ev": list(tr.get("line_energies_ev") or []),
            "line_uncollided_flux": None if phi is None else [float(x) for x in phi]}


def main() -> int:
    request = json.load(sys.stdin)
    out = {"module": {"file": uc.__file__, "version": getattr(uc, "__version__", None)},
           "cases": [solve(c) for c in request["cases"]]}
    json.dump(out, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
