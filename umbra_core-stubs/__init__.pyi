"""Type stubs of the umbra_core extension module (a PEP 561 stub-only package)."""

from collections.abc import Buffer, Sequence
from os import PathLike
from typing import Any, Literal, Protocol, SupportsIndex, TypedDict, final

class _SupportsFloat(Protocol):
    def __float__(self) -> float: ...

class _ArrayLike(Protocol):
    """An (n, 2) block of (energy_eV, weight) rows, such as a NumPy array."""
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> Any: ...

_Energy = float | Sequence[tuple[float, float] | Sequence[float]] | _ArrayLike
_Geometry = Literal["AP", "PA", "RLAT", "LLAT", "ROT", "ISO", "air_kerma", "H*(10)"]
_Particle = Literal["neutron", "photon"]
_Buildup = BuildupModel | BuildupResult | InterpolationResult | None
_GpMedium = Literal["air", "water", "concrete", "iron", "lead"]
_Numbers = float | Sequence[float] | Buffer
_SweepQuantity = Literal["transmission", "flux", "dose"]
_DoseRateUnit = Literal["Sv/s", "Sv/h", "mSv/h", "uSv/h", "µSv/h", "nSv/h",
                        "Gy/s", "Gy/h", "mGy/h", "uGy/h", "µGy/h", "nGy/h"]

class _RadionuclideInfo(TypedDict):
    nuclide: str
    half_life_s: float
    decay_modes: list[tuple[str, str | None, float]]
    chain: list[tuple[str, float]]
    photons_per_decay: float
    photon_continuum: bool
    neutrons_per_decay: float

__all__ = [
    "Material",
    "Layer",
    "CalcResult",
    "BuildupModel",
    "SecondaryGammaResult",
    "Source",
    "BuildupResult",
    "InterpolationResult",
    "BuildupFit",
    "Quantity",
    "WeightWindowPlan",
    "GridDiagnostics",
    "SweepResult",
    "calculate_neutron_transmission_fraction",
    "calculate_photon_transmission_fraction",
    "calculate_neutron_uncollided_flux",
    "calculate_photon_uncollided_flux",
    "calculate_neutron_dose_rate",
    "calculate_photon_dose_rate",
    "calculate_secondary_photon_dose",
    "calculate_transmission",
    "calculate_flux",
    "calculate_dose",
    "build_radial_grid",
    "importance_at",
    "auto_energy_bounds",
    "build_weight_windows_maybe",
    "grid_diagnostics",
    "calculate_radionuclide_dose_rate",
    "solve_thickness",
    "calculate_sweep",
]

@final
class Material:
    def __new__(cls, composition: dict[str, float], density: float, fraction: str = "mass") -> Material: ...
    @property
    def density(self) -> float: ...
    @property
    def composition(self) -> dict[str, float]: ...
    @property
    def fraction(self) -> str: ...
    def nuclide_mass_fractions(self) -> dict[str, float]: ...
    @staticmethod
    def mass_mix(mat_a: Material, frac_a: float, mat_b: Material, frac_b: float) -> Material: ...
    @staticmethod
    def volume_mix(mat_a: Material, frac_a: float, mat_b: Material, frac_b: float) -> Material: ...

@final
class Layer:
    def __new__(cls, thickness: float, material: Material | None = None) -> Layer: ...
    @property
    def thickness(self) -> float: ...
    @property
    def material(self) -> Material | None: ...
    @property
    def has_material(self) -> bool: ...

@final
class CalcResult:
    @property
    def flux(self) -> float: ...
    @property
    def dose(self) -> float | None: ...
    @property
    def optical_thickness(self) -> float: ...
    @property
    def transmission_fraction(self) -> float: ...
    @property
    def buildup_factor(self) -> float: ...
    @property
    def total_distance_cm(self) -> float: ...
    @property
    def source_strength(self) -> float: ...
    def scale(self, strength: float) -> CalcResult: ...
    def dose_rate(self, unit: _DoseRateUnit = "Sv/s") -> float: ...

@final
class BuildupModel:
    @staticmethod
    def none() -> BuildupModel: ...
    @staticmethod
    def linear(a: float) -> BuildupModel: ...
    @staticmethod
    def polynomial(coeffs: Sequence[float]) -> BuildupModel: ...
    @staticmethod
    def taylor(a: float, alpha1: float, alpha2: float) -> BuildupModel: ...
    @staticmethod
    def constant(value: float) -> BuildupModel: ...
    @staticmethod
    def gp(
        medium: _GpMedium | Sequence[_GpMedium | None],
        response: Literal["exposure", "energy_absorption"] = "exposure",
    ) -> BuildupModel: ...

@final
class SecondaryGammaResult:
    @property
    def neutron_dose(self) -> float: ...
    @property
    def secondary_photon_dose(self) -> float: ...
    @property
    def total_dose(self) -> float: ...
    @property
    def total_distance_cm(self) -> float: ...
    @property
    def source_strength(self) -> float: ...
    def scale(self, strength: float) -> SecondaryGammaResult: ...

@final
class Source:
    def __new__(cls, particle: _Particle, energy: _Energy) -> Source: ...
    @property
    def particle(self) -> _Particle: ...
    @property
    def energy(self) -> float | list[tuple[float, float]]: ...
    @staticmethod
    def radionuclide(
        name: str,
        daughters: bool = True,
        xrays: bool = True,
        min_energy_ev: float = 10000.0,
        min_intensity: float = 0.0,
        particle: _Particle = "photon",
    ) -> Source: ...
    @staticmethod
    def radionuclide_info(
        name: str,
        daughters: bool = True,
        xrays: bool = True,
        min_energy_ev: float = 10000.0,
        min_intensity: float = 0.0,
    ) -> _RadionuclideInfo: ...

@final
class BuildupResult:
    def __new__(cls) -> BuildupResult: ...
    mc: dict[str, float]
    mc_std_dev: dict[str, float]
    pk: dict[str, float]
    buildup: dict[str, float]
    optical_thickness: float
    @property
    def source_strength(self) -> float: ...
    def scale(self, strength: float) -> BuildupResult: ...
    def to_dict(self) -> dict[str, object]: ...
    @staticmethod
    def from_dict(d: dict[str, object]) -> BuildupResult: ...
    def synthesize_dose_totals(self) -> None: ...
    @staticmethod
    def save(results: Sequence[BuildupResult], path: str | PathLike[str]) -> None: ...
    @staticmethod
    def load(path: str | PathLike[str], max_bytes: int = 1073741824) -> list[BuildupResult]: ...

@final
class InterpolationResult:
    def __new__(cls,
        value: float,
        sigma: float,
        is_extrapolated: bool = False,
        extrapolated_axes: dict[str, tuple[float, float, float]] | None = None,
    ) -> InterpolationResult: ...
    value: float
    sigma: float
    is_extrapolated: bool
    extrapolated_axes: dict[str, tuple[float, float, float]]

@final
class BuildupFit:
    def __new__(cls, points: Sequence[dict[str, float]], results: Sequence[BuildupResult]) -> BuildupFit: ...
    @property
    def axis_names(self) -> list[str]: ...
    @property
    def axis_ranges(self) -> dict[str, tuple[float, float]]: ...
    @property
    def available_quantities(self) -> list[str]: ...
    def interpolate(self, quantity: str | None = None, warn: bool = True, **kwargs: float) -> InterpolationResult: ...

@final
class Quantity:
    @staticmethod
    def flux() -> Quantity: ...
    @staticmethod
    def dose(geometry: _Geometry) -> Quantity: ...
    @staticmethod
    def secondary_photon_dose(geometry: _Geometry) -> Quantity: ...

@final
class WeightWindowPlan:
    @property
    def r_grid(self) -> list[float]: ...
    @property
    def energy_bounds(self) -> list[float]: ...
    @property
    def lower_bounds(self) -> list[list[float]]: ...
    @property
    def tau_total(self) -> float: ...

@final
class GridDiagnostics:
    @property
    def n_bins(self) -> int: ...
    @property
    def min_bin_width_cm(self) -> float: ...
    @property
    def max_bin_width_cm(self) -> float: ...
    @property
    def bins_in_voids(self) -> int: ...
    @property
    def total_thickness_cm(self) -> float: ...

@final
class SweepResult:
    """float64 values, read in place by numpy.asarray (buffer protocol) or as a sequence."""
    @property
    def shape(self) -> tuple[int] | tuple[int, int]: ...
    @property
    def quantity(self) -> _SweepQuantity: ...
    def tolist(self) -> list[float] | list[list[float]]: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: SupportsIndex, /) -> float | list[float]: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

def calculate_neutron_transmission_fraction(layers: Sequence[Layer], energy_ev: _Energy) -> float: ...
def calculate_photon_transmission_fraction(layers: Sequence[Layer], energy_ev: _Energy) -> float: ...
def calculate_neutron_uncollided_flux(
    layers: Sequence[Layer], energy_ev: _Energy, buildup: BuildupModel | None = None
) -> CalcResult: ...
def calculate_photon_uncollided_flux(
    layers: Sequence[Layer], energy_ev: _Energy, buildup: BuildupModel | None = None
) -> CalcResult: ...
def calculate_neutron_dose_rate(
    layers: Sequence[Layer], energy_ev: _Energy, geometry: _Geometry, buildup: BuildupModel | None = None
) -> CalcResult: ...
def calculate_photon_dose_rate(
    layers: Sequence[Layer], energy_ev: _Energy, geometry: _Geometry, buildup: BuildupModel | None = None
) -> CalcResult: ...
def calculate_secondary_photon_dose(
    layers: Sequence[Layer], source: Source, geometry: _Geometry, neutron_buildup: _Buildup = None
) -> SecondaryGammaResult: ...
def calculate_transmission(layers: Sequence[Layer], source: Source) -> float: ...
def calculate_flux(layers: Sequence[Layer], source: Source, buildup: _Buildup = None) -> CalcResult: ...
def calculate_dose(layers: Sequence[Layer], source: Source, geometry: _Geometry, buildup: _Buildup = None) -> CalcResult: ...
def build_radial_grid(
    layers: Sequence[Layer], source: Source, quantity: Quantity, log_ratio_per_bin: float = 1.0,
    min_bin_width_cm: float = 0.5,
) -> list[float]: ...
def importance_at(layers: Sequence[Layer], source: Source, quantity: Quantity, r_cm: float) -> float: ...
def auto_energy_bounds(source: Source, target_particle: _Particle) -> list[float]: ...
def build_weight_windows_maybe(
    layers: Sequence[Layer], source: Source, quantity: Quantity, target_particle: _Particle,
    log_ratio_per_bin: float = 1.0, min_bin_width_cm: float = 0.5, energy_groups: int | None = 0,
) -> WeightWindowPlan | None: ...
def grid_diagnostics(r_grid: Sequence[float], layers: Sequence[Layer]) -> GridDiagnostics: ...
def calculate_radionuclide_dose_rate(
    layers: Sequence[Layer], nuclide: str, activity_bq: float, geometry: _Geometry, buildup: _Buildup = None,
    daughters: bool = True, xrays: bool = True, min_energy_ev: float = 10000.0, min_intensity: float = 0.0,
    particle: _Particle = "photon",
) -> CalcResult: ...
def solve_thickness(
    layers: Sequence[Layer], layer_index: int, source: Source, target: float, geometry: _Geometry | None = "AP",
    buildup: _Buildup = None, strength: float = 1.0, keep_dose_point: bool = False,
) -> float: ...
def calculate_sweep(
    layers: Sequence[Layer], particle: _Particle, energy_ev: _Numbers, quantity: _SweepQuantity,
    geometry: _Geometry | None = None, buildup: _Buildup = None, thickness: _Numbers | None = None,
    layer_index: int = 0, grid: bool = False,
) -> SweepResult: ...
