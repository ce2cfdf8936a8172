"""The row layouts of the generated table indexes (tools/datagen/schema.py): the committed header and
indexes follow them, rows read back exactly as they were written, a row that does not fit its
struct is refused, and a change of layout is refused until its version is raised."""

from __future__ import annotations

import dataclasses
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "datagen"))

import schema  # noqa: E402

INDEXES = {
    "tables_index.inc": [(schema.TABLE_ENTRY, name) for name in (
        "kNeutronRemovalXs", "kPhotonRemovalXs", "kNeutronDoseCoefficients", "kPhotonDoseCoefficients",
        "kGpBuildup")],
    "gamma_index.inc": [(schema.GAMMA_NUCLIDE, "kGammaNuclides"), (schema.GAMMA_GROUP, "kGammaGroups"),
                        (schema.GAMMA_LINE, "kGammaLines"), (schema.GAMMA_CONTINUUM, "kGammaContinua"),
                        (schema.GAMMA_SPECTRUM, "kGammaSpectra")],
    "decay_index.inc": [(schema.DECAY_NUCLIDE, "kDecayNuclides"), (schema.DECAY_MODE, "kDecayModes")],
    "nuclide_tables.inc": [(schema.MASS_ROW, "kAtomicMassRows"), (schema.ABUNDANCE_ROW, "kAbundanceRows"),
                           (schema.MASS_NUMBER_RANGE, "kMassNumberRanges")],
}


def test_committed_header_and_indexes_follow_the_layouts():
    assert (ROOT / schema.HEADER).read_text() == schema.render_header()
    blob_doubles = (ROOT / "data" / "tables.bin").stat().st_size // 8
    for file, arrays in INDEXES.items():
        text = (ROOT / "data" / file).read_text()
        assert f"(layout {schema.LAYOUT_VERSION})" in text.split("\n", 2)[1], file
        for struct, name in arrays:
            rows = struct.read(text, name)  # refuses a row with too few or too many values
            assert rows, name
        if file == "tables_index.inc":
            for struct, name in arrays:
                for r in struct.read(text, name):
                    assert max(r["energies"], r["values"]) + r["size"] <= blob_doubles, (name, r["name"])


def test_rows_read_back_exactly():
    cases = [
        (schema.DECAY_MODE, dict(label="", daughter_name="", daughter=schema.NO_DAUGHTER, branching=5e-324)),
        (schema.DECAY_MODE, dict(label="B-N", daughter_name="Ba137_m1", daughter=2**32 - 2, branching=1.0)),
        (schema.GAMMA_SPECTRUM, dict(incident=1e-05, energies=0, density=7, size=1)),
        (schema.GAMMA_LINE, dict(group=3, yield_energies=0, yield_values=0, yield_size=0,
                                 recoil=0.9880838142594217)),
        (schema.MASS_ROW, dict(nuclide="H1", mass=1.7976931348623157e308)),
        (schema.MASS_NUMBER_RANGE, dict(element="Og", low=-(2**31), high=2**31 - 1)),
    ]
    for struct, values in cases:
        text = struct.array("kRows", [struct.row(**values)])
        expected = {k: (v.value if isinstance(v, schema.Constant) else v) for k, v in values.items()}
        (row,) = struct.read(text, "kRows")
        assert row == expected and all(type(row[k]) is type(expected[k]) for k in row), (struct.name, row)


FE56 = dict(name="Fe56", energies=0, values=4, size=2)


@pytest.mark.parametrize("struct, values, message", [
    (schema.TABLE_ENTRY, dict(name="Fe56", energies=0, values=4), "no value for size"),
    (schema.TABLE_ENTRY, FE56 | dict(grid=1), "has no field grid"),
    (schema.TABLE_ENTRY, FE56 | dict(energies=-1), "does not fit"),
    (schema.TABLE_ENTRY, FE56 | dict(energies=2**32), "does not fit"),
    (schema.TABLE_ENTRY, FE56 | dict(energies=0.0), "not an integer"),
    (schema.TABLE_ENTRY, FE56 | dict(size=True), "not an integer"),
    (schema.TABLE_ENTRY, FE56 | dict(name='Fe"56'), "not a plain printable string"),
    (schema.TABLE_ENTRY, FE56 | dict(name=56), "not a plain printable string"),
    (schema.MASS_NUMBER_RANGE, dict(element="Fe", low=45, high=schema.NO_DAUGHTER), "is a std::uint32_t"),
    (schema.MASS_ROW, dict(nuclide="H1", mass=float("nan")), "not a finite number"),
    (schema.MASS_ROW, dict(nuclide="H1", mass=float("inf")), "not a finite number"),
    (schema.MASS_ROW, dict(nuclide="H1", mass="1.0"), "not a finite number"),
])
def test_a_row_that_does_not_fit_its_struct_is_refused(struct, values, message):
    with pytest.raises(ValueError, match=message):
        struct.row(**values)


def test_a_change_of_layout_needs_a_new_version(monkeypatch):
    widened = dataclasses.replace(schema.GAMMA_LINE, fields=schema.GAMMA_LINE.fields[:-1] + (
        schema.Field("recoil", "std::uint32_t"),))
    monkeypatch.setattr(schema, "STRUCTS", tuple(widened if s is schema.GAMMA_LINE else s for s in schema.STRUCTS))
    with pytest.raises(ValueError, match="raise LAYOUT_VERSION"):
        schema.render_header()
