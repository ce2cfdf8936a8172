"""Multigroup neutron constants per nuclide: the library of the neutron transport solve.

Group structure (GROUP_BOUNDS, descending, eV; 109 groups): 20 per decade from 20 MeV to 100 keV
(the top group 17.8-20 MeV), 10 per decade from 100 keV to 10^0.6 = 3.98 eV, 5 per decade down to
1 meV, and one group 10 micro-eV to 1 meV. The 19 groups below 3.98 eV are the thermal groups:
there the targets' thermal motion is followed (free gas at 293.6 K) and neutrons scatter upward.

Weighting spectrum w(E) inside a group (one function, continuous at its joins): a Maxwellian
E exp(-E/kT) at kT = 25.3 meV below 5 kT = 0.1265 eV, 1/E from there to 820.3 keV, and a
Maxwellian fission spectrum sqrt(E) exp(-E/1.32 MeV) above (the join points where the shapes'
logarithmic slopes match: the thermal Maxwellian and 1/E at E = 2 kT... joined by value here).

Per nuclide and group g (barns):
- total: the w-weighted mean of the pointwise total cross section, sigma_t,g = int w sigma_t / int w.
- transfer[l][g -> h], l = 0..LEGENDRE_ORDER: the P_l moments of the laboratory scattering cosine
  of every neutron-emitting reaction, times its neutron multiplicity:
  elastic scattering (two-body kinematics, the evaluation's centre-of-mass angular distribution),
  discrete inelastic levels MT51-90 (two-body kinematics with the level's Q value, isotropic in the
  centre of mass), and the continuum and multiplying reactions (MT91, 4 without levels, 11, 16,
  17, 22-25, 28-30, 32-37, 41, 42, 44, 45) by an evaporation spectrum
  chi(E') = E' exp(-E'/T) on [0, E_cm + Q], isotropic in the laboratory, with the nuclear
  temperature T = sqrt(U / a), U = E_cm + Q the residual nucleus' available energy and the level
  density parameter a = A / 8 per MeV (J. M. Blatt and V. F. Weisskopf, Theoretical Nuclear
  Physics, Wiley 1952, ch. VIII; a = A/8 MeV^-1 after K. J. Le Couteur, Proc. Phys. Soc. A 65
  (1952) 718). In the thermal groups elastic scattering follows the free-gas kernel of the
  nuclide's mass at 293.6 K, normalised to the group's elastic cross section.
  Capture, fission and the charged-particle reactions absorb (fissionable nuclides are absorbers:
  no fission neutrons). A reaction that gives its neutrons only in MF6 of an evaluation we do not
  carry (MT5) absorbs too.
- correction[g]: the within-group P_(L+1) moment, for the extended transport correction
  (sigma_t,g - correction, sigma_l,g->g - correction).

Integration: the w- and sigma-weighted integrals are taken on the pointwise grid of the reaction
(trapezoids; the evaluations are linearised to 0.1 %); the kinematics are evaluated at
SUBNODES lethargy-even nodes of each incident group, each carrying its share of the integral.
Over the centre-of-mass cosine, the destination groups cut [-1, 1] into intervals (the outgoing
energy of two-body scattering is linear in the centre-of-mass cosine), each integrated with
ANGLE_NODES Gauss-Legendre points.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np
from numpy.polynomial import legendre as npleg

from endf import Evaluation, Tab1

LEGENDRE_ORDER = 5
SUBNODES = 8
ANGLE_NODES = 24
THERMAL_CUTOFF = 10.0 ** 0.6
KT = 0.0253  # eV, the weighting Maxwellian
TARGET_KT = 8.617333262e-5 * 293.6  # eV, the free-gas targets
FISSION_THETA = 1.32e6
MEV = 1.0e6
LEVEL_DENSITY_PER_MEV = 1.0 / 8.0  # a = A / 8 per MeV


def _bounds() -> np.ndarray:
    """The group bounds: DENSITY = (fast, epithermal, thermal) groups per decade, (20, 10, 5) for the
    library; UMBRA_NEUTRON_GROUPS="40,20,10" (for instance) makes a finer one, for a variant of the
    tables that measures the convergence in groups (the bounds of the coarse structure stay bounds
    of a finer one whose densities are multiples)."""
    import os

    fast, epi, thermal = (int(v) for v in os.environ.get("UMBRA_NEUTRON_GROUPS", "20,10,5").split(","))
    b = [2.0e7] + [1.0e5 * 10.0 ** (j / fast) for j in range(int(round(2.25 * fast)), -1, -1)]
    b += [10.0 ** (j / epi) for j in range(5 * epi - 1, int(round(0.6 * epi)), -1)]
    b += [10.0 ** (0.6 - j / thermal) for j in range(0, int(round(3.6 * thermal)) + 1)] + [1.0e-5]
    b = np.array(b)
    return np.array([float(f"{v:.10g}") for v in b])


GROUP_BOUNDS = _bounds()
GROUPS = len(GROUP_BOUNDS) - 1
FIRST_THERMAL = int(np.argmin(np.abs(GROUP_BOUNDS - THERMAL_CUTOFF)))
# The groups whose upper bound's transfers are kept for source lines: those from 10 keV up.
EDGE_GROUPS = int(np.sum(GROUP_BOUNDS[1:] >= 1.0e4 * (1 - 1e-12)))
EDGE_NEAR = 4
# Background cross sections (barns per atom of the nuclide) of the self-shielding factors; the
# first is infinite dilution.
SIGMA0 = np.array([1e10, 1e4, 1e3, 1e2, 30.0, 10.0, 3.0, 1.0, 0.3, 0.1])
# A group's factors are kept when one of them differs from 1 by more than this; thermal groups
# are not shielded (the narrow-resonance flux does not hold there).
SHIELDING_CUT = 1e-3

# Neutrons out per reaction of the continuum and multiplying reactions.
MULTIPLICITY = {4: 1, 11: 2, 16: 2, 17: 3, 22: 1, 23: 1, 24: 2, 25: 3, 28: 1, 29: 1, 30: 2, 32: 1, 33: 1,
                34: 1, 35: 1, 36: 1, 37: 4, 41: 2, 42: 3, 44: 1, 45: 1, 91: 1}
LEVELS = range(51, 91)


def weight(e: np.ndarray) -> np.ndarray:
    """The weighting spectrum w(E), per eV, continuous."""
    e = np.asarray(e, dtype=float)
    e1, e2 = 5.0 * KT, 820.3e3
    maxwell = e * np.exp(-e / KT) / (e1 * np.exp(-e1 / KT)) / e1
    fission = np.sqrt(e) * np.exp(-e / FISSION_THETA) / (np.sqrt(e2) * np.exp(-e2 / FISSION_THETA)) / e2
    return np.where(e < e1, maxwell, np.where(e < e2, 1.0 / np.maximum(e, 1e-300), fission))


# ---- a uniform view of one evaluation

@dataclass
class Angular:
    """Centre-of-mass angular distributions of elastic scattering at ascending incident energies:
    each a callable pdf(mu) (normalised over [-1, 1]); linear in energy between them."""

    energies: np.ndarray
    pdfs: list

    def __call__(self, e: float, mu: np.ndarray) -> np.ndarray:
        if not len(self.energies):
            return np.full_like(mu, 0.5)
        k = int(np.searchsorted(self.energies, e, side="right"))
        if k == 0:
            return self.pdfs[0](mu)
        if k >= len(self.energies):
            return self.pdfs[-1](mu)
        e0, e1 = self.energies[k - 1], self.energies[k]
        t = (e - e0) / (e1 - e0) if e1 > e0 else 1.0
        return (1 - t) * self.pdfs[k - 1](mu) + t * self.pdfs[k](mu)


ISOTROPIC = Angular(np.array([]), [])


@dataclass
class Reactions:
    key: str
    awr: float
    total: Tab1
    elastic: Tab1
    angular: Angular
    levels: list = field(default_factory=list)  # (Q, Tab1[, Angular]): isotropic in the CM without one
    continua: list = field(default_factory=list)  # (multiplicity, Q, Tab1[, Emission]): evaporation without one
    notes: list = field(default_factory=list)
    continuum_mts: list = field(default_factory=list)  # the MT of each continuum


def _legendre_pdf(coefficients: np.ndarray):
    c = np.concatenate(([1.0], coefficients))
    scaled = c * (2 * np.arange(len(c)) + 1) / 2.0
    return lambda mu: npleg.legval(mu, scaled)


def _tabulated_pdf(x: np.ndarray, y: np.ndarray, histogram: bool):
    x = np.asarray(x, float)
    y = np.asarray(y, float)
    if histogram:
        def pdf(mu):
            i = np.clip(np.searchsorted(x, mu, side="right") - 1, 0, len(x) - 2)
            return y[i]
    else:
        def pdf(mu):
            return np.interp(mu, x, y)
    norm = _integral(pdf)
    return (lambda mu: pdf(mu) / norm) if norm > 0 else (lambda mu: np.full_like(mu, 0.5))


_GL_X, _GL_W = npleg.leggauss(256)


def _integral(pdf) -> float:
    return float(np.sum(_GL_W * pdf(_GL_X)))


def _lab_to_cm(pdf_lab, awr: float):
    """A laboratory-frame elastic distribution as a centre-of-mass one (f_cm = f_lab dmu_L/dmu_c)."""
    def pdf(mu):
        d = awr * awr + 2 * awr * mu + 1
        mu_l = (1 + awr * mu) / np.sqrt(d)
        return pdf_lab(mu_l) * awr * awr * (awr + mu) / d ** 1.5
    return pdf


def endf_angular(ev: Evaluation) -> Angular:
    if not ev.has(4, 2):
        return ISOTROPIC
    sec = ev.section(4, 2)
    _, awr, lvt, ltt, _, _ = sec.cont()
    if lvt == 1:
        (_, _, li, lct, _), _ = sec.list_record()
    else:
        _, awr2, li, lct, _, _ = sec.cont()
        awr = awr2 or awr
    if ltt == 0 or li == 1:
        return ISOTROPIC
    lab = lct == 1
    energies, pdfs = [], []
    if ltt in (1, 3):
        _, ne, _, _ = sec.tab2()
        for _ in range(ne):
            (_, e, _, _, _), coefficients = sec.list_record()
            energies.append(e)
            pdfs.append(_legendre_pdf(coefficients))
    if ltt in (2, 3):
        _, ne, _, _ = sec.tab2()
        for _ in range(ne):
            (_, e, _, _), tab = sec.tab1()
            hist = tab.law_of_interval(0) == 1
            if energies and e <= energies[-1]:
                energies.pop()
                pdfs.pop()
            energies.append(e)
            pdfs.append(_tabulated_pdf(tab.x, tab.y, hist))
    if lab and awr > 1.0:
        pdfs = [_lab_to_cm(p, awr) for p in pdfs]
    return Angular(np.array(energies), pdfs)


def hdf5_angular(reaction, awr: float) -> Angular:
    from angular import hdf5_angle_tables

    found = hdf5_angle_tables(reaction)
    if found is None:
        return ISOTROPIC
    energies, tables, lab = found
    pdfs = []
    for mu, pdf, law in tables:
        p = _tabulated_pdf(mu, pdf, law == 1)
        pdfs.append(_lab_to_cm(p, awr) if lab and awr > 1.0 else p)
    return Angular(energies, pdfs)


def mean_cosine_angular(energies: np.ndarray, means: np.ndarray) -> Angular:
    """Linearly anisotropic distributions 1/2 (1 + 3 mu_bar mu) (clipped at zero) from mean cosines."""
    pdfs = []
    for m in means:
        m = float(np.clip(m, -1.0 / 3.0, 1.0 / 3.0))
        pdfs.append(lambda mu, m=m: 0.5 * (1.0 + 3.0 * m * mu))
    return Angular(np.asarray(energies, float), pdfs)


@dataclass
class Emission:
    """The evaluation's own secondary-neutron distribution of a continuum reaction (OpenMC HDF5:
    Kalbach-Mann, correlated or uncorrelated tabulated): per incident energy (ascending) the
    outgoing energies, their probability (discrete lines first, then a histogram or linear
    density), and the Kalbach-Mann (r, a) of each outgoing energy (None: isotropic); in the
    centre-of-mass frame when `cm`. Between incident energies the two neighbours' distributions
    are mixed linearly in energy."""

    energies: np.ndarray
    tables: list  # (e_out, pdf, histogram, n_discrete, r, a)
    cm: bool
    # Borrowed from another nuclide (its key, mass ratio and Q value): its outgoing energies are
    # scaled by the ratio of the energies the two residual nuclei have available, E A/(A+1) + Q.
    donor: str = ""
    donor_awr: float = 0.0
    donor_q: float = 0.0


def _emission_points(table):
    """(outgoing energies, probabilities, r, a) of one incident energy's distribution, its
    continuous part integrated with 4 Gauss points per interval."""
    e_out, pdf, histogram, nd, r, a = table
    es, ws, rs, as_ = [], [], [], []
    if nd:
        es.append(e_out[:nd])
        ws.append(pdf[:nd])
        rs.append(r[:nd] if r is not None else np.zeros(nd))
        as_.append(a[:nd] if a is not None else np.zeros(nd))
    x, y = e_out[nd:], pdf[nd:]
    if len(x) >= 2:
        gx, gw = npleg.leggauss(4)
        x0, x1 = x[:-1], x[1:]
        h = x1 - x0
        pts = x0[:, None] + h[:, None] * (gx[None, :] + 1) / 2
        wts = h[:, None] * gw[None, :] / 2
        if histogram:
            dens = np.repeat(y[:-1, None], 4, axis=1)
        else:
            dens = y[:-1, None] + (y[1:] - y[:-1])[:, None] * (pts - x0[:, None]) / np.where(h > 0, h, 1)[:, None]
        es.append(pts.ravel())
        ws.append((np.maximum(dens, 0.0) * wts).ravel())
        for arr, out in ((r, rs), (a, as_)):
            if arr is None:
                out.append(np.zeros(pts.size))
            else:
                v = arr[nd:]
                if histogram:
                    out.append(np.repeat(v[:-1, None], 4, axis=1).ravel())
                else:
                    out.append((v[:-1, None] + (v[1:] - v[:-1])[:, None] * (pts - x0[:, None])
                                / np.where(h > 0, h, 1)[:, None]).ravel())
    if not es:
        return np.zeros(0), np.zeros(0), np.zeros(0), np.zeros(0)
    return np.concatenate(es), np.concatenate(ws), np.concatenate(rs), np.concatenate(as_)


_KX, _KW = npleg.leggauss(16)


def continuum_moments(e: float, awr: float, q: float, emission: "Emission | None", order: int) -> np.ndarray:
    """A continuum reaction's moments: its distribution's where it has one and it is open at e,
    the evaporation spectrum otherwise."""
    if emission is not None:
        p = emission_moments(e, awr, emission, order, q)
        if p[0].sum() > 0.0:
            return p
    out = np.zeros((order + 1, GROUPS))
    out[0] = evaporation_moments(e, awr, q)[0]
    return out


def emission_moments(e: float, awr: float, emission: Emission, order: int, q: float = 0.0) -> np.ndarray:
    """p[l, h]: the P_l moments of the laboratory cosine of the neutrons a continuum reaction at
    incident energy e sends into group h, from the evaluation's distribution (or a donor's, scaled
    to this reaction's available energy with its Q value q); p[0] sums to 1."""
    out = np.zeros((order + 1, GROUPS))
    scale = 1.0
    if emission.donor:
        available = e * awr / (awr + 1.0) + q
        donor_available = e * emission.donor_awr / (emission.donor_awr + 1.0) + emission.donor_q
        if not (available > 0.0 and donor_available > 0.0):
            return out
        scale = available / donor_available
    k = int(np.searchsorted(emission.energies, e, side="right"))
    if k == 0:
        return out
    parts = []
    if k >= len(emission.energies):
        parts.append((1.0, emission.tables[-1]))
    else:
        e0, e1 = emission.energies[k - 1], emission.energies[k]
        t = (e - e0) / (e1 - e0) if e1 > e0 else 1.0
        parts += [(1.0 - t, emission.tables[k - 1]), (t, emission.tables[k])]
    for share, table in parts:
        if share <= 0.0:
            continue
        eo, w, r, a = _emission_points(table)
        eo = eo * scale
        total = w.sum()
        if not total > 0.0:
            continue
        w = share * w / total
        mu = _KX[None, :]
        a_ = np.maximum(a, 1e-9)[:, None]
        f = a_ / (2 * np.sinh(a_)) * (np.cosh(a_ * mu) + r[:, None] * np.sinh(a_ * mu))  # Kalbach-Mann
        f = np.where(a[:, None] > 0, f, 0.5)
        wk = w[:, None] * f * _KW[None, :]
        if emission.cm:
            # centre of mass to laboratory: the CM velocity adds sqrt(E)/(A + 1) to the neutron's
            e_lab = eo[:, None] + e / (awr + 1) ** 2 + 2 * mu * np.sqrt(eo[:, None] * e) / (awr + 1)
            e_lab = np.maximum(e_lab, 1e-300)
            mu_lab = (np.sqrt(eo[:, None]) * mu + np.sqrt(e) / (awr + 1)) / np.sqrt(e_lab)
        else:
            e_lab = np.broadcast_to(eo[:, None], wk.shape)
            mu_lab = np.broadcast_to(mu, wk.shape)
        h = np.clip(np.searchsorted(-GROUP_BOUNDS, -e_lab.ravel(), side="right") - 1, 0, GROUPS - 1)
        pl = _legendre_values(np.clip(mu_lab.ravel(), -1.0, 1.0), order)
        for l in range(order + 1):
            out[l] += np.bincount(h, weights=(wk.ravel() * pl[l]), minlength=GROUPS)
    norm = out[0].sum()
    return out / norm if norm > 0 else out


def hdf5_emission(reaction) -> "Emission | None":
    """The neutron distribution of an OpenMC HDF5 continuum reaction, or None (then evaporation)."""
    try:
        product = reaction["product_0"]
        d = product["distribution_0"]
    except KeyError:
        return None
    if int(product.attrs.get("n_distribution", 1)) != 1:
        return None
    kind = d.attrs["type"].decode()
    cm = int(reaction.attrs.get("center_of_mass", 1)) == 1
    if kind == "kalbach-mann":
        ds = d["distribution"]
    elif kind == "correlated":
        ds = d["energy_out"]
    elif kind == "uncorrelated" and "energy" in d and d["energy"].attrs.get("type", b"") == b"continuous":
        ds = d["energy"]["distribution"]
        d = d["energy"]
    else:
        return None
    energies = np.array([float(f"{x:.12g}") for x in d["energy"][()]])
    data = ds[()]
    offsets = list(ds.attrs["offsets"]) + [data.shape[1]]
    laws = ds.attrs["interpolation"]
    discrete = ds.attrs.get("n_discrete_lines", np.zeros(len(energies), dtype=int))
    tables = []
    for i in range(len(energies)):
        lo, hi = int(offsets[i]), int(offsets[i + 1])
        r = data[3, lo:hi] if kind == "kalbach-mann" else None
        a = data[4, lo:hi] if kind == "kalbach-mann" else None
        tables.append((data[0, lo:hi], data[1, lo:hi], int(laws[i]) == 1, int(discrete[i]), r, a))
    return Emission(energies, tables, cm)


# ---- group integrals

def _fine_grid(grid_sets, lo: float, hi: float, minimum: int = 16) -> np.ndarray:
    pts = [np.geomspace(lo, hi, minimum)]
    for g in grid_sets:
        pts.append(g[(g > lo) & (g < hi)])
    return np.unique(np.concatenate(pts))


def _trapz(y, x):
    return float(np.sum(0.5 * (y[1:] + y[:-1]) * np.diff(x)))


# The subnode edges of every group, descending by group: EDGES[g, j] to EDGES[g, j + 1] ascending.
EDGES = np.array([np.geomspace(GROUP_BOUNDS[g + 1], GROUP_BOUNDS[g], SUBNODES + 1) for g in range(GROUPS)])
# Extra points inside every subnode, so that the weighting spectrum is integrated finely where the
# cross section has few points.
_INNER = 8


def node_weights(xs: Tab1, threshold: float = 0.0):
    """For every group, SUBNODES (energy, int w sigma over the node's share) pairs: trapezoids on the
    cross section's own points and the subnode edges, with _INNER points more in every subnode."""
    edges = np.unique(EDGES.ravel())
    t = np.linspace(0.0, 1.0, _INNER + 2)[1:-1]
    inner = np.exp(np.log(edges[:-1])[:, None] + np.diff(np.log(edges))[:, None] * t[None, :]).ravel()
    grid = np.unique(np.concatenate((edges, inner, xs.x[(xs.x > edges[0]) & (xs.x < edges[-1])])))
    y = weight(grid) * xs(grid)
    cumulative = np.concatenate(([0.0], np.cumsum(0.5 * (y[1:] + y[:-1]) * np.diff(grid))))
    at = np.searchsorted(grid, EDGES)
    c = cumulative[at]
    out_w = c[:, 1:] - c[:, :-1]
    lo = np.maximum(EDGES[:, :-1], threshold)
    hi = EDGES[:, 1:]
    out_w = np.where(hi > lo, np.maximum(out_w, 0.0), 0.0)
    out_e = np.where(hi > lo, np.sqrt(lo * hi), 0.0)
    return out_e, out_w


def group_weight() -> np.ndarray:
    """int_g w on the integration of node_weights, so that a constant cross section averages to itself."""
    one = Tab1(np.array([GROUP_BOUNDS[-1], GROUP_BOUNDS[0]]), np.array([1.0, 1.0]), [2], [2])
    return node_weights(one)[1].sum(axis=1)


W_GROUP = group_weight()


def group_average(xs: Tab1) -> np.ndarray:
    """int_g w sigma / int_g w, on the same integration as the transfer's node weights."""
    return node_weights(xs)[1].sum(axis=1) / W_GROUP


# ---- kinematics

_AX, _AW = npleg.leggauss(ANGLE_NODES)


def _legendre_values(x: np.ndarray, order: int) -> np.ndarray:
    """P_0..P_order at x (shape (order + 1,) + x.shape)."""
    p = np.empty((order + 1,) + x.shape)
    p[0] = 1.0
    if order >= 1:
        p[1] = x
    for l in range(1, order):
        p[l + 1] = ((2 * l + 1) * x * p[l] - l * p[l - 1]) / (l + 1)
    return p


def two_body_moments(e: float, awr: float, q: float, pdf, order: int) -> np.ndarray:
    """p[l, h]: the P_l moments of the laboratory cosine of the neutrons scattered into group h by
    two-body kinematics (target mass ratio awr, Q value q <= 0) from incident energy e, with the
    centre-of-mass distribution pdf; p[0] sums to 1."""
    beta2 = 1.0 + (awr + 1.0) * q / (awr * e)
    if beta2 <= 0.0:
        return np.zeros((order + 1, GROUPS))
    beta = math.sqrt(beta2)
    ba = beta * awr
    c0 = e * (ba * ba + 1.0) / (awr + 1.0) ** 2
    c1 = e * 2.0 * ba / (awr + 1.0) ** 2
    # the centre-of-mass cosine at every group bound, the bounds descending
    mu_b = np.clip((GROUP_BOUNDS - c0) / c1, -1.0, 1.0)
    mu_b[-1] = -1.0  # below the lowest bound: the lowest group
    hi, lo = mu_b[:-1], mu_b[1:]
    width = hi - lo
    mu = lo[:, None] + (hi - lo)[:, None] * (_AX[None, :] + 1.0) / 2.0
    w = width[:, None] * _AW[None, :] / 2.0
    f = pdf(mu.ravel()).reshape(mu.shape)
    f = np.maximum(f, 0.0)
    mu_lab = (1.0 + ba * mu) / np.sqrt(np.maximum(ba * ba + 1.0 + 2.0 * ba * mu, 1e-300))
    pl = _legendre_values(mu_lab, order)
    p = np.sum(pl * (f * w)[None, :, :], axis=2)
    norm = p[0].sum()
    return p / norm if norm > 0 else p


def evaporation_moments(e: float, awr: float, q: float) -> np.ndarray:
    """The evaporation spectrum's share in every group (isotropic: P_0 only), summing to 1."""
    p = np.zeros((1, GROUPS))
    emax = e * awr / (awr + 1.0) + q
    if emax <= 0.0:
        return p
    t = math.sqrt(emax / MEV / (awr * LEVEL_DENSITY_PER_MEV)) * MEV

    def cdf(x):
        x = np.minimum(x, emax) / t
        return 1.0 - (1.0 + x) * np.exp(-x)

    c = cdf(GROUP_BOUNDS)
    c[-1] = 0.0
    shares = c[:-1] - c[1:]
    total = shares.sum()
    p[0] = shares / total if total > 0 else shares
    return p


def free_gas_moments(e: float, awr: float, order: int) -> np.ndarray:
    """P_l moments of the free-gas elastic kernel (constant free-atom cross section, targets at
    TARGET_KT) from incident energy e into every group; p[0] sums to 1."""
    kt = TARGET_KT
    width = math.sqrt(4.0 * e * kt / awr) + kt
    lo_e = max(1e-6, e - 12 * width)
    hi_e = min(GROUP_BOUNDS[FIRST_THERMAL - 6], e + 12 * width + 20 * kt)
    grid = np.unique(np.concatenate((np.geomspace(1e-6, hi_e, 240), np.linspace(lo_e, hi_e, 240),
                                     GROUP_BOUNDS[(GROUP_BOUNDS > 1e-6) & (GROUP_BOUNDS < hi_e)])))
    mx, mw = npleg.leggauss(48)
    ep = grid[:, None]
    alpha = (e + ep - 2.0 * mx[None, :] * np.sqrt(e * ep)) / (awr * kt)
    alpha = np.maximum(alpha, 1e-12)
    beta = (ep - e) / kt
    s = np.exp(-(alpha + beta) ** 2 / (4.0 * alpha)) / np.sqrt(4.0 * np.pi * alpha)
    k = np.sqrt(ep / e) * s  # per unit E' and mu, up to a constant
    pl = _legendre_values(np.broadcast_to(mx, k.shape), order)
    dens = np.sum(pl * (k * mw[None, :])[None], axis=2)  # (l, E')
    p = np.zeros((order + 1, GROUPS))
    b = GROUP_BOUNDS
    for h in range(FIRST_THERMAL - 6, GROUPS):
        inside = (grid >= b[h + 1]) & (grid <= b[h])
        if inside.sum() >= 2:
            x = grid[inside]
            p[:, h] = np.sum(0.5 * (dens[:, inside][:, 1:] + dens[:, inside][:, :-1]) * np.diff(x), axis=1)
    norm = p[0].sum()
    return p / norm if norm > 0 else p


# ---- the library of one nuclide

@dataclass
class GroupConstants:
    key: str
    total: np.ndarray  # (G,)
    transfer: np.ndarray  # (L + 1, G, G): [l, from, to]
    correction: np.ndarray  # (G,)
    production: np.ndarray  # (G,): neutrons out per collision-free reaction sum (nu sigma_s), barns
    elastic: np.ndarray  # (G,)
    notes: list = field(default_factory=list)
    edges: np.ndarray | None = None  # (EDGE_GROUPS, EDGE_NEAR * (L + 1) + 1), see edge_rows


def _add_reaction(transfer, xs: Tab1, moments_of, threshold: float, multiplicity: float):
    node_e, node_w = node_weights(xs, threshold)
    for g in range(GROUPS):
        for j in range(SUBNODES):
            if node_w[g, j] <= 0.0:
                continue
            p = moments_of(node_e[g, j])
            transfer[: p.shape[0], g, :] += multiplicity * node_w[g, j] / W_GROUP[g] * p


def build_constants(r: Reactions) -> GroupConstants:
    order = LEGENDRE_ORDER + 1  # one more moment for the transport correction
    transfer = np.zeros((order + 1, GROUPS, GROUPS))
    awr = r.awr

    # elastic: two-body above the thermal cutoff, free gas below
    node_e, node_w = node_weights(r.elastic)
    for g in range(GROUPS):
        for j in range(SUBNODES):
            if node_w[g, j] <= 0.0:
                continue
            e = node_e[g, j]
            if g >= FIRST_THERMAL:
                p = free_gas_moments(e, awr, order)
            else:
                p = two_body_moments(e, awr, 0.0, lambda mu, e=e: r.angular(e, mu), order)
            transfer[:, g, :] += node_w[g, j] / W_GROUP[g] * p
    for q, xs, *angle in r.levels:
        thr = -q * (awr + 1.0) / awr
        pdf_of = (lambda e, a=angle[0]: (lambda mu: a(e, mu))) if angle else (lambda e: lambda mu: np.full_like(mu, 0.5))
        _add_reaction(transfer, xs, lambda e, q=q, f=pdf_of: two_body_moments(e, awr, q, f(e), order),
                      thr * (1 + 1e-9), 1.0)
    for nu, q, xs, *emission in r.continua:
        thr = max(-q * (awr + 1.0) / awr, 0.0)
        m = emission[0] if emission else None
        _add_reaction(transfer, xs, lambda e, q=q, m=m: continuum_moments(e, awr, q, m, order), thr * (1 + 1e-9),
                      float(nu))
    total = group_average(r.total)
    correction = np.array([transfer[order, g, g] for g in range(GROUPS)])
    return GroupConstants(r.key, total, transfer[:order], correction, transfer[0].sum(axis=1),
                          group_average(r.elastic), list(r.notes), edge_rows(r))


def edge_rows(r: Reactions) -> np.ndarray:
    """For each of the EDGE_GROUPS groups, the neutrons a collision at the group's upper bound
    sends into the group itself and the EDGE_NEAR - 1 groups below (P_0..P_L moments each, per
    collision: the reactions' production over the pointwise total there), then the neutrons a
    collision there produces in all. A source line between two bounds takes its first collision's
    near transfers from these two rows, interpolated in lethargy (see the solve)."""
    order = LEGENDRE_ORDER
    out = np.zeros((EDGE_GROUPS, EDGE_NEAR * (order + 1) + 1))
    awr = r.awr
    for g in range(EDGE_GROUPS):
        e = GROUP_BOUNDS[g] * (1.0 - 1e-7)
        sigma_t = float(r.total(e)[0])
        if not sigma_t > 0.0:
            continue
        row = float(r.elastic(e)[0]) * two_body_moments(e, awr, 0.0, lambda mu: r.angular(e, mu), order)
        for q, xs, *angle in r.levels:
            s = float(xs(e)[0])
            if s > 0.0:
                pdf = (lambda mu, a=angle[0]: a(e, mu)) if angle else (lambda mu: np.full_like(mu, 0.5))
                row += s * two_body_moments(e, awr, q, pdf, order)
        for nu, q, xs, *emission in r.continua:
            s = float(xs(e)[0])
            if s > 0.0:
                row += nu * s * continuum_moments(e, awr, q, emission[0] if emission else None, order)
        row /= sigma_t
        near = np.zeros((EDGE_NEAR, order + 1))
        k = min(EDGE_NEAR, GROUPS - g)
        near[:k] = row[:, g:g + k].T
        out[g, :-1] = near.ravel()
        out[g, -1] = row[0].sum()
    return out


# ---- resonance self-shielding

def shielding_factors(r: Reactions) -> np.ndarray:
    """Bondarenko factors f[g, k, (total, production)] of the nuclide's group total and of its
    scattering production (elastic plus nu times every neutron-emitting reaction: the transfer
    rows scale with it) against a background sigma0 = SIGMA0[k] per atom, in the narrow-resonance
    flux w(E) / (sigma_t(E) + sigma0): f = <sigma>_sigma0 / <sigma>_infinity, on the integration
    of node_weights (the cross sections' own points and the subnode edges)."""
    edges = np.unique(EDGES.ravel())
    t = np.linspace(0.0, 1.0, _INNER + 2)[1:-1]
    inner = np.exp(np.log(edges[:-1])[:, None] + np.diff(np.log(edges))[:, None] * t[None, :]).ravel()
    pts = [edges, inner, r.total.x, r.elastic.x] + [l[1].x for l in r.levels] + [c[2].x for c in r.continua]
    grid = np.unique(np.concatenate([p[(p >= edges[0]) & (p <= edges[-1])] for p in pts]))
    total = r.total(grid)
    produced = r.elastic(grid).copy()
    for level in r.levels:
        produced += level[1](grid)
    for continuum in r.continua:
        produced += continuum[0] * continuum[2](grid)
    w = weight(grid)
    bounds_at = np.searchsorted(grid, GROUP_BOUNDS[::-1])  # ascending bounds

    def group_integrals(y):
        c = np.concatenate(([0.0], np.cumsum(0.5 * (y[1:] + y[:-1]) * np.diff(grid))))
        v = c[bounds_at]
        return (v[1:] - v[:-1])[::-1]  # descending groups

    out = np.ones((GROUPS, len(SIGMA0), 2))
    base_t = base_p = None
    for k, s0 in enumerate(SIGMA0):
        phi = w / (np.maximum(total, 0.0) + s0)
        norm = group_integrals(phi)
        with np.errstate(divide="ignore", invalid="ignore"):
            mt = group_integrals(total * phi) / norm
            mp = group_integrals(produced * phi) / norm
        if k == 0:
            base_t, base_p = mt, mp
        with np.errstate(divide="ignore", invalid="ignore"):
            out[:, k, 0] = np.where(base_t > 0, mt / base_t, 1.0)
            out[:, k, 1] = np.where(base_p > 0, mp / base_p, 1.0)
    return np.nan_to_num(out, nan=1.0)


def shielded_groups(f: np.ndarray) -> tuple[int, np.ndarray]:
    """The first group and the factors of the groups from the first to the last kept one."""
    keep = np.nonzero(np.abs(f[:FIRST_THERMAL] - 1.0).max(axis=(1, 2)) > SHIELDING_CUT)[0]
    if not len(keep):
        return 0, np.zeros(0)
    return int(keep[0]), f[keep[0]:keep[-1] + 1].ravel()


# ---- readers

def from_endf(key: str, ev: Evaluation, total: Tab1, elastic: Tab1, awr: float) -> Reactions:
    r = Reactions(key, awr, total, elastic, endf_angular(ev))
    mts = set(ev.mts(3))
    has_levels = any(mt in mts for mt in LEVELS) or 91 in mts
    for mt in sorted(mts):
        if mt in LEVELS:
            r.levels.append((ev.q_value(mt), ev.cross_section(mt)))
        elif mt in MULTIPLICITY and (mt != 4 or not has_levels):
            r.continua.append((MULTIPLICITY[mt], ev.q_value(mt), ev.cross_section(mt)))
            r.continuum_mts.append(mt)
    if 5 in mts:
        r.notes.append("MT5 absorbs (its neutrons are in MF6 only)")
    return r


def from_hdf5(key: str, root, total: Tab1, elastic: Tab1, version: int) -> Reactions:
    from neutron import _clean_energies, _linear

    awr = float(root.attrs["atomic_weight_ratio"])
    temperature = next(iter(root["energy"].keys()))
    grid = _clean_energies(root["energy"][temperature][()])
    rx = root["reactions"]
    r = Reactions(key, awr, total, elastic, hdf5_angular(rx["reaction_002"], awr))
    mts = {int(v.attrs["mt"]): v for v in rx.values()}
    has_levels = any(mt in mts for mt in LEVELS) or 91 in mts
    for mt, reaction in sorted(mts.items()):
        if mt not in LEVELS and mt not in MULTIPLICITY:
            continue
        if mt == 4 and has_levels:
            continue
        ds = reaction[temperature]["xs"]
        thr = int(ds.attrs["threshold_idx"]) - (1 if version < 3 else 0)
        values = np.zeros(len(grid))
        values[thr:thr + ds.shape[0]] = ds[()]
        xs = _linear(grid, values)
        q = float(reaction.attrs["Q_value"])
        if mt in LEVELS:
            angle = hdf5_angular(reaction, awr)
            r.levels.append((q, xs, angle) if len(angle.energies) else (q, xs))
        else:
            emission = hdf5_emission(reaction)
            r.continua.append((MULTIPLICITY[mt], q, xs, emission) if emission else (MULTIPLICITY[mt], q, xs))
            r.continuum_mts.append(mt)
    r.notes.append("levels and continua with the evaluation's own distributions where it gives them")
    return r


def _from_threshold_tables(key: str, awr: float, total: Tab1, elastic: Tab1, angular: Angular,
                           tables: dict[int, Tab1]) -> Reactions:
    """Reactions from cross sections alone (Q values from the thresholds: Q = -E_thr A / (A + 1))."""
    r = Reactions(key, awr, total, elastic, angular)
    has_levels = any(mt in tables for mt in LEVELS) or 91 in tables
    for mt, xs in sorted(tables.items()):
        if mt not in LEVELS and mt not in MULTIPLICITY or (mt == 4 and has_levels):
            continue
        nonzero = np.nonzero(xs.y > 0)[0]
        if not len(nonzero):
            continue
        thr = xs.x[max(nonzero[0] - 1, 0)]
        q = -thr * awr / (awr + 1.0)
        if mt in LEVELS:
            r.levels.append((q, xs))
        else:
            r.continua.append((MULTIPLICITY[mt], q, xs))
            r.continuum_mts.append(mt)
    r.notes.append("Q values from the reaction thresholds")
    return r


def from_ace(key: str, table, total: Tab1, elastic: Tab1) -> Reactions:
    from neutron import _clean_energies, _linear

    grid = _clean_energies(table.energies())
    tables = {}
    for mt, (ie, values) in table.reactions().items():
        y = np.zeros(len(grid))
        y[ie:ie + len(values)] = values
        tables[mt] = _linear(grid, y)
    found = table.elastic_mean_cosine()
    angular = ISOTROPIC if found is None else mean_cosine_angular(_clean_energies(found[0]), found[1])
    r = _from_threshold_tables(key, table.awr, total, elastic, angular, tables)
    r.notes.append("elastic angular distribution linearly anisotropic from its mean cosine")
    return r


def from_json(key: str, path, total: Tab1, elastic: Tab1, donor_mu: Tab1 | None, donor: str) -> Reactions:
    import json
    import lzma

    from neutron import _clean_energies, _linear

    data = json.loads(lzma.decompress(path.read_bytes()))
    grid = _clean_energies(np.asarray(data["energy"]["294"], dtype=float))
    tables = {}
    for mt, rx in data["reactions"]["294"].items():
        y = np.zeros(len(grid))
        thr = int(rx["threshold_idx"])
        y[thr:thr + len(rx["xs"])] = rx["xs"]
        tables[int(mt)] = _linear(grid, y)
    angular = ISOTROPIC if donor_mu is None else mean_cosine_angular(donor_mu.x, donor_mu.y)
    r = _from_threshold_tables(key, float(data["atomic_weight_ratio"]), total, elastic, angular, tables)
    r.notes.append(f"elastic angular distribution linearly anisotropic from the mean cosine of {donor}")
    return r


def read_reactions(inputs, src, p) -> Reactions:
    """The reactions of one key's evaluation, with the pointwise total and elastic cross sections
    of the removal table (0 K where a source gives them)."""
    import neutron
    from ace import AceTable

    if src.fmt == "endf":
        ev = Evaluation.read(inputs / src.path, {3, 4})
        awr = ev.section(3, 1).cont()[1]
        return from_endf(src.key, ev, p.total, p.elastic, awr)
    if src.fmt.startswith("ace"):
        return from_ace(src.key, AceTable.read(inputs / src.path), p.total, p.elastic)
    f = neutron._open_hdf5(inputs / src.path)
    version = int(f.attrs["version"][0])
    root = f[next(iter(f.keys()))]
    return from_hdf5(src.key, root, p.total, p.elastic, version)


# ---- continuum distributions borrowed from the nearest nuclide that has its own

_DONOR_CACHE: dict = {}


def _donor_emissions(inputs, src) -> dict:
    """MT -> (Emission, awr, Q) of an HDF5 evaluation's continuum reactions (cached per process)."""
    import neutron

    if src.key not in _DONOR_CACHE:
        f = neutron._open_hdf5(inputs / src.path)
        root = f[next(iter(f.keys()))]
        awr = float(root.attrs["atomic_weight_ratio"])
        found = {}
        for reaction in root["reactions"].values():
            mt = int(reaction.attrs["mt"])
            if mt in MULTIPLICITY:
                emission = hdf5_emission(reaction)
                if emission is not None:
                    found[mt] = (emission, awr, float(reaction.attrs["Q_value"]))
        _DONOR_CACHE[src.key] = found
    return _DONOR_CACHE[src.key]


def borrow_emissions(inputs, r: Reactions, sources) -> None:
    """Continuum reactions without a distribution of their own take the one of the same reaction
    of the nearest nuclide with HDF5 distributions (same element and nearest mass number,
    otherwise nearest atomic number, as for every substitution), its outgoing energies scaled to
    the reaction's available energy; a reaction no donor has keeps the evaporation spectrum."""
    import neutron

    donors = [s for s in sources if s.path and s.fmt.startswith("openmc-hdf5") and s.key != r.key]
    if not donors or all(len(c) == 4 for c in r.continua):
        return
    donor = next(s for s in donors if s.key == neutron.nearest(r.key, [d.key for d in donors]))
    found = _donor_emissions(inputs, donor)
    borrowed = []
    for i, c in enumerate(r.continua):
        if len(c) == 4:
            continue
        mt = r.continuum_mts[i] if i < len(r.continuum_mts) else None
        if mt in found:
            emission, awr, q = found[mt]
            r.continua[i] = (c[0], c[1], c[2], Emission(emission.energies, emission.tables, emission.cm,
                                                        donor.key, awr, q))
            borrowed.append(mt)
    if borrowed:
        r.notes.append(f"continuum spectra of MT {', '.join(map(str, sorted(set(borrowed))))} from {donor.key}")


# ---- storage: bands of every (group, moment) row

# Largest relative miss allowed between a stored transfer row's P_0 sum and the production it conserves.
CONSERVATION_BOUND = 1e-5
# A row's entries below this fraction of its largest P_0 entry are not stored at its ends: P_0 (which
# must conserve the neutrons) and the higher moments (which only shape the angular distribution).
BAND_CUT = 1e-7
MOMENT_CUT = 1e-5
# The pointwise total cross section (for the uncollided flux of source lines) is kept from here up.
TOTAL_FROM = 1.0e4


def bands(transfer: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The destination groups [lo, hi) stored for each (group, moment), as lo * 256 + hi in the
    order [g][l], and the stored values in that order (rounded for storage)."""
    from storage import round_values

    order = transfer.shape[0]
    limits = np.zeros((GROUPS, order))
    values = []
    for g in range(GROUPS):
        scale = np.abs(transfer[0, g]).max()
        for l in range(order):
            row = transfer[l, g]
            cut = BAND_CUT if l == 0 else MOMENT_CUT
            big = np.nonzero(np.abs(row) > cut * scale)[0] if scale > 0 else []
            if len(big):
                lo, hi = int(big[0]), int(big[-1]) + 1
                limits[g, l] = lo * 256 + hi
                values.append(row[lo:hi])
    flat = np.concatenate(values) if values else np.zeros(0)
    return limits.ravel(), round_values(flat)


def unpack(limits: np.ndarray, values: np.ndarray, order: int) -> np.ndarray:
    """The (order, G, G) transfer moments of stored bands."""
    out = np.zeros((order, GROUPS, GROUPS))
    lim = limits.reshape(GROUPS, order).astype(int)
    at = 0
    for g in range(GROUPS):
        for l in range(order):
            lo, hi = divmod(lim[g, l], 256)
            out[l, g, lo:hi] = values[at:at + hi - lo]
            at += hi - lo
    return out


def production(r: Reactions) -> np.ndarray:
    """The group average of the neutrons that scattering and the neutron-emitting reactions give
    per unit flux: elastic plus nu times every other such reaction (barns)."""
    produced = group_average(r.elastic)
    for _, xs, *_ in r.levels:
        produced += group_average(xs)
    for nu, _, xs, *_ in r.continua:
        produced += nu * group_average(xs)
    return produced


def conservation(transfer0: np.ndarray, produced: np.ndarray) -> float:
    """Largest relative difference between a transfer row's P_0 sum and the production it must
    conserve (relative to the group's total where the production vanishes)."""
    rows = transfer0.sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        rel = np.where(produced > 0, np.abs(rows - produced) / produced, np.abs(rows))
    return float(rel.max())


# ---- the whole library

@dataclass
class NuclideLibrary:
    """What is stored of one key, with its provenance."""

    key: str
    total: np.ndarray
    correction: np.ndarray
    limits: np.ndarray
    values: np.ndarray
    total_energies: np.ndarray  # the pointwise total cross section from TOTAL_FROM up
    total_values: np.ndarray
    source: str
    library: str
    substitution: str = "-"
    conservation: float = 0.0  # of the stored rows
    total_deviation: float = 0.0
    total_union: int = 0
    total_checked: int = 0
    notes: str = "-"
    edges: np.ndarray | None = None
    shielding_first: int = 0
    shielding: np.ndarray | None = None  # [group - first][sigma0][total, production]


def _pointwise_total(key: str, p):
    import neutron

    first = max(p.first, TOTAL_FROM)
    zero = neutron._linear(p.total.x, np.zeros(len(p.total.x)))
    q = neutron.Pointwise(p.total, zero, None, p.thresholds[p.thresholds >= first], first, p.last)
    return neutron.make_table(key, q, source="", library="", fmt="", temperature="")


def _code_digest() -> str:
    """Fingerprint of the code a key's library depends on, for the per-key cache."""
    import hashlib
    from pathlib import Path

    here = Path(__file__).resolve().parent
    h = hashlib.sha256()
    for name in ("neutron_groups.py", "neutron.py", "endf.py", "ace.py", "angular.py", "thinning.py", "storage.py"):
        h.update((here / name).read_bytes())
    return h.hexdigest()


def _cache_path(cache, inputs, src):
    import hashlib

    h = hashlib.sha256(_code_digest().encode() + GROUP_BOUNDS.tobytes())
    for rel in (src.path, src.zero_kelvin):
        if rel:
            h.update(hashlib.sha256((inputs / rel).read_bytes()).digest())
    return cache / f"{src.key}-{h.hexdigest()[:20]}.pkl"


def _build_one(args) -> NuclideLibrary:
    import pickle

    inputs, src, donor_key, donor_mu, cache = args
    path = _cache_path(cache, inputs, src) if cache is not None else None
    if path is not None and path.is_file():
        return pickle.loads(path.read_bytes())
    lib = _compute_one(inputs, src, donor_key, donor_mu)
    if path is not None:
        path.parent.mkdir(parents=True, exist_ok=True)
        tmp = path.with_suffix(f".{id(lib)}.tmp")
        tmp.write_bytes(pickle.dumps(lib))
        tmp.replace(path)
    return lib


def _compute_one(inputs, src, donor_key, donor_mu) -> NuclideLibrary:
    import neutron
    from storage import round_values

    if src.fmt == "json-xs-only":
        tot, el, thresholds, first, last = neutron._zero_kelvin(inputs / src.path)
        p = neutron.Pointwise(tot, el, None, thresholds, first, last)
        r = from_json(src.key, inputs / src.path, tot, el, donor_mu, donor_key)
        substitution = f"elastic angular distribution from {donor_key}"
    else:
        p, _ = neutron.read_pointwise(inputs, src)
        r = read_reactions(inputs, src, p)
        substitution = "-"
    borrow_emissions(inputs, r, neutron.read_sources(inputs))
    c = build_constants(r)
    limits, values = bands(c.transfer)
    stored0 = unpack(limits, values, c.transfer.shape[0])[0]
    t = _pointwise_total(src.key, p)
    source = src.path + (f" + {src.zero_kelvin}" if src.zero_kelvin else "")
    return NuclideLibrary(src.key, round_values(c.total), round_values(c.correction), limits, values,
                          t.energies, t.values, source, src.library, substitution,
                          conservation(stored0, production(r)), t.max_deviation, t.union_points, t.checked_points,
                          "; ".join(r.notes) or "-", round_values(c.edges.ravel()),
                          *_shielding(r))


def _shielding(r: Reactions):
    from storage import round_values

    first, f = shielded_groups(shielding_factors(r))
    return first, round_values(f)


def _mean_cosine(args):
    import neutron

    inputs, src = args
    p, _ = neutron.read_pointwise(inputs, src)
    return p.mean_cosine


def build(inputs, workers: int = 2, only=None, reuse: dict | None = None, cache=None,
          variant: list | None = None) -> list[NuclideLibrary]:
    """The library of every key in byte order. With `only`, just those keys are computed and the
    others are taken from `reuse` (the committed library, for the quick check). With a cache
    folder, a key whose inputs and code are unchanged is read from it."""
    import neutron
    from parallel import parallel_map

    sources = neutron.read_sources(inputs)
    if variant:
        replaced = {v.key: v for v in variant}
        sources = [replaced.get(s.key, s) for s in sources]
    computed = [s for s in sources if s.path and (only is None or s.key in only)]
    everyone = [s for s in sources if s.path and s.fmt != "json-xs-only"]
    tasks = []
    for s in computed:
        donor, mu = None, None
        if s.fmt == "json-xs-only":
            donor = neutron.nearest(s.key, [x.key for x in everyone])
            mu = _mean_cosine((inputs, next(x for x in everyone if x.key == donor)))
        tasks.append((inputs, s, donor, mu, cache))
    out = {lib.key: lib for lib in parallel_map(_build_one, tasks, workers, chunksize=1)}
    if only is not None:
        for s in sources:
            if s.path and s.key not in out:
                out[s.key] = reuse[s.key]
    evaluated = sorted(out)
    for s in sources:
        if not s.path:
            donor = out[neutron.nearest(s.key, evaluated)]
            out[s.key] = NuclideLibrary(**{**donor.__dict__, "key": s.key,
                                           "substitution": f"no evaluation: library of {donor.key}"})
    return [out[k] for k in sorted(out, key=lambda k: k.encode())]


def render_index(blob, libs: list[NuclideLibrary]) -> str:
    from schema import NEUTRON_GROUP_NUCLIDE, NEUTRON_GROUP_STRUCTURE

    structure = NEUTRON_GROUP_STRUCTURE.row(bounds=blob.add(GROUP_BOUNDS), groups=GROUPS,
                                            legendre_order=LEGENDRE_ORDER, first_thermal=FIRST_THERMAL,
                                            edge_groups=EDGE_GROUPS, edge_near=EDGE_NEAR,
                                            sigma0=blob.add(SIGMA0), sigma0_count=len(SIGMA0))
    rows = []
    for lib in libs:
        rows.append(NEUTRON_GROUP_NUCLIDE.row(
            name=lib.key, total=blob.add(lib.total), correction=blob.add(lib.correction),
            bands=blob.add(lib.limits), transfer=blob.add(lib.values), transfer_size=len(lib.values),
            edges=blob.add(lib.edges), shielding=blob.add(lib.shielding) if len(lib.shielding) else 0,
            shielding_first=lib.shielding_first, shielding_groups=len(lib.shielding) // (2 * len(SIGMA0))))
    return (NEUTRON_GROUP_STRUCTURE.array("kNeutronGroupStructure", [structure]) + "\n"
            + NEUTRON_GROUP_NUCLIDE.array("kNeutronGroups", rows))


MANIFEST_FORMAT = (f"{GROUPS} groups, P{LEGENDRE_ORDER} transfer (+ P{LEGENDRE_ORDER + 1} within-group), "
                   f"w = Maxwellian + 1/E + fission")


def read_committed(index_text: str, blob: bytes, manifest_rows: list[list[str]]) -> dict[str, NuclideLibrary]:
    """The committed library of every key, as the quick check reuses it."""
    from schema import NEUTRON_GROUP_NUCLIDE, TABLE_ENTRY

    data = np.frombuffer(blob, dtype="<f8")
    order = LEGENDRE_ORDER + 1
    totals = {r["name"]: r for r in TABLE_ENTRY.read(index_text, "kNeutronTotalXs")}
    meta = {row[1]: row for row in manifest_rows if row[0] == "NEUTRON_GROUPS"}
    tmeta = {row[1]: row for row in manifest_rows if row[0] == "NEUTRON_TOTAL_XS"}
    out = {}
    for r in NEUTRON_GROUP_NUCLIDE.read(index_text, "kNeutronGroups"):
        key = r["name"]
        t = totals[key]
        m, tm = meta[key], tmeta[key]
        out[key] = NuclideLibrary(
            key, data[r["total"]:r["total"] + GROUPS].copy(), data[r["correction"]:r["correction"] + GROUPS].copy(),
            data[r["bands"]:r["bands"] + GROUPS * order].copy(),
            data[r["transfer"]:r["transfer"] + r["transfer_size"]].copy(),
            data[t["energies"]:t["energies"] + t["size"]].copy(), data[t["values"]:t["values"] + t["size"]].copy(),
            m[2], m[3], m[8], float(m[11]),
            float(tm[11].rstrip("%")) / 100.0, int(tm[9]), int(tm[10]), m[12],
            data[r["edges"]:r["edges"] + EDGE_GROUPS * (EDGE_NEAR * order + 1)].copy(),
            r["shielding_first"],
            data[r["shielding"]:r["shielding"] + r["shielding_groups"] * len(SIGMA0) * 2].copy())
    return out


# Keys whose group totals are checked against an integration of their evaluation independent of
# the library's, and the bound.
VERIFIED_KEYS = ("H1", "O16", "Fe56", "Pb208")
VERIFY_BOUND = 1e-3


def verify(inputs, libs: list[NuclideLibrary], variant: list | None = None) -> dict[str, float]:
    """Largest relative difference, per verified key, between the stored group total and
    int_g w sigma_t / int_g w from the evaluation's pointwise total on a dense grid of its own
    (4,096 lethargy-even points a group plus every point of the evaluation, trapezoids)."""
    import neutron

    sources = {s.key: s for s in neutron.read_sources(inputs)}
    sources.update({v.key: v for v in variant or []})
    stored = {l.key: l for l in libs}
    out = {}
    for key in VERIFIED_KEYS:
        if key not in stored:
            continue
        p, _ = neutron.read_pointwise(inputs, sources[key])
        worst = 0.0
        for g in range(GROUPS):
            lo, hi = GROUP_BOUNDS[g + 1], GROUP_BOUNDS[g]
            e = np.unique(np.concatenate((np.geomspace(lo, hi, 4096), p.total.x[(p.total.x > lo) & (p.total.x < hi)])))
            w = weight(e)
            ref = np.trapezoid(w * p.total(e), e) / np.trapezoid(w, e)
            worst = max(worst, abs(stored[key].total[g] - ref) / ref)
        out[key] = worst
    return out


# The nuclides whose own continuum distributions (OpenMC HDF5) measure the evaporation
# systematics that every other nuclide's continuum reactions take.
SYSTEMATICS_KEYS = ("O16", "Ca40", "Fe54", "Pb208")


def systematics_check(inputs, energy: float = 14.1e6) -> list[tuple]:
    """For the (n,2n) and continuum inelastic reactions of SYSTEMATICS_KEYS at one incident energy:
    (key, MT, donor, mean outgoing energy (eV) of the evaporation systematics, of the donor's
    distribution scaled as borrow_emissions scales it, of the evaluation's own), the donor being
    the nearest other nuclide with HDF5 distributions (a leave-one-out test of both stand-ins)."""
    import neutron

    sources = neutron.read_sources(inputs)
    by_key = {s.key: s for s in sources}
    donors = [s for s in sources if s.path and s.fmt.startswith("openmc-hdf5")]
    mid = np.sqrt(GROUP_BOUNDS[1:] * GROUP_BOUNDS[:-1])
    out = []
    for key in SYSTEMATICS_KEYS:
        own_all = _donor_emissions(inputs, by_key[key])
        donor = neutron.nearest(key, [d.key for d in donors if d.key != key])
        theirs = _donor_emissions(inputs, by_key[donor])
        for mt in (16, 91):
            if mt not in own_all:
                continue
            emission, awr, q = own_all[mt]
            own = emission_moments(energy, awr, emission, 0)[0]
            evaporation = evaporation_moments(energy, awr, q)[0]
            if not (own.sum() > 0 and evaporation.sum() > 0):
                continue  # closed at this energy
            borrowed = float("nan")
            if mt in theirs:
                e2, awr2, q2 = theirs[mt]
                b = emission_moments(energy, awr, Emission(e2.energies, e2.tables, e2.cm, donor, awr2, q2), 0, q)[0]
                borrowed = float(b @ mid) if b.sum() > 0 else float("nan")
            out.append((key, mt, donor, float(evaporation @ mid), borrowed, float(own @ mid)))
    return out
