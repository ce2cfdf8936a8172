"""Building blocks of the removal-table generator on small synthetic tables: the union grid keeps
steps, the thinning keeps steps and thresholds and holds the bound, the bound check sees a miss,
the refinement resolves a coarse linear table, grid ends are reported, and the ACE reader reads
the blocks it needs."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools" / "datagen"))

import neutron  # noqa: E402
from ace import AceTable  # noqa: E402
from endf import Tab1  # noqa: E402


def linear(x, y):
    return Tab1(np.asarray(x, float), np.asarray(y, float), [len(x)], [2])


def test_union_grid_keeps_steps_once_per_side():
    grid = neutron.union_grid([np.array([1.0, 2.0, 2.0, 5.0]), np.array([1.0, 3.0, 5.0, 5.0, 9.0])], 1.0, 5.0)
    assert grid.tolist() == [1.0, 2.0, 2.0, 3.0, 5.0, 5.0]


def resonance_pointwise(thresholds=()):
    """A 1/v total with a Breit-Wigner-like peak and a step at 1e4 eV on a fine grid."""
    e = np.concatenate((np.geomspace(1e-5, 1e4, 4000), [1e4], np.geomspace(1e4, 2e7, 3000)[1:]))
    total = 5.0 + 2.0 / np.sqrt(e) + 300.0 / (1.0 + ((e - 6.7) / 0.05) ** 2)
    total[4000:] += 1.0  # a reaction opening at 1e4 eV: a step (index 3999 is its lower side)
    elastic = 0.6 * total
    mu = linear([1e-5, 1e6, 2e7], [0.0, 0.3, 0.8])
    return neutron.Pointwise(linear(e, total), linear(e, elastic), mu, np.array(thresholds, float), e[0], e[-1])


def test_thinning_keeps_steps_and_thresholds_and_holds_the_bound():
    p = resonance_pointwise(thresholds=[5.0])
    union, values = neutron.pointwise_removal(p)
    energies, refined = neutron.refine(p, union, values)
    kept = neutron.thin_removal(energies, refined, p.thresholds)
    stored_e, stored_v = energies[kept], refined[kept]
    assert len(kept) < len(energies) / 4
    assert np.sum(stored_e == 1e4) == 2  # both sides of the step
    assert 5.0 in stored_e or not np.any(energies == 5.0)
    assert neutron.check_bound(energies, refined, stored_e, stored_v) <= neutron.TOLERANCE
    # the lower side of the step is the value below it
    lo = np.nonzero(stored_e == 1e4)[0][0]
    assert stored_v[lo + 1] > stored_v[lo]


def test_bound_check_sees_a_dropped_peak_and_a_dropped_step():
    p = resonance_pointwise()
    energies, values = neutron.pointwise_removal(p)
    every = np.arange(len(energies))
    assert neutron.check_bound(energies, values, energies, values) < 1e-12
    without_peak = every[np.abs(energies - 6.7) > 0.5]
    assert neutron.check_bound(energies, values, energies[without_peak], values[without_peak]) > 0.5
    lower_side = np.nonzero(energies == 1e4)[0][0]
    no_step = np.delete(every, lower_side)
    assert neutron.check_bound(energies, values, energies[no_step], values[no_step]) > neutron.TOLERANCE


def test_refinement_resolves_a_coarse_linear_table():
    # Two points of a linear-linear total 1 + E: log-log between them is far off in the middle.
    p = neutron.Pointwise(linear([1.0, 100.0], [2.0, 101.0]), linear([1.0, 100.0], [0.0, 0.0]), None,
                          np.array([]), 1.0, 100.0)
    union, values = neutron.pointwise_removal(p)
    energies, refined = neutron.refine(p, union, values)
    assert len(union) == 2 and len(energies) > 10
    assert np.allclose(refined, 1.0 + energies)  # sigma_R = sigma_t on every added point
    x = np.geomspace(1.0, 100.0, 997)[1:-1]
    i = np.searchsorted(energies, x) - 1
    approx = np.exp(np.log(refined[i]) + np.log(x / energies[i]) / np.log(energies[i + 1] / energies[i])
                    * np.log(refined[i + 1] / refined[i]))
    assert np.max(np.abs(approx / (1.0 + x) - 1)) < 2 * neutron.REFINEMENT_TOLERANCE


@pytest.mark.parametrize("mu_x, note, mu_at_ends", [
    ([1e-5, 2e7], "-", (0.1, 0.9)),
    ([1e-5, 1e7], "mu held at its last value 0.9 above 1e+07 eV", (0.1, 0.9)),
    ([1.0, 2e7], "mu held at its first value 0.1 below 1 eV", (0.1, 0.9)),
    ([1e-5, 5e7], "angular data above 2e+07 eV (to 5e+07 eV) unused", (0.1, 0.1 + 0.8 * 0.4)),
])
def test_grid_ends_are_held_and_reported(mu_x, note, mu_at_ends):
    p = neutron.Pointwise(linear([1e-5, 2e7], [1.0, 1.0]), linear([1e-5, 2e7], [1.0, 1.0]),
                          linear(mu_x, [0.1, 0.9]), np.array([]), 1e-5, 2e7)
    assert neutron.grid_ends_note(p).startswith(note)
    mu = neutron._mean_cosine_on(p.mean_cosine, np.array([1e-5, 2e7]), np.zeros(2, bool))
    assert mu.tolist() == pytest.approx(mu_at_ends)


def write_ace(path: Path):
    """A tiny legacy-header ACE table: 3 energies, one other reaction (MT102), the elastic
    angular distribution at 2 energies (isotropic, then tabulated linear on [-1, 1])."""
    nes = 3
    esz = [1e-11, 1.0, 20.0] + [10.0, 8.0, 6.0] + [1.0, 1.0, 1.0] + [9.0, 7.0, 5.0] + [0.0] * 3
    mtr, lsig = [102.0], [1.0]
    sig = [1.0, 3.0, 1.0, 1.0, 1.0]  # IE = 1, NE = 3
    land = [1.0]
    # AND: NE, E(2), L(2); L1 = 0 (isotropic), L2 -> tabulated JJ=2, NP=2, mu, pdf, cdf
    and_block = [2.0, 1e-11, 20.0, 0.0, -6.0, 2.0, 2.0, -1.0, 1.0, 0.25, 0.75, 0.0, 1.0]
    blocks = [esz, mtr, lsig, sig, land, and_block]
    starts, pos = [], 1
    for b in blocks:
        starts.append(pos)
        pos += len(b)
    xss = [v for b in blocks for v in b]
    nxs = [len(xss), 1001, nes, 1] + [0] * 12
    jxs = [starts[0], 0, starts[1], 0, 0, starts[2], starts[3], starts[4], starts[5]] + [0] * 23
    lines = ["   1001.80c   0.999167  2.5301E-08   01/01/00",
             "synthetic table                                                         mat 125"]
    lines += ["      0         0.      0         0.      0         0.      0         0."] * 4
    ints = nxs + jxs
    lines += ["".join(f"{v:9d}" for v in ints[k:k + 8]) for k in range(0, 48, 8)]
    lines += ["".join(f"{v:20.11E}" for v in xss[k:k + 4]) for k in range(0, len(xss), 4)]
    path.write_text("\n".join(lines) + "\n")


def test_ace_reader(tmp_path):
    path = tmp_path / "1001.ace"
    write_ace(path)
    t = AceTable.read(path)
    assert t.energies().tolist() == pytest.approx([1e-5, 1e6, 2e7])
    assert t.total().tolist() == [10.0, 8.0, 6.0] and t.elastic().tolist() == [9.0, 7.0, 5.0]
    assert list(t.reactions()) == [102]
    energies, means = t.elastic_mean_cosine()
    # pdf 0.25 at -1 rising to 0.75 at +1: mean cosine 1/6
    assert energies.tolist() == pytest.approx([1e-5, 2e7]) and means.tolist() == pytest.approx([0.0, 1 / 6])
    assert t.temperature_k == pytest.approx(293.6, abs=0.1)


def test_unit_base_blend_keeps_histogram_steps():
    # Two histogram spectra in step form on different ranges: the unit-base blend halfway is
    # normalised, keeps its steps, and its mean on the unit scale is the mean of the two.
    import spectra

    a = spectra.normalised(np.array([0.0, 1.0, 1.0, 3.0]), np.array([0.5, 0.5, 0.25, 0.25]))
    b = spectra.normalised(np.array([0.0, 2.0, 2.0, 4.0]), np.array([0.3, 0.3, 0.1, 0.1]))
    x, d = spectra.unit_base(0.5, a, b)
    assert np.sum(0.5 * (d[1:] + d[:-1]) * np.diff(x)) == pytest.approx(1.0, rel=1e-12)
    assert np.any(x[1:] == x[:-1])  # the steps survive
    unit_means = [spectra.mean_energy(*s) / s[0][-1] for s in (a, b)]
    assert spectra.mean_energy(x, d) / x[-1] == pytest.approx(np.mean(unit_means), rel=1e-12)
