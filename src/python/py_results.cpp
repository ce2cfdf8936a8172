//! The Python result classes CalcResult and SecondaryGammaResult.

#include <cmath>

#include "../format.hpp"
#include "../transport/photon_transport.hpp"
#include "bindings.hpp"

namespace umbra::py {

PyObject* dose_rate_method(PyObject* args, PyObject* kwargs, const std::optional<double>& dose) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1] = {};
    static const Params params("dose_rate", {"unit"}, 0);
    if (!params(args, kwargs, argv)) return nullptr;
    std::string_view unit = "Sv/s";
    if (argv[0] && !to_utf8(argv[0], "unit", unit)) return nullptr;
    auto factor = dose_rate_unit_factor(unit);
    if (!factor) return raise(factor.error());
    if (!dose) {
      PyErr_SetString(PyExc_ValueError, "this result has no dose: it comes from a flux calculation");
      return nullptr;
    }
    return PyFloat_FromDouble(*dose * *factor);
  });
}

namespace {

PyTypeObject* calc_result_slot = nullptr;

template <double CalcResult::* Field>
PyObject* result_field(PyObject* self, void*) {
  return PyFloat_FromDouble(unbox<CalcResult>(self).*Field);
}

PyObject* result_dose(PyObject* self, void*) {
  const auto& r = unbox<CalcResult>(self);
  if (!r.dose) Py_RETURN_NONE;
  return PyFloat_FromDouble(*r.dose);
}

// The transport solution as a dict (None without transport build-up), per source photon.
PyObject* result_transport(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const auto& t = unbox<CalcResult>(self).transport;
    if (!t) Py_RETURN_NONE;
    const int cells = static_cast<int>(t->mesh.size()) - 1;
    const int groups = static_cast<int>(t->bounds.size()) - 1;
    std::vector<double> radial(std::max(cells, 0), 0.0);
    for (int g = 0; g < groups; ++g)
      for (int i = 0; i < cells; ++i) radial[i] += t->cell_flux.empty() ? 0.0 : t->cell_flux[g * cells + i];
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    auto put = [&](const char* key, PyObject* value) {
      Ref v = Ref::steal(value);
      return v && PyDict_SetItemString(out.get(), key, v.get()) == 0;
    };
    if (!put("group_bounds_ev", float_list(t->bounds)) || !put("group_flux", float_list(t->group_flux)) ||
        !put("line_energies_ev", float_list(t->line_energy)) ||
        !put("line_uncollided_flux", float_list(t->line_flux)) || !put("mesh_cm", float_list(t->mesh)) ||
        !put("radial_scattered_flux", float_list(radial)) ||
        !put("dose_point_cm", PyFloat_FromDouble(t->dose_point)) ||
        !put("iterations", PyLong_FromLong(t->iterations)) ||
        !put("residual", PyFloat_FromDouble(t->residual)) ||
        !put("balance", PyFloat_FromDouble(t->balance)) || !put("converged", PyBool_FromLong(t->converged)))
      return nullptr;
    return out.release();
  });
}

PyObject* result_scale(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    double strength = 0;
    if (!scale_strength(args, kwargs, strength)) return nullptr;
    auto r = unbox<CalcResult>(self).scale(strength);
    if (!r) return raise(r.error());
    return wrap_calc_result(std::move(*r));
  });
}

PyObject* result_dose_rate(PyObject* self, PyObject* args, PyObject* kwargs) {
  return dose_rate_method(args, kwargs, unbox<CalcResult>(self).dose);
}

PyObject* result_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto& r = unbox<CalcResult>(self);
    Ref dose = r.dose ? Ref::steal(PyFloat_FromDouble(*r.dose)) : Ref::borrow(Py_None);
    if (!dose) return nullptr;
    return reduce_state(
        self, Py_BuildValue("(Odddddd)", dose.get(), r.flux, r.optical_thickness, r.transmission_fraction,
                            r.buildup_factor, r.total_distance_cm, r.source_strength));
  });
}

PyObject* result_from_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = calc_result_type();
    PyObject* fields[7] = {};
    if (!type || !state_fields(type, args, 7, fields)) return nullptr;
    CalcResult r{};
    if (fields[0] != Py_None) {
      double dose = 0;
      if (!to_double(fields[0], "dose", dose)) return nullptr;
      r.dose = dose;
    }
    double* numbers[6] = {&r.flux,           &r.optical_thickness, &r.transmission_fraction,
                          &r.buildup_factor, &r.total_distance_cm, &r.source_strength};
    for (int i = 0; i < 6; ++i)
      if (!to_double(fields[i + 1], "field", *numbers[i])) return nullptr;
    return wrap_calc_result(std::move(r));
  });
}

PyObject* result_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const auto& r = unbox<CalcResult>(self);
    std::string s = "CalcResult(flux=" + short_sci(r.flux);
    if (r.dose) s += ", dose=" + short_sci(*r.dose);
    s += ", transmission=" + short_sci(r.transmission_fraction) +
         ", source_strength=" + short_sci(r.source_strength) + ")";
    return new_str(s);
  });
}

#define UNITS_NOTE                                                                                      \
  "\n\nPer source particle when source_strength is 1.0; otherwise scaled by that strength, the unit "   \
  "following the strength's (particles/sec gives Sv/s, particles/hr gives Sv/hr, particles/shot gives " \
  "Sv/shot)."

PyGetSetDef result_getset[] = {
    {"transport", result_transport, nullptr,
     "The transport solution with a transport build-up (else None), per source photon: "
     "group_bounds_ev (descending), group_flux (scattered and secondary photons per group at the dose "
     "point, cm^-2), line_energies_ev and line_uncollided_flux (each line's uncollided flux with the full "
     "cross sections), mesh_cm (radial cell edges) and radial_scattered_flux (cell averages; NaN in a void "
     "between two materials), dose_point_cm, "
     "and the convergence: iterations (within-group, summed), residual (largest estimated relative error of "
     "a group), balance (largest relative imbalance of a group), converged. Not kept by pickling.",
     nullptr},
    {"flux", result_field<&CalcResult::flux>, nullptr,
     "Flux at the outer surface (geometry \u00d7 transmission \u00d7 B)." UNITS_NOTE, nullptr},
    {"dose", result_dose, nullptr,
     "Dose at the outer surface (None if dose conversion was not applied)." UNITS_NOTE, nullptr},
    {"optical_thickness", result_field<&CalcResult::optical_thickness>, nullptr,
     "Total optical thickness (sum of \u03a3_r,i \u00d7 t_i).", nullptr},
    {"transmission_fraction", result_field<&CalcResult::transmission_fraction>, nullptr,
     "Transmission fraction exp(-optical_thickness).", nullptr},
    {"buildup_factor", result_field<&CalcResult::buildup_factor>, nullptr, "Build-up factor applied.",
     nullptr},
    {"total_distance_cm", result_field<&CalcResult::total_distance_cm>, nullptr,
     "Total distance from source to outer surface (cm).", nullptr},
    {"source_strength", result_field<&CalcResult::source_strength>, nullptr,
     "Source strength baked into `flux` and `dose`. 1.0 means per source\nparticle (unscaled). Set via "
     "`scale()`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef result_methods[] = {
    {"scale", cfunc(result_scale), METH_VARARGS | METH_KEYWORDS,
     "scale($self, strength)\n--\n\n"
     "Scale the per-source-particle flux and dose by an absolute source strength.\n\n"
     "Returns a new CalcResult and leaves this one unchanged. Calling .scale() again replaces the "
     "previous strength rather than compounding it."},
    {"dose_rate", cfunc(result_dose_rate), METH_VARARGS | METH_KEYWORDS,
     "dose_rate($self, unit='Sv/s')\n--\n\n"
     "The dose as a rate in `unit`: \"Sv/s\", \"Sv/h\", \"mSv/h\", \"uSv/h\" (or \"\u00b5Sv/h\") or "
     "\"nSv/h\".\n\n"
     "`dose` is read as Sv/s, which it is for a result scaled to a strength in particles per second "
     "(calculate_radionuclide_dose_rate, or scale(particles_per_second)). ValueError for a result "
     "without a dose and for an unknown unit."},
    UMBRA_PICKLE_METHODS(result_reduce, result_from_state),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot result_slots[] = {
    {Py_tp_doc, const_cast<char*>("Result of a flux or dose calculation.")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CalcResult>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<CalcResult>)},
    {Py_tp_hash, reinterpret_cast<void*>(value_hash<CalcResult>)},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_tp_getset, result_getset},
    {Py_tp_methods, result_methods},
    {0, nullptr},
};

PyType_Spec result_spec = {"umbra_core.CalcResult", static_cast<int>(sizeof(Box<CalcResult>)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, result_slots};

}  // namespace

PyTypeObject* calc_result_type() { return lazy_type(calc_result_slot, &result_spec); }

PyObject* wrap_calc_result(CalcResult&& r) {
  PyTypeObject* type = calc_result_type();
  return type ? box_new(type, std::move(r)) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// SecondaryGammaResult

namespace {

PyTypeObject* secondary_slot = nullptr;

template <double SecondaryGammaResult::* Field>
PyObject* secondary_field(PyObject* self, void*) {
  return PyFloat_FromDouble(unbox<SecondaryGammaResult>(self).*Field);
}

PyObject* secondary_scale(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    double strength = 0;
    if (!scale_strength(args, kwargs, strength)) return nullptr;
    auto r = unbox<SecondaryGammaResult>(self).scale(strength);
    if (!r) return raise(r.error());
    return wrap_secondary_gamma_result(std::move(*r));
  });
}

PyObject* secondary_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto& r = unbox<SecondaryGammaResult>(self);
    return reduce_state(self, Py_BuildValue("(ddddd)", r.neutron_dose, r.secondary_photon_dose, r.total_dose,
                                            r.total_distance_cm, r.source_strength));
  });
}

PyObject* secondary_from_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = secondary_gamma_result_type();
    PyObject* fields[5] = {};
    if (!type || !state_fields(type, args, 5, fields)) return nullptr;
    SecondaryGammaResult r{};
    double* numbers[5] = {&r.neutron_dose, &r.secondary_photon_dose, &r.total_dose, &r.total_distance_cm,
                          &r.source_strength};
    for (int i = 0; i < 5; ++i)
      if (!to_double(fields[i], "field", *numbers[i])) return nullptr;
    return wrap_secondary_gamma_result(std::move(r));
  });
}

PyObject* secondary_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const auto& r = unbox<SecondaryGammaResult>(self);
    return new_str("SecondaryGammaResult(neutron=" + short_sci(r.neutron_dose) +
                   ", gamma=" + short_sci(r.secondary_photon_dose) + ", total=" + short_sci(r.total_dose) +
                   ", source_strength=" + short_sci(r.source_strength) + ")");
  });
}

PyGetSetDef secondary_getset[] = {
    {"neutron_dose", secondary_field<&SecondaryGammaResult::neutron_dose>, nullptr,
     "Direct (uncollided) neutron dose at the detector, per source particle when source_strength == 1.0.",
     nullptr},
    {"secondary_photon_dose", secondary_field<&SecondaryGammaResult::secondary_photon_dose>, nullptr,
     "Secondary gamma dose at the detector, per source particle when source_strength == 1.0.", nullptr},
    {"total_dose", secondary_field<&SecondaryGammaResult::total_dose>, nullptr,
     "Total dose (neutron + secondary gamma), per source particle when source_strength == 1.0.", nullptr},
    {"total_distance_cm", secondary_field<&SecondaryGammaResult::total_distance_cm>, nullptr,
     "Total distance from source to detector (cm).", nullptr},
    {"source_strength", secondary_field<&SecondaryGammaResult::source_strength>, nullptr,
     "Source strength baked into the dose fields. 1.0 means per source particle (unscaled).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef secondary_methods[] = {
    {"scale", cfunc(secondary_scale), METH_VARARGS | METH_KEYWORDS,
     "scale($self, strength)\n--\n\n"
     "Scale the per-source-particle doses by an absolute source strength.\n\n"
     "Returns a new SecondaryGammaResult and leaves this one unchanged. Calling .scale() again "
     "replaces the previous strength rather than compounding it."},
    UMBRA_PICKLE_METHODS(secondary_reduce, secondary_from_state),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot secondary_slots[] = {
    {Py_tp_doc, const_cast<char*>("Result of a coupled neutron \u2192 gamma dose calculation.")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<SecondaryGammaResult>)},
    {Py_tp_repr, reinterpret_cast<void*>(secondary_repr)},
    {Py_tp_getset, secondary_getset},
    {Py_tp_methods, secondary_methods},
    {0, nullptr},
};

PyType_Spec secondary_spec = {"umbra_core.SecondaryGammaResult",
                              static_cast<int>(sizeof(Box<SecondaryGammaResult>)), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, secondary_slots};

}  // namespace

PyTypeObject* secondary_gamma_result_type() { return lazy_type(secondary_slot, &secondary_spec); }

PyObject* wrap_secondary_gamma_result(SecondaryGammaResult&& r) {
  PyTypeObject* type = secondary_gamma_result_type();
  return type ? box_new(type, std::move(r)) : nullptr;
}

}  // namespace umbra::py
