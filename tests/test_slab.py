"""Slab shields: source shapes, dose points anywhere, the point kernel along rays and its quadrature.

The physics is checked against closed forms written with the module's own attenuation coefficients
(mu from a 1 cm transmission), integrals done independently by SciPy, and the spherical-shell kernel.
"""

import math
import pickle

import pytest
from scipy import integrate, special

import umbra_core as uc

E = 1.25e6
IRON = uc.Material({"Fe": 1.0}, 7.874)
WATER = uc.Material({"H2O": 1.0}, 1.0)
LEAD = uc.Material({"Pb": 1.0}, 11.35)
PHOTON = uc.Source("photon", E)
TIGHT = 1e-9


def mu(material, energy=E, particle="photon"):
    f = (uc.calculate_photon_transmission_fraction if particle == "photon"
         else uc.calculate_neutron_transmission_fraction)
    return -math.log(f([uc.Layer(1.0, material)], energy))


def slab(shape, slabs, point, geometry=None, source=PHOTON, **kw):
    return uc.calculate_slab_dose(slabs, shape, source, point, geometry, **kw)


def rel(a, b):
    return abs(a / b - 1.0)


# ---- a point source: the spherical kernel along one ray

def path_layers(lengths, materials, r):
    """Spherical layers of the ray's path lengths (in the order crossed) and the void to the point."""
    layers = [uc.Layer(l, m) for l, m in zip(lengths, materials) if l > 0]
    return layers + [uc.Layer(r - sum(lengths))]


@pytest.mark.parametrize("case", [
    # source, dose point, slabs, build-up, particle
    ("on axis", (0, 0, -40), (0, 0, 35), [uc.Layer(30, IRON)], uc.BuildupModel.gp("iron"), "photon"),
    ("oblique", (5, -3, -40), (60, 20, 50), [uc.Layer(10, IRON), uc.Layer(5), uc.Layer(8, LEAD)],
     uc.BuildupModel.gp(["iron", None, "lead"]), "photon"),
    ("source beyond", (60, 20, 70), (5, -3, -40), [uc.Layer(10, IRON), uc.Layer(5), uc.Layer(8, LEAD)],
     uc.BuildupModel.gp(["iron", None, "lead"]), "photon"),
    ("Taylor", (0, 0, -10), (30, 0, 50), [uc.Layer(20, WATER)], uc.BuildupModel.taylor(10.0, -0.1, 0.05), "photon"),
    ("neutron", (0, 0, -10), (-30, 10, 50), [uc.Layer(20, WATER), uc.Layer(10, IRON)], None, "neutron"),
])
def test_a_point_source_behind_slabs_is_the_sphere_at_the_same_optical_path(case):
    _, s, d, slabs, model, particle = case
    source = uc.Source(particle, 2e6 if particle == "neutron" else E)
    r = math.dist(s, d)
    # Path lengths through each slab: its share of the ray's z extent.
    z, lengths = 0.0, []
    for layer in slabs:
        lo, hi = max(min(s[2], d[2]), z), min(max(s[2], d[2]), z + layer.thickness)
        lengths.append(r * max(hi - lo, 0.0) / abs(d[2] - s[2]))
        z += layer.thickness
    materials = [layer.material for layer in slabs]
    if d[2] < s[2]:
        lengths, materials = lengths[::-1], materials[::-1]
    sphere_model = model
    if model is not None and "iron" in repr(model) and "None" in repr(model):
        media = ["iron", None, "lead"] if d[2] > s[2] else ["lead", None, "iron"]
        sphere_model = uc.BuildupModel.gp([m for m, l in zip(media, lengths) if l > 0] + [None])
    expected = uc.calculate_dose(path_layers(lengths, materials, r), source, "AP", sphere_model)
    got = slab(uc.SourceShape.point(s), slabs, d, "AP", source, buildup=model)
    assert rel(got.dose, expected.dose) < 1e-12
    assert rel(got.flux, expected.flux) < 1e-12
    assert got.evaluations == 1 and got.error == 0.0 and got.converged


# ---- line sources

@pytest.mark.parametrize("ends,point", [
    (((-50, 0, -20), (50, 0, -20)), (0, 0, 10)),    # on the perpendicular bisector
    (((-50, 0, -20), (50, 0, -20)), (35, 5, 10)),   # off centre
    (((-50, 0, -20), (50, 0, -20)), (90, 0, 0)),    # beyond an end
])
def test_unshielded_line_source_is_the_arctangent_form(ends, point):
    (a, b), p = ends, point
    h = math.hypot(p[1] - a[1], p[2] - a[2])
    x1, x2 = a[0] - p[0], b[0] - p[0]
    exact = (math.atan(x2 / h) - math.atan(x1 / h)) / (4 * math.pi * h)  # per unit strength per cm
    tight = slab(uc.SourceShape.line(a, b), [], p, tolerance=TIGHT)
    assert rel(tight.flux, exact) < 1e-9
    default = slab(uc.SourceShape.line(a, b), [], p)
    assert default.converged and rel(default.flux, exact) <= max(default.relative_error, 1e-12)
    assert default.uncollided_flux == default.flux and default.buildup_factor == 1.0


def sievert(theta1, theta2, b):
    """F(theta2, b) - F(theta1, b): the Sievert integral of exp(-b sec t) from theta1 to theta2."""
    return integrate.quad(lambda t: math.exp(-b / math.cos(t)), theta1, theta2, epsabs=0, epsrel=1e-12)[0]


@pytest.mark.parametrize("material,t", [(WATER, 20.0), (IRON, 8.0)])
def test_line_source_behind_a_slab_is_the_sievert_integral(material, t):
    # Line parallel to the slab, 30 cm in front; dose point 25 cm behind it; perpendicular from the
    # point to the line normal to the slab.
    a, b, p = (-60, 0, -30), (100, 0, -30), (0, 0, t + 25)
    h = 30 + t + 25
    exact = sievert(math.atan(-60 / h), math.atan(100 / h), mu(material) * t) / (4 * math.pi * h)
    got = slab(uc.SourceShape.line(a, b), [uc.Layer(t, material)], p, tolerance=TIGHT)
    assert rel(got.flux, exact) < 1e-8


# ---- discs, rectangles and volumes

def test_disc_on_axis_unshielded_and_behind_a_slab():
    radius, gap = 40.0, 15.0
    disc = uc.SourceShape.disc((0, 0, -gap), radius)
    bare = slab(disc, [], (0, 0, 10), tolerance=TIGHT)
    assert rel(bare.flux, 0.25 * math.log(1 + radius**2 / (gap + 10) ** 2)) < 1e-9
    # Behind a slab: S/2 [E1(b) - E1(b sec(theta_max))], b the slab's optical thickness.
    t, h = 10.0, gap + 10.0 + 12.0
    b = mu(IRON) * t
    shielded = slab(disc, [uc.Layer(t, IRON)], (0, 0, t + 12.0), tolerance=TIGHT)
    exact = 0.5 * (special.exp1(b) - special.exp1(b * math.hypot(h, radius) / h))
    assert rel(shielded.flux, exact) < 1e-9


def test_cylinder_on_its_axis_is_the_integral_of_discs():
    # Unshielded, no self-absorption: S/4 ∫ ln(1 + R²/h²) dh = S/4 [h ln(1 + R²/h²) + 2R atan(h/R)].
    radius, height, d = 20.0, 50.0, 30.0
    def g(h):
        return h * math.log(1 + radius**2 / h**2) + 2 * radius * math.atan(h / radius)
    exact = 0.25 * (g(d + height) - g(d))
    got = slab(uc.SourceShape.cylinder((0, 0, -height - d), radius, height), [], (0, 0, 0), tolerance=TIGHT)
    assert rel(got.flux, exact) < 1e-8


def test_self_absorbing_sphere_far_away_is_its_escape_probability():
    # A uniform sphere seen from far away: S V P(x) / (4 pi d²), with the escape probability of
    # uncollided particles P(x) = 3/(8x³) [2x² − 1 + (1 + 2x) e^(−2x)], x = mu R (Case, de Hoffmann and
    # Placzek, Introduction to the Theory of Neutron Diffusion, 1953).
    radius, d = 10.0, 1e4
    x = mu(WATER) * radius
    p = 3 / (8 * x**3) * (2 * x**2 - 1 + (1 + 2 * x) * math.exp(-2 * x))
    volume = 4 / 3 * math.pi * radius**3
    got = slab(uc.SourceShape.sphere((0, 0, -d), radius, WATER), [], (0, 0, 0), tolerance=1e-10)
    assert rel(got.flux, volume * p / (4 * math.pi * d**2)) < 1e-6


def test_a_cylinder_along_x_is_the_same_cylinder_along_z_turned():
    for material in (None, WATER):
        along_z = slab(uc.SourceShape.cylinder((3, -2, -80), 25, 60, "z", material), [], (3, -2, 40), tolerance=1e-8)
        along_x = slab(uc.SourceShape.cylinder((-80, -2, 3), 25, 60, "x", material), [], (40, -2, 3), tolerance=1e-8)
        assert rel(along_x.flux, along_z.flux) < 1e-8


def test_dose_points_close_to_a_line_disc_or_rectangle():
    # The kernel's peak narrows with the distance h to the source plane; the answers stay accurate.
    for h in (1e-2, 1e-6):
        line = slab(uc.SourceShape.line((-50, 0, -10), (30, 0, -10)), [], (0, 0, -10 + h))
        assert rel(line.flux, (math.atan(30 / h) + math.atan(50 / h)) / (4 * math.pi * h)) < 1e-3
        # A disc seen from above an off-centre point: (1/8π) ∫ ln(1 + ρ_e(φ)²/h²) dφ, ρ_e the distance
        # from the foot to the edge along φ.
        x0, radius = 12.0, 20.0
        def edge(phi):
            b = x0 * math.cos(phi)
            return -b + math.sqrt(b * b - (x0 * x0 - radius * radius))
        exact = integrate.quad(lambda phi: math.log1p(edge(phi) ** 2 / h**2), 0, 2 * math.pi,
                               epsrel=1e-12, limit=200)[0] / (8 * math.pi)
        disc = slab(uc.SourceShape.disc((0, 0, -10), radius), [], (x0, 0, -10 + h))
        assert rel(disc.flux, exact) < 1e-3
        # A rectangle from above an inner point: four corner rectangles, each
        # (1/4π) ∫₀ᵃ atan(b/√(h² + x²)) / √(h² + x²) dx.
        def corner(a, b):
            f = lambda x: math.atan(b / math.hypot(h, x)) / math.hypot(h, x)
            return (integrate.quad(f, 0, 100 * h, epsrel=1e-12)[0] +
                    integrate.quad(f, 100 * h, a, epsrel=1e-12)[0]) / (4 * math.pi)
        exact = corner(5, 7) + corner(25, 7) + corner(5, 13) + corner(25, 13)
        rect = slab(uc.SourceShape.rectangle((-5, -7, -10), (25, 13, -10)), [], (0, 0, -10 + h))
        assert rel(rect.flux, exact) < 1e-3


# ---- one problem described differently

def test_mirrored_points_reversed_lines_split_slabs_and_halved_sources_agree():
    box = uc.SourceShape.box((-20, -10, -50), (30, 10, -5), WATER)
    slabs = [uc.Layer(10, IRON)]
    model = uc.BuildupModel.gp("iron")
    base = slab(box, slabs, (40, 15, 30), "AP", buildup=model, tolerance=1e-5).dose
    mirrored = uc.SourceShape.box((-30, -10, -50), (20, 10, -5), WATER)
    assert rel(slab(mirrored, slabs, (-40, 15, 30), "AP", buildup=model, tolerance=1e-5).dose, base) < 1e-4
    assert rel(slab(box, slabs, (40, -15, 30), "AP", buildup=model, tolerance=1e-5).dose, base) < 1e-4
    # The same wall as two slabs of one medium (one G-P medium per slab telescopes to one medium).
    split = [uc.Layer(4, IRON), uc.Layer(6, IRON)]
    per_layer = uc.BuildupModel.gp(["water", "iron", "iron"])
    whole = slab(box, slabs, (40, 15, 30), "AP", buildup=uc.BuildupModel.gp(["water", "iron"]), tolerance=1e-5)
    assert rel(slab(box, split, (40, 15, 30), "AP", buildup=per_layer, tolerance=1e-5).dose, whole.dose) < 1e-4
    # Everything moved sideways.
    moved = uc.SourceShape.box((-20 + 7, -10 - 4, -50), (30 + 7, 10 - 4, -5), WATER)
    assert rel(slab(moved, slabs, (47, 11, 30), "AP", buildup=model, tolerance=1e-5).dose, base) < 1e-4
    # A line from either end, and in two halves.
    line = slab(uc.SourceShape.line((-50, 0, -20), (70, 10, -20)), slabs, (5, 5, 30), tolerance=TIGHT).flux
    assert rel(slab(uc.SourceShape.line((70, 10, -20), (-50, 0, -20)), slabs, (5, 5, 30), tolerance=TIGHT).flux,
               line) < 1e-9
    halves = sum(slab(uc.SourceShape.line(a, b), slabs, (5, 5, 30), tolerance=TIGHT).flux
                 for a, b in (((-50, 0, -20), (10, 5, -20)), ((10, 5, -20), (70, 10, -20))))
    assert rel(halves, line) < 1e-8


def test_reciprocity_of_two_points():
    slabs = [uc.Layer(12, IRON), uc.Layer(3), uc.Layer(20, WATER)]
    a, b = (4, 9, -25), (-30, 2, 60)
    model = uc.BuildupModel.gp("iron")
    there = slab(uc.SourceShape.point(a), slabs, b, "AP", buildup=model).dose
    back = slab(uc.SourceShape.point(b), slabs, a, "AP", buildup=model).dose
    assert rel(back, there) < 1e-13


def test_a_spectrum_is_the_weighted_sum_of_its_lines():
    shape = uc.SourceShape.rectangle((-30, -20, -10), (30, 20, -10))
    lines = [(0.6e6, 3.0), (1.5e6, 1.0)]
    model = uc.BuildupModel.gp("water")
    both = slab(shape, [uc.Layer(25, WATER)], (10, 0, 40), "AP", uc.Source("photon", lines), buildup=model,
                tolerance=1e-9)
    parts = [w / 4.0 * slab(shape, [uc.Layer(25, WATER)], (10, 0, 40), "AP", uc.Source("photon", e), buildup=model,
                            tolerance=1e-9).dose for e, w in lines]
    assert rel(both.dose, sum(parts)) < 1e-8
    assert both.buildup_factor > 1 and rel(both.dose / both.buildup_factor, both.uncollided_dose) < 1e-12


def test_strength_and_emission():
    disc = uc.SourceShape.disc((0, 0, -5), 10.0, "z")
    one = slab(disc, [], (0, 0, 5), "AP")
    three = slab(disc, [], (0, 0, 5), "AP", strength=3.0)
    assert three.dose == pytest.approx(3 * one.dose, rel=1e-14)
    assert three.emission == pytest.approx(300 * math.pi) and disc.measure == pytest.approx(100 * math.pi)
    assert three.dose_rate("uSv/h") == pytest.approx(three.dose * 3.6e9)


# ---- errors and warnings

@pytest.mark.parametrize("call,message", [
    (lambda: uc.SourceShape.disc((0, 0, 0), 0.0), "invalid radius: 0 cm"),
    (lambda: uc.SourceShape.cylinder((0, 0, 0), 1.0, math.inf), "invalid height: inf cm"),
    (lambda: uc.SourceShape.line((1, 2, 3), (1, 2, 3)), "a line source needs two different ends"),
    (lambda: uc.SourceShape.rectangle((0, 0, 0), (1, 1, 1)), "differ in exactly two coordinates"),
    (lambda: uc.SourceShape.box((0, 0, 0), (1, 0, 1)), "must differ in every coordinate"),
    (lambda: uc.SourceShape.sphere((0, math.nan, 0), 1.0), "coordinates must be finite"),
    (lambda: uc.SourceShape.disc((0, 0, 0), 1.0, "w"), "invalid axis \"w\""),
    (lambda: uc.SourceShape.point((0, 0)), "must have 3 coordinates (x, y, z), not 2"),
    (lambda: slab(uc.SourceShape.line((-5, 0, -1), (5, 0, -1)), [], (2, 0, -1)), "lies on the line source"),
    (lambda: slab(uc.SourceShape.disc((0, 0, -1), 5.0), [], (3, 0, -1)), "lies on the disc source"),
    (lambda: slab(uc.SourceShape.disc((0, 0, -1), 5.0), [], (3, 0, -1 + 1e-40)), "lies on the disc source"),
    (lambda: slab(uc.SourceShape.rectangle((0, 0, -1), (2, 3, -1)), [], (1, 1, -1 - 1e-100)),
     "lies on the rectangle source"),
    (lambda: slab(uc.SourceShape.box((-1, -1, -3), (1, 1, -1)), [], (0, 0, -2)), "inside the box source"),
    (lambda: slab(uc.SourceShape.sphere((0, 0, -9), 5.0), [], (1, 1, -9)), "inside the sphere source"),
    (lambda: slab(uc.SourceShape.cylinder((0, 0, -9), 5.0, 20.0), [uc.Layer(5, IRON)], (0, 0, 30)),
     "the cylinder source reaches into slab 0 (z from 0 to 5 cm)"),
    (lambda: slab(uc.SourceShape.point((0, 0, -1)), [], (0, 0, 1), tolerance=0.0), "invalid tolerance: 0"),
    (lambda: slab(uc.SourceShape.point((0, 0, -1)), [], (0, 0, 1), max_evaluations=0),
     "max_evaluations must be at least 1"),
    (lambda: slab(uc.SourceShape.point((0, 0, -1)), [], (0, 0, 1), strength=-1.0), "source strength"),
    (lambda: slab(uc.SourceShape.sphere((0, 0, -9), 5.0, WATER), [uc.Layer(5, IRON)], (0, 0, 30),
                  buildup=uc.BuildupModel.gp(["iron"])), "needs 2 media here (the source's material first"),
    (lambda: slab(uc.SourceShape.point((0, 0, -1)), [uc.Layer(5, IRON)], (0, 0, 30), "AP",
                  uc.Source("neutron", 2e6), buildup=uc.BuildupModel.gp("iron")), "G-P build-up factors are for photons"),
])
def test_bad_shapes_and_problems_raise_clear_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert message in str(info.value)


def test_the_evaluation_cap_warns_and_returns_its_estimate():
    box = uc.SourceShape.box((-20, -20, -40), (20, 20, -1), WATER)
    with pytest.warns(UserWarning, match="stopped short of its tolerance 0.00000001 after"):
        r = slab(box, [uc.Layer(5, IRON)], (0, 0, 6), "AP", tolerance=1e-8, max_evaluations=2000)
    assert not r.converged and r.relative_error > 1e-8 and r.evaluations >= 2000
    full = slab(box, [uc.Layer(5, IRON)], (0, 0, 6), "AP")
    assert full.converged and rel(r.dose, full.dose) < 0.05


def test_sphere_records_and_deep_gp_warn():
    record = uc.BuildupResult()
    record.buildup = {"dose-AP-photon": 2.0}
    point = uc.SourceShape.point((0, 0, -10))
    with pytest.warns(UserWarning, match="made on spheres is applied along every ray"):
        r = slab(point, [uc.Layer(10, IRON)], (0, 0, 20), "AP", buildup=record)
    assert r.buildup_factor == 2.0
    with pytest.warns(UserWarning, match="beyond the 40 mfp of the G-P build-up fits"):
        slab(point, [uc.Layer(100, IRON)], (0, 0, 120), "AP", buildup=uc.BuildupModel.gp("iron"))


# ---- records

def test_shapes_and_results_pickle_and_compare():
    shapes = [uc.SourceShape.point((1, 2, -3)), uc.SourceShape.line((0, 0, -1), (1, 0, -1)),
              uc.SourceShape.disc((0, 0, -2), 3.0, "x"), uc.SourceShape.rectangle((0, 0, -1), (2, 3, -1)),
              uc.SourceShape.cylinder((0, 0, -9), 2.0, 5.0, "y", WATER), uc.SourceShape.box((2, 2, -2), (0, 0, -5)),
              uc.SourceShape.sphere((0, 0, -9), 2.0, IRON)]
    for s in shapes:
        back = pickle.loads(pickle.dumps(s))
        assert back == s and hash(back) == hash(s) and repr(back) == repr(s)
    assert [s.kind for s in shapes] == ["point", "line", "disc", "rectangle", "cylinder", "box", "sphere"]
    assert repr(shapes[5]) == "SourceShape.box((0, 0, -5), (2, 2, -2))"
    assert shapes[4].material == WATER and shapes[0].material is None
    # Fields a kind does not use do not count.
    assert uc.SourceShape._from_state(1, "point", (1, 2, -3), (9, 9, 9), 5.0, 2.0, 0, None) == shapes[0]
    r = slab(shapes[6], [uc.Layer(1, IRON)], (0, 0, 10), "AP")
    back = pickle.loads(pickle.dumps(r))
    for field in ("flux", "dose", "uncollided_flux", "uncollided_dose", "buildup_factor", "error", "evaluations",
                  "converged", "strength", "emission"):
        assert getattr(back, field) == getattr(r, field)


# ---- the sweep and the thickness solver

def test_sweep_points_are_the_single_calculations():
    line = uc.SourceShape.line((-50, 0, -30), (50, 0, -30))
    model = uc.BuildupModel.gp("iron")
    got = uc.calculate_sweep([uc.Layer(5, IRON)], "photon", [0.5e6, 1.25e6], "dose", "AP", model,
                             thickness=[2.0, 6.0], grid=True, shape=line, dose_point=(0, 0, 20))
    for i, e in enumerate((0.5e6, 1.25e6)):
        for j, t in enumerate((2.0, 6.0)):
            # The dose point, beyond the swept slab, moves with its back face (as in solve_thickness).
            single = slab(line, [uc.Layer(t, IRON)], (0, 0, 20 + t - 5), "AP", uc.Source("photon", e), buildup=model)
            assert got[i][j] == single.dose
    with pytest.raises(ValueError, match="quantity 'transmission' is for spherical layers"):
        uc.calculate_sweep([uc.Layer(5, IRON)], "photon", 1e6, "transmission", shape=line, dose_point=(0, 0, 20))
    with pytest.raises(ValueError, match="give a shape too"):
        uc.calculate_sweep([uc.Layer(5, IRON)], "photon", 1e6, "flux", dose_point=(0, 0, 20))


def test_keep_dose_point_stops_the_slab_at_a_source_in_the_outer_void():
    # The wall may grow into the void only up to the source at z = 30 (25 cm of room, not 40).
    slabs, source = [uc.Layer(5, IRON), uc.Layer(40)], uc.SourceShape.point((0, 0, 30))
    target = slab(source, [uc.Layer(22, IRON), uc.Layer(23)], (0, 0, -30)).flux
    t = uc.solve_thickness(slabs, 0, PHOTON, target, None, keep_dose_point=True, shape=source, dose_point=(0, 0, -30))
    assert t == pytest.approx(22.0, rel=1e-3)
    with pytest.raises(ValueError, match="not reached within the 30 cm"):
        uc.solve_thickness(slabs, 0, PHOTON, target / 1e9, None, keep_dose_point=True, shape=source,
                           dose_point=(0, 0, -30))


@pytest.mark.filterwarnings("ignore:the quadrature stopped short")
def test_contact_dose_of_volumes():
    # On the surface of a uniform sphere of radius R (no attenuation) the flux is R/2 per unit
    # strength: (1/2D) ∫₀ᴿ r ln((D + r)/(D − r)) dr at D = R. Tighter than the doubles allow near
    # the singular point, the quadrature says so instead of claiming convergence.
    for tol in (1e-3, 1e-4, 1e-6):
        r = slab(uc.SourceShape.sphere((0, 0, -10), 10.0), [], (0, 0, 0), tolerance=tol)
        assert abs(r.flux / 5.0 - 1) <= 2 * max(r.relative_error, 1e-15)
        assert r.converged == (r.relative_error <= tol)
    # A dose point at the centre of a box's face: answers at two tolerances agree within the looser.
    box = uc.SourceShape.box((-10, -10, -20), (10, 10, 0))
    loose, tight = (slab(box, [], (0, 0, 0), tolerance=tol) for tol in (1e-3, 1e-5))
    assert loose.converged and tight.converged and rel(loose.flux, tight.flux) < 1e-3


@pytest.mark.parametrize("keep", [False, True])
def test_solve_thickness_of_a_wall_meets_the_target(keep):
    disc = uc.SourceShape.disc((0, 0, -20), 30.0)
    model = uc.BuildupModel.gp(["iron", None])
    slabs = [uc.Layer(5, IRON), uc.Layer(40)]
    target = 1e-17
    t = uc.solve_thickness(slabs, 0, PHOTON, target, "AP", model, strength=2.0, keep_dose_point=keep, shape=disc,
                           dose_point=(0, 0, 50), tolerance=1e-8)
    # Without keep_dose_point the dose point (beyond the wall) moves with its back face.
    point = (0, 0, 50) if keep else (0, 0, 50 + t - 5)
    rest = 45 - t if keep else 40
    dose = slab(disc, [uc.Layer(t, IRON), uc.Layer(rest)], point, "AP", buildup=model, strength=2.0,
                tolerance=1e-8).dose
    assert dose == pytest.approx(target, rel=1e-6)
