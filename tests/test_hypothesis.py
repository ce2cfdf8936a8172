"""Property-based hostile input: every entry point returns or raises a documented exception, never
crashes or hangs, and leaves its inputs as they were."""

import math
import warnings

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import umbra_core as uc
from conftest import DOCUMENTED, ENTRY_POINTS, HOSTILE, make_water


class StrSub(str):
    pass


class Mutator:
    """Stands in for a number or a key and, whenever the module converts, hashes or compares it,
    empties every list and dict that encloses it: the module must read its own snapshot."""

    def __init__(self, enclosing=()):
        self.enclosing = enclosing

    def _strike(self):
        for c in self.enclosing:
            c.clear()

    def __float__(self):
        self._strike()
        return 1.0

    def __index__(self):
        self._strike()
        return 1

    def __hash__(self):
        self._strike()
        return 1

    def __eq__(self, other):
        self._strike()
        return False

    def __repr__(self):
        return "Mutator()"


MUTATE = Mutator()


def arm(v, enclosing=()):
    """A copy of v in which every MUTATE placeholder is a Mutator bound to its enclosing containers."""
    if v is MUTATE:
        return Mutator(enclosing)
    if isinstance(v, list):
        out = []
        out.extend(arm(x, enclosing + (out,)) for x in v)
        return out
    if isinstance(v, tuple):
        return tuple(arm(x, enclosing) for x in v)
    if isinstance(v, dict):
        out = {}
        for k, x in v.items():
            key = arm(k, enclosing + (out,))
            try:
                out[key] = arm(x, enclosing + (out,))
            except TypeError:
                pass
        return out
    return v


def contains_mutator(v):
    if v is MUTATE:
        return True
    if isinstance(v, (list, tuple)):
        return any(contains_mutator(x) for x in v)
    if isinstance(v, dict):
        return any(contains_mutator(k) or contains_mutator(x) for k, x in v.items())
    return False


def hostile(i):
    # by index: hypothesis describes strategies by repr, and one hostile object's repr raises
    return HOSTILE[i]


numbers = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.integers(-10**30, 10**30),
                    st.sampled_from([0, -0.0, 1e-320, 1e308, -1, True]))
texts = st.one_of(st.text(max_size=12), st.sampled_from(["AP", "ap", "neutron", "photon", "H2O", "Fe56", "",
                                                         "dose-AP-neutron", "\x00", "é"])).map(
    lambda s: s if len(s) % 3 else StrSub(s))
scalars = st.one_of(numbers, texts, st.none(), st.sampled_from(range(len(HOSTILE))).map(hostile), st.builds(object), st.just(MUTATE))
values = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.tuples(inner, inner),
    st.dictionaries(st.one_of(texts, st.integers()), inner, max_size=4)), max_leaves=8)

def canon(v):
    """The observable content of a value: containers by their items, numbers and text by value,
    other objects by identity."""
    if isinstance(v, (list, tuple)):
        return (type(v).__name__, [canon(x) for x in v])
    if isinstance(v, dict):
        return ("dict", [(canon(k), canon(x)) for k, x in v.items()])
    if isinstance(v, float) and math.isnan(v):
        return "nan"
    if isinstance(v, (int, float, str, type(None))):
        return (type(v).__name__, v)
    return ("object", id(v))


@pytest.mark.parametrize("name", sorted(ENTRY_POINTS))
@settings(max_examples=60, deadline=None, suppress_health_check=list(HealthCheck))
@given(a=values, b=values)
def test_hostile_arguments(name, a, b):
    # Mutators change their containers by design; other inputs must come back unchanged.
    mutating = contains_mutator(a) or contains_mutator(b)
    a, b = arm(a), arm(b)
    before_a, before_b = canon(a), canon(b)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            ENTRY_POINTS[name](a, b)
        except DOCUMENTED:
            pass
    if not mutating:
        assert canon(a) == before_a
        assert canon(b) == before_b


@settings(max_examples=200, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False, min_value=1e-3, max_value=1e3),
       st.floats(min_value=1e4, max_value=1e7))
def test_transmission_is_a_fraction_and_decreases_with_thickness(t, energy):
    w = make_water()
    a = uc.calculate_photon_transmission_fraction([uc.Layer(t, w)], energy)
    b = uc.calculate_photon_transmission_fraction([uc.Layer(2 * t, w)], energy)
    assert 0.0 <= b <= a <= 1.0
    assert b == pytest.approx(a * a, rel=1e-9, abs=1e-300)
