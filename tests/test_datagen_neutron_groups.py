"""Kinematics of the multigroup neutron library's generator on closed forms: two-body scattering
conserves neutrons and gives the laboratory mean cosine of isotropic centre-of-mass scattering,
2/(3A); a level's threshold is respected; the evaporation spectrum is normalised with mean
energy 2T; the free-gas kernel obeys detailed balance; the stored bands give back the moments."""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools" / "datagen"))

import neutron_groups as ng  # noqa: E402

@pytest.mark.parametrize("awr, energy", [(0.99917, 2e6), (15.8575, 1.4e7), (205.9, 5e5), (55.45, 3e4)])
def test_isotropic_elastic_conserves_and_has_the_lab_mean_cosine(awr, energy):
    p = ng.two_body_moments(energy, awr, 0.0, lambda mu: np.full_like(mu, 0.5), 3)
    assert p[0].sum() == pytest.approx(1.0, abs=1e-12)
    # Isotropic in the centre of mass: the laboratory mean cosine is 2/(3A) for elastic scattering.
    assert p[1].sum() == pytest.approx(2.0 / (3.0 * awr), rel=2e-3)
    # The outgoing energies lie in [alpha E, E].
    alpha = ((awr - 1) / (awr + 1)) ** 2
    reached = np.nonzero(p[0] > 0)[0]
    assert ng.GROUP_BOUNDS[reached[0] + 1] < energy <= ng.GROUP_BOUNDS[reached[0]]
    assert ng.GROUP_BOUNDS[reached[-1]] >= alpha * energy * (1 - 1e-9)


def test_forward_peaked_distribution_has_its_mean_cosine():
    # f(mu) = 1/2 (1 + 3 b mu) in the centre of mass: for a very heavy target the laboratory
    # cosine is the centre-of-mass one, so P1 / P0 -> b.
    p = ng.two_body_moments(1e6, 1e6, 0.0, lambda mu: 0.5 * (1 + 3 * 0.2 * mu), 2)
    assert p[1].sum() / p[0].sum() == pytest.approx(0.2, rel=1e-4)


def test_inelastic_level_respects_kinematics():
    awr, q = 55.45, -846.8e3  # Fe-56 first level
    threshold = -q * (awr + 1) / awr
    assert not ng.two_body_moments(threshold * 0.999, awr, q, lambda mu: np.full_like(mu, 0.5), 1).any()
    e = 2e6
    p = ng.two_body_moments(e, awr, q, lambda mu: np.full_like(mu, 0.5), 1)
    assert p[0].sum() == pytest.approx(1.0, abs=1e-12)
    # The neutron keeps about E - |Q| A/(A + 1): every group reached lies below E + Q.
    reached = np.nonzero(p[0] > 0)[0]
    assert ng.GROUP_BOUNDS[reached[0] + 1] < e + q * awr / (awr + 1) * 0.95


def test_evaporation_spectrum_is_normalised_with_mean_2T():
    awr, q, e = 55.45, -7.6e6, 1.41e7
    p = ng.evaporation_moments(e, awr, q)[0]
    assert p.sum() == pytest.approx(1.0, abs=1e-12)
    emax = e * awr / (awr + 1) + q
    t = math.sqrt(emax / 1e6 * 8.0 / awr) * 1e6
    mid = np.sqrt(ng.GROUP_BOUNDS[1:] * ng.GROUP_BOUNDS[:-1])
    # mean of E' exp(-E'/T) cut at emax, from the group shares (groups are narrow: 1 %)
    x = emax / t
    exact = t * (2 - math.exp(-x) * (x ** 2 + 2 * x + 2)) / (1 - math.exp(-x) * (1 + x))
    assert (p * mid).sum() == pytest.approx(exact, rel=0.02)


def free_gas_cross_section(e, awr):
    """sigma_s(E) / sigma_free of a free gas with a constant free-atom cross section."""
    x = math.sqrt(awr * e / ng.TARGET_KT)
    return (1 + 1 / (2 * x * x)) * math.erf(x) + math.exp(-x * x) / (x * math.sqrt(math.pi))


@pytest.mark.parametrize("awr", [0.99917, 11.9])
def test_free_gas_kernel_obeys_detailed_balance(awr):
    # With the Maxwellian flux M(E) ~ E exp(-E/kT) of the targets' temperature,
    # M(E) sigma_s(E) P(E -> E') dE dE' is symmetric in E and E': so is the group-to-group
    # transfer T[g, h] = int_g M sigma_s P(E -> h) dE (integrated here on the library's nodes).
    kt = ng.TARGET_KT
    groups = range(ng.FIRST_THERMAL + 3, ng.GROUPS - 2)
    t = np.zeros((ng.GROUPS, ng.GROUPS))
    for g in groups:
        edges = ng.EDGES[g]
        for a, b in zip(edges[:-1], edges[1:]):
            e = math.sqrt(a * b)
            t[g] += e * math.exp(-e / kt) * free_gas_cross_section(e, awr) * (b - a) * ng.free_gas_moments(e, awr, 0)[0]
    g, h = ng.FIRST_THERMAL + 8, ng.FIRST_THERMAL + 10  # 0.1 to 0.04 eV and 0.04 to 0.016 eV
    assert t[g, h] == pytest.approx(t[h, g], rel=0.01)
    assert t[g, g - 1] == pytest.approx(t[g - 1, g], rel=0.01)


def test_bondarenko_factors_between_infinite_dilution_and_the_harmonic_mean():
    # A resonance in one group: at infinite dilution the factor is 1; without background the
    # narrow-resonance flux is w / sigma_t and the shielded mean is int w / int (w / sigma_t).
    from endf import Tab1

    g = 30
    lo, hi = ng.GROUP_BOUNDS[g + 1], ng.GROUP_BOUNDS[g]
    e = np.unique(np.concatenate((np.geomspace(1e-5, 2e7, 2000), np.linspace(lo, hi, 4001))))
    mid, width = np.sqrt(lo * hi), 0.02 * np.sqrt(lo * hi)
    total = 5.0 + 400.0 / (1.0 + ((e - mid) / width) ** 2)
    xs = Tab1(e, total, [len(e)], [2])
    r = ng.Reactions("X1", 50.0, xs, xs, ng.mean_cosine_angular(np.array([1.0]), np.array([0.0])))
    f = ng.shielding_factors(r)
    assert f[g, 0, 0] == pytest.approx(1.0, abs=1e-12)
    grid = ng._fine_grid([e], lo, hi)
    w, s = ng.weight(grid), xs(grid)
    infinite = np.trapezoid(w * s, grid) / np.trapezoid(w, grid)
    harmonic = np.trapezoid(w, grid) / np.trapezoid(w / s, grid)
    # the smallest background (0.1 b) against sigma_t >= 5 b is almost none
    assert f[g, -1, 0] == pytest.approx(harmonic / infinite, rel=0.02)
    assert np.all(np.diff(f[g, :, 0]) < 0)  # less background, more shielding
    # kept: the resonance's group and the neighbours its wings reach, nothing far away
    first, kept = ng.shielded_groups(f)
    count = len(kept) // (2 * len(ng.SIGMA0))
    assert first <= g < first + count and count < 10


def test_a_borrowed_spectrum_scales_with_the_available_energy():
    # A donor's flat spectrum on [0, 4 MeV] at 14 MeV (laboratory frame, isotropic), lent to a
    # reaction with 1.5 times the donor's available energy: the mean outgoing energy scales by 1.5.
    e_out = np.array([0.0, 4e6])
    table = (e_out, np.array([0.25e-6, 0.25e-6]), True, 0, None, None)
    emission = ng.Emission(np.array([1e7, 2e7]), [table, table], False)
    awr, e = 50.0, 1.4e7
    q_donor = -8e6
    available = e * awr / (awr + 1) + q_donor
    lent = ng.Emission(emission.energies, emission.tables, False, "X50", awr, q_donor)
    q = 1.5 * available - e * awr / (awr + 1)
    mid = np.sqrt(ng.GROUP_BOUNDS[1:] * ng.GROUP_BOUNDS[:-1])
    own = ng.emission_moments(e, awr, emission, 1)
    scaled = ng.emission_moments(e, awr, lent, 1, q)
    assert own[0].sum() == pytest.approx(1.0) and scaled[0].sum() == pytest.approx(1.0)
    assert (scaled[0] @ mid) / (own[0] @ mid) == pytest.approx(1.5, rel=0.03)
    assert abs(own[1].sum()) < 1e-12  # isotropic in the laboratory
    # closed for the reaction (no available energy): the evaporation spectrum is not invented
    assert not ng.emission_moments(e, awr, lent, 0, -e)[0].any()


def test_bands_give_back_the_moments():
    rng = np.random.default_rng(1)
    t = np.zeros((3, ng.GROUPS, ng.GROUPS))
    for g in range(ng.GROUPS):
        lo = max(g - 2, 0)
        t[:, g, lo:g + 5] = rng.uniform(0.1, 1.0, size=(3, min(g + 5, ng.GROUPS) - lo))
    limits, values = ng.bands(t)
    back = ng.unpack(limits, values, 3)
    np.testing.assert_allclose(back, t, rtol=1e-7)
