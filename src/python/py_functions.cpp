//! The module-level calculation functions.

#include "../format.hpp"
#include "../transport/photon_transport.hpp"
#include "bindings.hpp"

namespace umbra::py {

// The geometry argument: a str (TypeError otherwise), exactly one of the six names (ValueError).
bool geometry_text(PyObject* o, std::string_view& out) { return to_utf8(o, "geometry", out); }

bool validate_dose_geometry(std::string_view g) {
  for (auto name : kDoseGeometries)
    if (g == name) return true;
  for (auto name : kResponses)
    if (g == name) return true;
  std::string msg =
      "invalid geometry " + quoted(g) + ": must be one of " + bracketed_list(std::span(kDoseGeometries));
  set_error(PyExc_ValueError, msg);
  return false;
}

// The standard's build-up of the exposure response is the build-up of air kerma; that of the
// energy-absorption response is for the energy absorbed in the medium itself. Asked together with
// air kerma, the latter warns (false when the warning was turned into an error).
bool check_response_buildup(const BuildupModel& model, std::string_view geometry) {
  const auto* g = std::get_if<buildup::GeometricProgression>(&model.model);
  if (!g || geometry != "air_kerma" || g->response != gp::Response::EnergyAbsorption) return true;
  return PyErr_WarnEx(PyExc_UserWarning,
                      "G-P build-up of the energy_absorption response with air kerma: that response is for "
                      "the energy absorbed in the medium; air kerma goes with the exposure response",
                      1) == 0;
}

bool index_argument(PyObject* o, const char* argname, Py_ssize_t& out) {
  if (!PyLong_Check(o) || PyBool_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be int, not '%.200s'", argname, type_name(o));
    return false;
  }
  out = PyLong_AsSsize_t(o);
  if (out == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    out = PY_SSIZE_T_MAX;  // beyond any shield
  }
  return true;
}

bool slab_argument(PyObject* shape, PyObject* dose_point, PyObject* tolerance,
                   std::optional<SlabGeometry>& out) {
  if (shape == Py_None) {
    if (dose_point != Py_None || (tolerance && tolerance != Py_None)) {
      PyErr_SetString(PyExc_ValueError, "dose_point and tolerance are for a slab shield: give a shape too");
      return false;
    }
    return true;
  }
  SlabGeometry g;
  if (!slab_geometry_arguments(shape, dose_point == Py_None ? nullptr : dose_point,
                               tolerance == Py_None ? nullptr : tolerance, nullptr, g))
    return false;
  out = std::move(g);
  return true;
}

namespace {

// The buildup argument of the particle-specific functions: None or a BuildupModel.
bool model_argument(PyObject* o, BuildupModel& out) {
  if (!o || o == Py_None) {
    out = BuildupModel{buildup::None{}};
    return true;
  }
  if (const BuildupModel* m = buildup_model_of(o)) {
    out = *m;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "argument 'buildup' must be BuildupModel or None, not '%.200s'",
               type_name(o));
  return false;
}

PyObject* float_or_raise(const Result<double>& r) {
  if (PyErr_Occurred()) return nullptr;  // stopped by a signal handler (Ctrl-C)
  if (!r) return raise(r.error());
  return PyFloat_FromDouble(*r);
}

// Lines of a spectrum whose G-P build-up is extrapolated or taken at the nearest end of the data
// are worth a warning only when they carry at least this share of the result.
constexpr double kWarnShare = 1e-3;

// The one warning of a calculation whose G-P build-up left its fits, or none. A single energy
// beyond 40 mfp always warns; a spectrum warns once, naming how many lines left the fits (deeper
// than 40 mfp, or outside the data's energies) and the share of the result they carry, and only
// when that share is at least kWarnShare.
std::string buildup_warning(const CalcResult& r) {
  if (r.transport) {
    if (r.transport->converged || r.transport->stopped) return {};
    return "Transport did not converge: estimated relative error " + short_sci(r.transport->residual) +
           ", group imbalance " + short_sci(r.transport->balance) + ". Build-up factor may be inaccurate.";
  }
  if (!r.spectrum && !(r.buildup_extrapolated_mfp > 0)) return {};  // the usual case, without strings
  const std::string tail = ". Build-up factor may be inaccurate.";
  if (!r.spectrum) {
    if (!(r.buildup_extrapolated_mfp > 0)) return {};
    return "Extrapolating: optical thickness " + display(r.buildup_extrapolated_mfp) +
           " mfp is beyond the 40 mfp of the G-P build-up fits" + tail;
  }
  const auto& s = *r.spectrum;
  auto share = [](double v) { return fixed(100.0 * v, 1) + " %"; };
  auto of_lines = [&](size_t n) { return std::to_string(n) + " of " + std::to_string(s.lines) + " lines"; };
  std::string parts;
  if (s.extrapolated_lines && s.extrapolated_share >= kWarnShare)
    parts = "optical thickness up to " + display(r.buildup_extrapolated_mfp) +
            " mfp is beyond the 40 mfp of the G-P build-up fits for " + of_lines(s.extrapolated_lines) +
            ", carrying " + share(s.extrapolated_share) + " of the result";
  if (s.outside_lines && s.outside_share >= kWarnShare) {
    if (!parts.empty()) parts += "; ";
    parts += of_lines(s.outside_lines) +
             " lie outside the energies of the G-P build-up data (the factor of the nearest end is "
             "used), carrying " +
             share(s.outside_share) + " of the result";
  }
  return parts.empty() ? parts : "Extrapolating: " + parts + tail;
}

PyObject* result_or_raise(Result<CalcResult>&& r) {
  if (PyErr_Occurred()) return nullptr;  // stopped by a signal handler (Ctrl-C)
  if (!r) return raise(r.error());
  if (std::string msg = buildup_warning(*r); !msg.empty())
    if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) < 0) return nullptr;
  return wrap_calc_result(std::move(*r));
}

size_t energy_count(const EnergySpec& e) {
  const auto* s = std::get_if<Spectrum>(&e);
  return s ? s->lines.size() : 1;
}

// Runs a point-kernel computation over `layers` at `energies` energies, without the interpreter
// lock when the work is long enough to matter.
template <class F>
auto kernel(std::span<const types::Layer> layers, size_t energies, F&& body, bool heavy = false) {
  return maybe_without_gil(heavy || kernel_work(layers, energies) >= kReleaseWork, std::forward<F>(body));
}

// A transport build-up solves a transport problem: always without the interpreter lock.
bool transport_model(const BuildupModel& model) {
  return std::holds_alternative<buildup::Transport>(model.model);
}

constexpr const char* kEnergyMessage = "energy_ev must be a float or list of (energy_eV, weight) tuples";

// ---- Source-based functions

PyObject* calculate_dose_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[4] = {};
    static const Params params("calculate_dose", {"layers", "source", "geometry", "buildup"}, 3);
    if (!params(args, nargs, kwnames, argv)) return nullptr;
    LayerList layers;
    std::string_view geometry;
    if (!convert_layers(argv[0], "layers", layers)) return nullptr;
    const Source* source = source_argument(argv[1]);
    if (!source || !geometry_text(argv[2], geometry) || !validate_dose_geometry(geometry)) return nullptr;
    BuildupModel model;
    if (!resolve_buildup_py(argv[3], {QuantityKind::Dose, geometry, particle_name(source->particle)},
                            model) ||
        !check_response_buildup(model, geometry))
      return nullptr;
    return result_or_raise(kernel(
        layers, energy_count(source->energy),
        [&](const StopCheck& stop) { return calculate_dose(layers, *source, geometry, model, stop); },
        transport_model(model)));
  });
}

PyObject* calculate_flux_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[3] = {};
    static const Params params("calculate_flux", {"layers", "source", "buildup"}, 2);
    if (!params(args, nargs, kwnames, argv)) return nullptr;
    LayerList layers;
    if (!convert_layers(argv[0], "layers", layers)) return nullptr;
    const Source* source = source_argument(argv[1]);
    if (!source) return nullptr;
    BuildupModel model;
    if (!resolve_buildup_py(argv[2], {QuantityKind::Flux, {}, particle_name(source->particle)}, model))
      return nullptr;
    return result_or_raise(kernel(
        layers, energy_count(source->energy),
        [&](const StopCheck& stop) { return calculate_flux(layers, *source, model, stop); },
        transport_model(model)));
  });
}

PyObject* calculate_transmission_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[2] = {};
    static const Params params("calculate_transmission", {"layers", "source"}, 2);
    if (!params(args, nargs, kwnames, argv)) return nullptr;
    LayerList layers;
    if (!convert_layers(argv[0], "layers", layers)) return nullptr;
    const Source* source = source_argument(argv[1]);
    if (!source) return nullptr;
    return float_or_raise(kernel(layers, energy_count(source->energy), [&](const StopCheck& stop) {
      if (const auto* s = std::get_if<Spectrum>(&source->energy))
        return calculate_transmission_fraction_spectrum(layers, s->lines, source->particle, stop);
      return calculate_transmission_fraction(layers, source->particle, std::get<Mono>(source->energy).energy);
    }));
  });
}

PyObject* calculate_secondary_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[4] = {};
    static const Params params("calculate_secondary_photon_dose",
                               {"layers", "source", "geometry", "neutron_buildup"}, 3);
    if (!params(args, nargs, kwnames, argv)) return nullptr;
    LayerList layers;
    if (!convert_layers(argv[0], "layers", layers)) return nullptr;
    std::string_view geometry;
    const Source* source = source_argument(argv[1]);
    if (!source || !geometry_text(argv[2], geometry) || !validate_dose_geometry(geometry)) return nullptr;
    if (source->particle == Particle::Photon) {
      PyErr_SetString(PyExc_ValueError, "calculate_secondary_photon_dose requires a neutron source");
      return nullptr;
    }
    const auto* mono = std::get_if<Mono>(&source->energy);
    if (!mono) {
      PyErr_SetString(PyExc_ValueError, "calculate_secondary_photon_dose requires a monoenergetic source");
      return nullptr;
    }
    BuildupModel model;
    if (!resolve_buildup_py(argv[3], {QuantityKind::Dose, geometry, key_particle::kNeutron}, model) ||
        !refuse_transport(model, "calculate_secondary_photon_dose"))
      return nullptr;
    // Milliseconds of pure numerics on copied data: always without the interpreter lock.
    auto r = without_gil_interruptible([&](const StopCheck& stop) {
      return calculate_secondary_photon_dose_rate(layers, geometry, model, mono->energy, stop);
    });
    if (PyErr_Occurred()) return nullptr;  // stopped by a signal handler (Ctrl-C)
    if (!r) return raise(r.error());
    return wrap_secondary_gamma_result(std::move(*r));
  });
}

PyObject* calculate_radionuclide_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[10] = {};
    static const Params params("calculate_radionuclide_dose_rate",
                               {"layers", "nuclide", "activity_bq", "geometry", "buildup", "daughters",
                                "xrays", "min_energy_ev", "min_intensity", "particle"},
                               4);
    if (!params(args, nargs, kwnames, argv)) return nullptr;
    LayerList layers;
    std::string_view nuclide, geometry;
    double activity = 0;
    DecayOptions options;
    if (!convert_layers(argv[0], "layers", layers) || !to_utf8(argv[1], "nuclide", nuclide) ||
        !to_double(argv[2], "activity_bq", activity) || !geometry_text(argv[3], geometry) ||
        !validate_dose_geometry(geometry) || !decay_options(argv + 5, options))
      return nullptr;
    Particle particle = Particle::Photon;
    if (argv[9] && !particle_argument(argv[9], "particle", particle)) return nullptr;
    BuildupModel model;
    if (!resolve_buildup_py(argv[4], {QuantityKind::Dose, geometry, particle_name(particle)}, model) ||
        !check_response_buildup(model, geometry))
      return nullptr;
    std::string name(nuclide);  // the str may go while the lock is released
    // The line count is known only once the decay data are read: judged as a typical spectrum.
    constexpr size_t kTypicalLines = 64;
    return result_or_raise(kernel(layers, kTypicalLines, [&](const StopCheck& stop) {
      return calculate_radionuclide_dose_rate(layers, name, activity, geometry, model, options, particle,
                                              stop);
    }));
  });
}

PyObject* solve_thickness_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[11] = {nullptr, nullptr,  nullptr, nullptr, nullptr, Py_None,
                          nullptr, Py_False, Py_None, Py_None, nullptr};
    static const Params params("solve_thickness",
                               {"layers", "layer_index", "source", "target", "geometry", "buildup",
                                "strength", "keep_dose_point", "shape", "dose_point", "tolerance"},
                               4);
    if (!params(args, nargs, kwnames, argv)) return nullptr;
    ThicknessProblem problem;
    if (!convert_layers(argv[0], "layers", problem.layers)) return nullptr;
    Py_ssize_t index = 0;
    if (!index_argument(argv[1], "layer_index", index)) return nullptr;
    const auto n = static_cast<Py_ssize_t>(problem.layers.size());
    if (index < 0 && index >= -n) index += n;  // from the end, as Python indexes
    problem.index = index < 0 ? problem.layers.size() : static_cast<size_t>(index);
    const Source* source = source_argument(argv[2]);
    if (!source) return nullptr;
    problem.source = *source;
    double target = 0;
    if (!to_double(argv[3], "target", target)) return nullptr;
    std::string_view geometry = "AP";
    if (argv[4] != Py_None) {
      if (argv[4] && (!geometry_text(argv[4], geometry) || !validate_dose_geometry(geometry))) return nullptr;
      problem.geometry = std::string(geometry);
    }
    if (argv[6] && !to_double(argv[6], "strength", problem.strength)) return nullptr;
    if (!PyBool_Check(argv[7])) {
      PyErr_Format(PyExc_TypeError, "argument 'keep_dose_point' must be bool, not '%.200s'",
                   type_name(argv[7]));
      return nullptr;
    }
    problem.keep_dose_point = argv[7] == Py_True;
    if (!slab_argument(argv[8], argv[9], argv[10], problem.slab)) return nullptr;
    QuantityKey key{problem.geometry ? QuantityKind::Dose : QuantityKind::Flux, problem.geometry.value_or(""),
                    particle_name(source->particle)};
    if (!resolve_buildup_py(argv[5], key, problem.model) ||
        (problem.geometry && !check_response_buildup(problem.model, *problem.geometry)) ||
        (problem.slab && !warn_sphere_buildup(argv[5])))
      return nullptr;
    auto r = without_gil_interruptible(
        [&](const StopCheck& stop) { return solve_thickness(problem, target, stop); });
    return float_or_raise(r);
  });
}

// ---- Particle-specific functions

template <Particle P>
PyObject* dose_rate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const char* name = P == Particle::Neutron ? "calculate_neutron_dose_rate" : "calculate_photon_dose_rate";
    PyObject* argv[4] = {};
    static const Params params(name, {"layers", "energy_ev", "geometry", "buildup"}, 3);
    if (!params(args, nargs, kwnames, argv)) return nullptr;
    LayerList layers;
    std::string_view geometry;
    BuildupModel model;
    if (!convert_layers(argv[0], "layers", layers) || !geometry_text(argv[2], geometry) ||
        !model_argument(argv[3], model) || !validate_dose_geometry(geometry) ||
        !check_response_buildup(model, geometry))
      return nullptr;
    EnergySpec energy;
    if (!extract_energy(argv[1], kEnergyMessage, energy)) return nullptr;
    if (transport_model(model)) {
      const Source source{energy, P};
      return result_or_raise(maybe_without_gil(true, [&](const StopCheck& stop) {
        return calculate_dose(layers, source, geometry, model, stop);
      }));
    }
    return result_or_raise(kernel(layers, energy_count(energy), [&](const StopCheck& stop) {
      if (const auto* s = std::get_if<Spectrum>(&energy))
        return calculate_dose_rate_spectrum(layers, s->lines, P, model, geometry, stop);
      return calculate_dose_rate(layers, P, model, geometry, std::get<Mono>(energy).energy);
    }));
  });
}

template <Particle P>
PyObject* uncollided_flux(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const char* name =
        P == Particle::Neutron ? "calculate_neutron_uncollided_flux" : "calculate_photon_uncollided_flux";
    PyObject* argv[3] = {};
    static const Params params(name, {"layers", "energy_ev", "buildup"}, 2);
    if (!params(args, nargs, kwnames, argv)) return nullptr;
    LayerList layers;
    BuildupModel model;
    if (!convert_layers(argv[0], "layers", layers) || !model_argument(argv[2], model)) return nullptr;
    EnergySpec energy;
    if (!extract_energy(argv[1], kEnergyMessage, energy)) return nullptr;
    if (transport_model(model)) {
      const Source source{energy, P};
      return result_or_raise(maybe_without_gil(
          true, [&](const StopCheck& stop) { return calculate_flux(layers, source, model, stop); }));
    }
    return result_or_raise(kernel(layers, energy_count(energy), [&](const StopCheck& stop) {
      if (const auto* s = std::get_if<Spectrum>(&energy))
        return calculate_uncollided_flux_spectrum(layers, s->lines, P, model, stop);
      return calculate_uncollided_flux(layers, P, model, std::get<Mono>(energy).energy);
    }));
  });
}

template <Particle P>
PyObject* transmission_fraction(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const char* name = P == Particle::Neutron ? "calculate_neutron_transmission_fraction"
                                              : "calculate_photon_transmission_fraction";
    PyObject* argv[2] = {};
    static const Params params(name, {"layers", "energy_ev"}, 2);
    if (!params(args, nargs, kwnames, argv)) return nullptr;
    LayerList layers;
    if (!convert_layers(argv[0], "layers", layers)) return nullptr;
    EnergySpec energy;
    if (!extract_energy(argv[1], kEnergyMessage, energy)) return nullptr;
    return float_or_raise(kernel(layers, energy_count(energy), [&](const StopCheck& stop) {
      if (const auto* s = std::get_if<Spectrum>(&energy))
        return calculate_transmission_fraction_spectrum(layers, s->lines, P, stop);
      return calculate_transmission_fraction(layers, P, std::get<Mono>(energy).energy);
    }));
  });
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

#define STRENGTH_NOTE                                                                                   \
  "Results are per source particle: apply an absolute source strength with CalcResult.scale(strength) " \
  "afterwards."

PyMethodDef f_neutron_transmission = {
    "calculate_neutron_transmission_fraction", cfunc(transmission_fraction<Particle::Neutron>), kFlags,
    "calculate_neutron_transmission_fraction(layers, energy_ev)\n--\n\n"
    "Calculate neutron transmission fraction through layers.\n\n"
    "Returns a float in [0, 1] representing exp(-\u03a3(\u03a3_r,i \u00d7 t_i)),\n"
    "the pure material attenuation without geometric spreading.\n\n"
    "Args:\n    layers: list of Layer, innermost first\n"
    "    energy_ev: energy in eV, or a list of (energy_eV, weight) tuples"};
PyMethodDef f_photon_transmission = {
    "calculate_photon_transmission_fraction", cfunc(transmission_fraction<Particle::Photon>), kFlags,
    "calculate_photon_transmission_fraction(layers, energy_ev)\n--\n\n"
    "Calculate photon transmission fraction through layers.\n\n"
    "Returns a float in [0, 1] representing exp(-\u03a3(\u03a3_r,i \u00d7 t_i)),\n"
    "the pure material attenuation without geometric spreading.\n\n"
    "Args:\n    layers: list of Layer, innermost first\n"
    "    energy_ev: energy in eV, or a list of (energy_eV, weight) tuples"};
PyMethodDef f_neutron_flux = {
    "calculate_neutron_uncollided_flux", cfunc(uncollided_flux<Particle::Neutron>), kFlags,
    "calculate_neutron_uncollided_flux(layers, energy_ev, buildup=None)\n--\n\n"
    "Calculate neutron uncollided flux per source particle at the outer surface.\n\n"
    "Returns 1 / (4\u03c0R\u00b2) \u00d7 exp(-\u03a3(\u03a3_r,i \u00d7 t_i)) \u00d7 B, normalised to a unit "
    "source.\n\n"
    "Args:\n    layers: list of Layer, innermost first\n"
    "    energy_ev: energy in eV, or a list of (energy_eV, weight) tuples\n"
    "    buildup: Optional BuildupModel (default: no buildup, B=1)."};
PyMethodDef f_photon_flux = {"calculate_photon_uncollided_flux", cfunc(uncollided_flux<Particle::Photon>),
                             kFlags,
                             "calculate_photon_uncollided_flux(layers, energy_ev, buildup=None)\n--\n\n"
                             "Calculate photon uncollided flux per source particle at the outer surface.\n\n"
                             "Returns 1 / (4\u03c0R\u00b2) \u00d7 exp(-\u03a3(\u03a3_r,i \u00d7 t_i)) \u00d7 "
                             "B, normalised to a unit source.\n\n"
                             "Args:\n    layers: list of Layer, innermost first\n"
                             "    energy_ev: energy in eV, or a list of (energy_eV, weight) tuples\n"
                             "    buildup: Optional BuildupModel (default: no buildup, B=1)."};
PyMethodDef f_neutron_dose = {
    "calculate_neutron_dose_rate", cfunc(dose_rate<Particle::Neutron>), kFlags,
    "calculate_neutron_dose_rate(layers, energy_ev, geometry, buildup=None)\n--\n\n"
    "Calculate neutron dose per source particle at the outer surface.\n\n"
    "Returns Sv per source neutron; the strength given to CalcResult.scale decides the unit "
    "(Sv/hr for particles/sec, Sv/shot for particles/shot).\n\n"
    "Args:\n    layers: list of Layer, innermost first\n"
    "    energy_ev: energy in eV, or a list of (energy_eV, weight) tuples\n"
    "    geometry: \"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\", or \"ISO\"\n"
    "    buildup: Optional BuildupModel (default: no buildup)."};
PyMethodDef f_photon_dose = {
    "calculate_photon_dose_rate", cfunc(dose_rate<Particle::Photon>), kFlags,
    "calculate_photon_dose_rate(layers, energy_ev, geometry, buildup=None)\n--\n\n"
    "Calculate photon dose per source particle at the outer surface.\n\n"
    "Returns Sv per source photon; the strength given to CalcResult.scale decides the unit.\n\n"
    "Args:\n    layers: list of Layer, innermost first\n"
    "    energy_ev: energy in eV, or a list of (energy_eV, weight) tuples\n"
    "    geometry: \"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\", or \"ISO\"\n"
    "    buildup: Optional BuildupModel (default: no buildup)."};
PyMethodDef f_secondary = {
    "calculate_secondary_photon_dose", cfunc(calculate_secondary_py), kFlags,
    "calculate_secondary_photon_dose(layers, source, geometry, neutron_buildup=None)\n--\n\n"
    "Calculate coupled neutron \u2192 secondary photon dose per source particle.\n\n"
    "The neutron dose is the point-kernel dose at the outer surface; the photons the neutrons "
    "produce throughout each material layer (discrete lines and continua, at the local neutron "
    "flux) reach it uncollided: the photon point kernel is integrated over every layer's volume, "
    "attenuated along the straight path through the layers. Scattered photons are left out.\n\n"
    "Args:\n    layers: list of Layer, innermost first\n"
    "    source: Monoenergetic neutron Source object\n"
    "    geometry: \"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\", or \"ISO\"\n"
    "    neutron_buildup: None, or a BuildupModel, BuildupResult, or InterpolationResult applied to "
    "the neutron component\n\n"
    "Returns:\n    SecondaryGammaResult per source particle; apply an absolute strength with "
    "SecondaryGammaResult.scale(strength)."};
PyMethodDef f_transmission = {"calculate_transmission", cfunc(calculate_transmission_py), kFlags,
                              "calculate_transmission(layers, source)\n--\n\n"
                              "Calculate transmission fraction for a Source.\n\n"
                              "Returns:\n    Transmission fraction (float in [0, 1])."};
PyMethodDef f_flux = {"calculate_flux", cfunc(calculate_flux_py), kFlags,
                      "calculate_flux(layers, source, buildup=None)\n--\n\n"
                      "Calculate uncollided flux per source particle for a Source.\n\n" STRENGTH_NOTE
                      "\n\nArgs:\n    layers: list of Layer, innermost first\n    source: a Source\n"
                      "    buildup: None, or a BuildupModel, BuildupResult, or InterpolationResult"};
PyMethodDef f_dose = {"calculate_dose", cfunc(calculate_dose_py), kFlags,
                      "calculate_dose(layers, source, geometry, buildup=None)\n--\n\n"
                      "Calculate dose per source particle for a Source.\n\n" STRENGTH_NOTE
                      "\n\nArgs:\n    layers: list of Layer, innermost first\n    source: a Source\n"
                      "    geometry: \"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\", or \"ISO\"\n"
                      "    buildup: None, or a BuildupModel, BuildupResult, or InterpolationResult"};

PyMethodDef f_solve_thickness = {
    "solve_thickness", cfunc(solve_thickness_py), kFlags,
    "solve_thickness(layers, layer_index, source, target, geometry='AP', buildup=None, strength=1.0, "
    "keep_dose_point=False, shape=None, dose_point=None, tolerance=None)\n--\n\n"
    "The thickness (cm) of one layer at which the dose (or flux) falls to a target.\n\n"
    "Returns the smallest thickness of layers[layer_index] at which the result, scaled by `strength`, "
    "is at most `target`, to a relative 1e-10 (the value returned meets the target); 0.0 when the "
    "target is met without the layer. The result is bracketed by doubling the layer's given "
    "thickness and solved on its logarithm. A result that rises with the thickness anywhere below "
    "the answer (the dose point kept while a build-up grows faster than the attenuation, for "
    "instance) has no unique answer and raises ValueError saying where it rises.\n\n"
    "Args:\n    layers: list of Layer, innermost first; the layer to size gives the starting thickness\n"
    "    layer_index: which layer to size (negative counts from the end); it must have a material\n"
    "    source: a Source\n"
    "    target: the dose (Sv) or flux (cm\u207b\u00b2) to reach, per source particle \u00d7 strength: "
    "with strength in particles/s, a dose rate in Sv/s (10 \u00b5Sv/h is 10 / 3.6e9)\n"
    "    geometry: \"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\", \"ISO\", or None for the flux\n"
    "    buildup: None, or a BuildupModel, BuildupResult, or InterpolationResult\n"
    "    strength: source strength the result is scaled by (default 1: per source particle)\n"
    "    keep_dose_point: False (default): the stack grows with the layer and the dose point moves "
    "outward with it. True: the dose point stays where it is and the outermost layer, which must be "
    "void, gives up what the sized layer takes.\n\n"
    "    shape, dose_point: a SourceShape and the (x, y, z) of the dose point: the layers are then slabs (as "
    "for calculate_slab_dose), `strength` is per cm, cm\u00b2 or cm\u00b3 of the shape, and without "
    "keep_dose_point the dose point and a source beyond the sized slab move with its back face; with "
    "keep_dose_point the outermost slab, void, gives up what the sized slab takes, as far as the dose "
    "point or a source in it\n"
    "    tolerance: the slab quadrature's relative tolerance (default 0.001); the thickness is as close as "
    "it allows\n\n"
    "Half- and tenth-value thicknesses: target = 0.5 (or 0.1) \u00d7 the result without the layer."};

PyMethodDef f_radionuclide = {
    "calculate_radionuclide_dose_rate", cfunc(calculate_radionuclide_py), kFlags,
    "calculate_radionuclide_dose_rate(layers, nuclide, activity_bq, geometry, buildup=None, daughters=True, "
    "xrays=True, min_energy_ev=10000.0, min_intensity=0.0, particle='photon')\n--\n\n"
    "Dose rate of a radionuclide of a given activity behind the layers.\n\n"
    "The nuclide's decay photons (Source.radionuclide with the same options) are the spectrum; the "
    "result is scaled to the emission rate activity_bq \u00d7 photons per decay, so `dose` is in Sv/s, "
    "`flux` in photons/cm\u00b2/s and `source_strength` in photons/s. result.dose_rate(\"uSv/h\") gives "
    "\u00b5Sv/h.\n\n"
    "Args:\n    layers: list of Layer, innermost first (add an outer void Layer to place the dose "
    "point further out)\n"
    "    nuclide: \"Cs-137\", \"Co60\", \"Tc99m\", ... (as for Source.radionuclide)\n"
    "    activity_bq: activity of the named nuclide in Bq (> 0)\n"
    "    geometry: \"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\", or \"ISO\"\n"
    "    buildup: None, or a BuildupModel, BuildupResult, or InterpolationResult\n"
    "    daughters, xrays, min_energy_ev, min_intensity, particle: as for Source.radionuclide "
    "(particle='neutron': the spontaneous-fission neutrons, for Cf252)"};

// Registration order is part of the module's interface; later functions are appended.
PyMethodDef* const kFunctions[] = {
    &f_neutron_transmission, &f_photon_transmission, &f_neutron_flux,   &f_photon_flux,    &f_neutron_dose,
    &f_photon_dose,          &f_secondary,           &f_transmission,   &f_flux,           &f_dose,
    kMeshFunctions[0],       kMeshFunctions[1],      kMeshFunctions[2], kMeshFunctions[3], kMeshFunctions[4],
    &f_radionuclide,         &f_solve_thickness,     &f_sweep,          &f_slab,
};

}  // namespace

std::span<PyMethodDef* const> module_functions() { return kFunctions; }

}  // namespace umbra::py
