"""The module frame: published names, docstring, errors and interpreter support."""

import subprocess
import sys
import textwrap

import pytest

import umbra_core

# Classes and functions in their registration order; names land here as they are implemented.
PUBLISHED = ["Material", "Layer", "CalcResult", "BuildupModel", "SecondaryGammaResult", "Source", "BuildupResult",
             "InterpolationResult", "BuildupFit", "Quantity", "WeightWindowPlan", "GridDiagnostics", "SweepResult",
             "SourceShape", "SlabResult",
             "calculate_neutron_transmission_fraction",
             "calculate_photon_transmission_fraction", "calculate_neutron_uncollided_flux",
             "calculate_photon_uncollided_flux", "calculate_neutron_dose_rate",
             "calculate_photon_dose_rate", "calculate_secondary_photon_dose", "calculate_transmission",
             "calculate_flux", "calculate_dose", "build_radial_grid", "importance_at", "auto_energy_bounds",
             "build_weight_windows_maybe", "grid_diagnostics", "calculate_radionuclide_dose_rate",
             "solve_thickness", "calculate_sweep", "calculate_slab_dose"]
STANDARD_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_all_lists_published_names_in_order():
    assert umbra_core.__all__ == PUBLISHED
    for name in PUBLISHED:
        assert getattr(umbra_core, name).__name__ == name


def test_module_docstring_is_empty_and_there_are_no_other_attributes():
    assert umbra_core.__doc__ == ""
    assert set(vars(umbra_core)) == STANDARD_ATTRIBUTES | {"__all__"} | set(PUBLISHED)


def test_core_errors_arrive_as_plain_value_error():
    with pytest.raises(ValueError) as info:
        umbra_core.Material({"Fe": 1.0}, -2.0)
    assert type(info.value) is ValueError
    assert info.value.args == ("invalid density: -2 g/cm\u00b3 (must be > 0)",)


def run_in_fresh_interpreter(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)


@pytest.mark.skipif(sys.version_info[:2] != (3, 12), reason="uses CPython 3.12's _xxsubinterpreters")
@pytest.mark.parametrize("import_main_first", [False, True])
def test_sub_interpreters_are_refused(import_main_first):
    result = run_in_fresh_interpreter(f"""
        import _xxsubinterpreters as interpreters
        if {import_main_first}:
            import umbra_core
        for isolated in (True, False):
            interp = interpreters.create(isolated=isolated)
            try:
                interpreters.run_string(interp, "import umbra_core")
                print("imported")
            except Exception as e:
                print("refused" if "ImportError" in str(e) else f"other: {{e}}")
            interpreters.destroy(interp)
        import umbra_core
        print(umbra_core.__all__[0])
    """)
    assert result.returncode == 0, result.stderr
    *attempts, last = result.stdout.splitlines()
    assert attempts == ["refused", "refused"]
    assert last == "Material"


def test_reimport_gives_a_working_module():
    result = run_in_fresh_interpreter("""
        import sys
        import umbra_core
        first = umbra_core.Material
        del sys.modules["umbra_core"]
        import umbra_core
        print(umbra_core.Material is first, len(umbra_core.__all__))
        print(umbra_core.Material({"Fe": 1.0}, 7.874).density)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"True {len(PUBLISHED)}", "7.874"]
