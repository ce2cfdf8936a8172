//! Weight-window planning from Python: Quantity, GridDiagnostics, WeightWindowPlan and the
//! planning functions.

#include <charconv>

#include "../format.hpp"
#include "../mesh.hpp"
#include "bindings.hpp"

namespace umbra::py {

namespace {

// One slot per Python type, null until lazy_type is first called with it. Code that needs a type
// must pass the same slot and spec pair, as the functions at the end and the planners do.
PyTypeObject* quantity_slot = nullptr;
PyTypeObject* diagnostics_slot = nullptr;
PyTypeObject* plan_slot = nullptr;

PyObject* new_quantity(Quantity&& q) {
  PyTypeObject* type = quantity_type();
  return type ? box_new(type, std::move(q)) : nullptr;
}

PyObject* quantity_flux(PyObject*, PyObject*) {
  return guarded([] { return new_quantity(Quantity{Quantity::Kind::Flux, {}}); });
}

// Serves the two kinds that carry a geometry. Being a template gives each kind its own static
// `params` with the right function name. The name test knows only these two, so an instantiation
// for a further kind would report itself as secondary_photon_dose. The geometry string is copied
// as given, with no check of its value here.
template <Quantity::Kind K>
PyObject* quantity_with_geometry(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1] = {};
    const char* name = K == Quantity::Kind::Dose ? "dose" : "secondary_photon_dose";
    std::string_view geometry;
    static const Params params(name, {"geometry"}, 1);
    if (!params(args, kwargs, argv) || !to_utf8(argv[0], "geometry", geometry)) return nullptr;
    return new_quantity(Quantity{K, std::string(geometry)});
  });
}

PyObject* quantity_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const Quantity& q = unbox<Quantity>(self);
    switch (q.kind) {
      case Quantity::Kind::Flux:
        return new_str("Quantity.flux()");
      case Quantity::Kind::Dose:
        return new_str("Quantity.dose(" + quoted(q.geometry) + ")");
      case Quantity::Kind::SecondaryPhotonDose:
        return new_str("Quantity.secondary_photon_dose(" + quoted(q.geometry) + ")");
    }
    // Reached only if `kind` holds a value outside the three cases; each case returns by itself.
    return new_str("Quantity()");
  });
}

// Indexed by the numeric value of Quantity::Kind, so the order must follow the enum.
// quantity_reduce writes the name and quantity_from_state turns its index back into the kind:
// "dose" is found at index 1 and becomes the kind with value 1. The names are part of the pickled
// state, so renaming one makes existing pickles fail to load.
constexpr const char* kQuantityKinds[] = {"flux", "dose", "secondary_photon_dose"};

// The state is (kind name, geometry). Storing the name instead of the number keeps the state
// independent of the enum's numbering.
PyObject* quantity_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const Quantity& q = unbox<Quantity>(self);
    return reduce_state(self, Py_BuildValue("(ss#)", kQuantityKinds[static_cast<int>(q.kind)],
                                            q.geometry.data(), static_cast<Py_ssize_t>(q.geometry.size())));
  });
}

PyObject* quantity_from_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = quantity_type();
    PyObject* fields[2] = {};
    if (!type || !state_fields(type, args, 2, fields)) return nullptr;
    std::string_view kind, geometry;
    if (!to_utf8(fields[0], "kind", kind) || !to_utf8(fields[1], "geometry", geometry)) return nullptr;
    // The bound must equal the length of kQuantityKinds. A name that matches no entry falls
    // through to the malformed-state error instead of picking a default kind.
    for (int k = 0; k < 3; ++k)
      if (kind == kQuantityKinds[k])
        return new_quantity(Quantity{static_cast<Quantity::Kind>(k), std::string(geometry)});
    return malformed_state(type, "unknown quantity kind");
  });
}

PyMethodDef quantity_methods[] = {
    {"flux", quantity_flux, METH_NOARGS | METH_STATIC, "flux()\n--\n\n"},
    {"dose", cfunc(quantity_with_geometry<Quantity::Kind::Dose>), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "dose(geometry)\n--\n\n"},
    {"secondary_photon_dose", cfunc(quantity_with_geometry<Quantity::Kind::SecondaryPhotonDose>),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "secondary_photon_dose(geometry)\n--\n\n"},
    UMBRA_PICKLE_METHODS(quantity_reduce, quantity_from_state),
    {nullptr, nullptr, 0, nullptr},
};

// There are no comparison or hash slots, so objects compare by identity: Quantity.flux() ==
// Quantity.flux() is False, as each call creates a new object. Instances come from the static
// methods or from unpickling, since tp_new is no_constructor.
PyType_Slot quantity_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("The tally quantity driving the WW map.\n\nConstruct via classmethods: "
                       "Quantity.flux(), Quantity.dose(\"AP\"),\nQuantity.secondary_photon_dose(\"AP\").")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Quantity>)},
    {Py_tp_repr, reinterpret_cast<void*>(quantity_repr)},
    {Py_tp_methods, quantity_methods},
    {0, nullptr},
};

PyType_Spec quantity_spec = {"umbra_core.Quantity", static_cast<int>(sizeof(Box<Quantity>)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, quantity_slots};

// ---- GridDiagnostics

template <class T, T GridDiagnostics::* Field>
PyObject* diag_field(PyObject* self, void*) {
  // `Field` is fixed at compile time, so one template yields a getter per member. The constexpr
  // branch selects the Python type: size_t members become int, the others float.
  const T& v = unbox<GridDiagnostics>(self).*Field;
  if constexpr (std::is_same_v<T, size_t>)
    return PyLong_FromSize_t(v);
  else
    return PyFloat_FromDouble(v);
}

PyGetSetDef diagnostics_getset[] = {
    {"n_bins", diag_field<size_t, &GridDiagnostics::n_bins>, nullptr, "Number of radial bins.", nullptr},
    {"min_bin_width_cm", diag_field<double, &GridDiagnostics::min_bin_width_cm>, nullptr,
     "Narrowest bin (cm).", nullptr},
    {"max_bin_width_cm", diag_field<double, &GridDiagnostics::max_bin_width_cm>, nullptr, "Widest bin (cm).",
     nullptr},
    {"bins_in_voids", diag_field<size_t, &GridDiagnostics::bins_in_voids>, nullptr,
     "Number of bins whose midpoint lies in a void layer.", nullptr},
    {"total_thickness_cm", diag_field<double, &GridDiagnostics::total_thickness_cm>, nullptr,
     "Sum of the layer thicknesses (cm).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The state order is n_bins, narrowest, widest, bins_in_voids, total thickness. The casts matter:
// Py_BuildValue reads its variable arguments by format letter, and `n` expects a Py_ssize_t.
PyObject* diagnostics_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto& d = unbox<GridDiagnostics>(self);
    return reduce_state(self, Py_BuildValue("(nddnd)", static_cast<Py_ssize_t>(d.n_bins), d.min_bin_width_cm,
                                            d.max_bin_width_cm, static_cast<Py_ssize_t>(d.bins_in_voids),
                                            d.total_thickness_cm));
  });
}

PyObject* diagnostics_from_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = grid_diagnostics_type();
    PyObject* fields[5] = {};
    if (!type || !state_fields(type, args, 5, fields)) return nullptr;
    GridDiagnostics d{};
    // Pairs each count with its place in the state: n_bins is entry 0 and bins_in_voids entry 3.
    // The three doubles occupy entries 1, 2 and 4 and are read after the loop.
    size_t* counts[2] = {&d.n_bins, &d.bins_in_voids};
    PyObject* count_fields[2] = {fields[0], fields[3]};
    for (int i = 0; i < 2; ++i) {
      if (!PyLong_Check(count_fields[i])) return malformed_state(type, "bin count");
      *counts[i] = PyLong_AsSize_t(count_fields[i]);
      // The largest size_t is both a possible value and the error result, so only a pending
      // exception tells them apart. A negative int ends here with an OverflowError.
      if (*counts[i] == static_cast<size_t>(-1) && PyErr_Occurred()) return nullptr;
    }
    if (!to_double(fields[1], "min_bin_width_cm", d.min_bin_width_cm) ||
        !to_double(fields[2], "max_bin_width_cm", d.max_bin_width_cm) ||
        !to_double(fields[4], "total_thickness_cm", d.total_thickness_cm))
      return nullptr;
    return box_new(type, std::move(d));
  });
}

PyObject* diagnostics_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const auto& d = unbox<GridDiagnostics>(self);
    return new_str("GridDiagnostics(n_bins=" + std::to_string(d.n_bins) + ", min_bin_width_cm=" +
                   display(d.min_bin_width_cm) + ", max_bin_width_cm=" + display(d.max_bin_width_cm) +
                   ", bins_in_voids=" + std::to_string(d.bins_in_voids) +
                   ", total_thickness_cm=" + display(d.total_thickness_cm) + ")");
  });
}

PyMethodDef diagnostics_methods[] = {
    UMBRA_PICKLE_METHODS(diagnostics_reduce, diagnostics_from_state),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot diagnostics_slots[] = {
    {Py_tp_doc, const_cast<char*>("Diagnostics of a radial grid.")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<GridDiagnostics>)},
    {Py_tp_repr, reinterpret_cast<void*>(diagnostics_repr)},
    {Py_tp_getset, diagnostics_getset},
    {Py_tp_methods, diagnostics_methods},
    {0, nullptr},
};

PyType_Spec diagnostics_spec = {"umbra_core.GridDiagnostics", static_cast<int>(sizeof(Box<GridDiagnostics>)),
                                0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, diagnostics_slots};

// ---- WeightWindowPlan

PyObject* plan_r_grid(PyObject* self, void*) { return float_list(unbox<WeightWindowPlan>(self).r_grid); }
// Builds a new Python list on each read, as the other list getters of the plan do, so editing the
// result leaves the plan unchanged.
PyObject* plan_energy_bounds(PyObject* self, void*) {
  return float_list(unbox<WeightWindowPlan>(self).energy_bounds);
}
PyObject* plan_tau(PyObject* self, void*) {
  return PyFloat_FromDouble(unbox<WeightWindowPlan>(self).tau_total);
}

// Nested lists with the energy bin as the outer index, so lower_bounds[e][r] is the bound of
// energy bin e in radial bin r. new_list applies float_list to each row.
PyObject* plan_lower_bounds(PyObject* self, void*) {
  return new_list(unbox<WeightWindowPlan>(self).lower_bounds, float_list);
}

PyObject* plan_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const auto& p = unbox<WeightWindowPlan>(self);
    // The vectors hold edges, so the number of bins is one less: 51 radial edges are 50 bins. The
    // test for empty is needed because 0 - 1 in size_t would wrap to a huge number.
    size_t nr = p.r_grid.empty() ? 0 : p.r_grid.size() - 1,
           ne = p.energy_bounds.empty() ? 0 : p.energy_bounds.size() - 1;
    return new_str("WeightWindowPlan(n_r_bins=" + std::to_string(nr) + ", n_e_bins=" + std::to_string(ne) +
                   ", tau_total=" + fixed(p.tau_total, 3) + ")");
  });
}

PyGetSetDef plan_getset[] = {
    {"r_grid", plan_r_grid, nullptr, "Radial bin edges (cm), strictly increasing, starting at 0.", nullptr},
    {"energy_bounds", plan_energy_bounds, nullptr, "Energy bin edges (eV), strictly increasing.", nullptr},
    {"lower_bounds", plan_lower_bounds, nullptr,
     "Lower WW bounds, shape `(nE, nr)`. Python transposes to\n`(nr, 1, 1, nE)` for OpenMC.", nullptr},
    {"tau_total", plan_tau, nullptr, "Effective \u03c4 across the shield (for diagnostics).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The state is (r_grid, energy_bounds, lower_bounds, tau_total), with lower_bounds as a list of
// rows. All three lists are checked before Py_BuildValue, whose `O` entries take their own
// references, so the Refs release theirs on return.
PyObject* plan_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto& p = unbox<WeightWindowPlan>(self);
    Ref r = Ref::steal(float_list(p.r_grid)), e = Ref::steal(float_list(p.energy_bounds)),
        lower = Ref::steal(new_list(p.lower_bounds, float_list));
    if (!r || !e || !lower) return nullptr;
    return reduce_state(self, Py_BuildValue("(OOOd)", r.get(), e.get(), lower.get(), p.tau_total));
  });
}

// Reads the tuple of plan_reduce by position into a local plan, which is boxed only once every
// field has been converted. An error on the way therefore drops the partial plan and leaves no
// half-filled Python object.
PyObject* plan_from_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = weight_window_plan_type();
    PyObject* fields[4] = {};
    if (!type || !state_fields(type, args, 4, fields)) return nullptr;
    WeightWindowPlan p{};
    if (!float_vector(fields[0], "r_grid", p.r_grid) ||
        !float_vector(fields[1], "energy_bounds", p.energy_bounds))
      return nullptr;
    if (!PyList_Check(fields[2])) return malformed_state(type, "lower_bounds");
    // The rows are taken from a snapshot because converting their elements may run Python code
    // that changes the outer list during the walk.
    Ref rows = snapshot(fields[2]);
    if (!rows) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rows.get()); ++i) {
      std::vector<double> row;
      if (!float_vector(PyTuple_GET_ITEM(rows.get(), i), "lower_bounds", row)) return nullptr;
      p.lower_bounds.push_back(std::move(row));
    }
    if (!to_double(fields[3], "tau_total", p.tau_total)) return nullptr;
    return box_new(type, std::move(p));
  });
}

PyMethodDef plan_methods[] = {
    UMBRA_PICKLE_METHODS(plan_reduce, plan_from_state),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot plan_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Concrete, ready-to-attach WW plan returned by `build_weight_windows_maybe`.")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<WeightWindowPlan>)},
    {Py_tp_repr, reinterpret_cast<void*>(plan_repr)},
    {Py_tp_getset, plan_getset},
    {Py_tp_methods, plan_methods},
    {0, nullptr},
};

PyType_Spec plan_spec = {"umbra_core.WeightWindowPlan", static_cast<int>(sizeof(Box<WeightWindowPlan>)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, plan_slots};

// ---- functions

const Quantity* quantity_argument(PyObject* o) {
  // The result points into the caller's Quantity and is borrowed. The planning functions may read
  // it without the interpreter lock because the call's arguments keep the object alive until they
  // return.
  PyTypeObject* type = quantity_type();
  if (type && PyObject_TypeCheck(o, type)) return &unbox<Quantity>(o);
  PyErr_Format(PyExc_TypeError, "argument 'quantity' must be Quantity, not '%.200s'", type_name(o));
  return nullptr;
}

bool target_particle(PyObject* o, Particle& out) { return particle_argument(o, "target_particle", out); }

// A null `o` means the argument was omitted: `out` then keeps the default its caller set, and the
// result is true. With log_ratio_per_bin left out, for example, `a` stays 1.0. Only null has this
// effect; None goes on to the float conversion.
bool tuning(PyObject* o, const char* name, double& out) { return !o || to_double(o, name, out); }

PyObject* importance_at_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[4] = {};
    static const Params params("importance_at", {"layers", "source", "quantity", "r_cm"}, 4);
    if (!params(args, kwargs, argv)) return nullptr;
    std::vector<types::Layer> layers;
    double r = 0;
    if (!convert_layers(argv[0], "layers", layers)) return nullptr;
    const Source* source = source_argument(argv[1]);
    // The quantity is examined only if the source was accepted. Otherwise its TypeError could
    // replace the exception already set for the source.
    const Quantity* quantity = source ? quantity_argument(argv[2]) : nullptr;
    if (!quantity || !to_double(argv[3], "r_cm", r)) return nullptr;
    // A secondary photon dose releases the interpreter lock regardless of size, so the estimate
    // from kernel_work decides only for the other kinds.
    bool coupled = quantity->kind == Quantity::Kind::SecondaryPhotonDose;
    // A spectrum costs one evaluation per line, any other source energy counts as one. A spectrum
    // of 100 lines thus weighs 100 times as much in the estimate as a single energy.
    size_t energies = std::holds_alternative<Spectrum>(source->energy)
                          ? std::get<Spectrum>(source->energy).lines.size()
                          : 1;
    // While the lock is released, other threads may change the list passed as `layers`; the
    // calculation is unaffected because convert_layers copied the layers beforehand.
    auto v = maybe_without_gil(
        coupled || kernel_work(layers, energies) >= kReleaseWork,
        [&](const StopCheck& stop) { return importance_at(layers, *source, *quantity, r, stop); });
    // This test must come before `v` is looked at: with an exception pending the function has to
    // return null, and raising an error from `v` would replace the interrupt.
    if (PyErr_Occurred()) return nullptr;  // stopped by a signal handler (Ctrl-C)
    if (!v) return raise(v.error());
    return PyFloat_FromDouble(*v);
  });
}

PyObject* build_radial_grid_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[5] = {};
    static const Params params("build_radial_grid",
                               {"layers", "source", "quantity", "log_ratio_per_bin", "min_bin_width_cm"}, 3);
    if (!params(args, kwargs, argv)) return nullptr;
    std::vector<types::Layer> layers;
    // The defaults for omitted arguments. They are repeated in the signature text of
    // f_build_radial_grid and in build_weight_windows_maybe_py, so a change has to be made in all
    // of them.
    double a = 1.0, b = 0.5;
    if (!convert_layers(argv[0], "layers", layers)) return nullptr;
    const Source* source = source_argument(argv[1]);
    const Quantity* quantity = source ? quantity_argument(argv[2]) : nullptr;
    if (!quantity || !tuning(argv[3], "log_ratio_per_bin", a) || !tuning(argv[4], "min_bin_width_cm", b))
      return nullptr;
    // A thousand evaluations of the importance: always without the interpreter lock.
    auto grid = without_gil_interruptible(
        [&](const StopCheck& stop) { return build_radial_grid(layers, *source, *quantity, a, b, stop); });
    if (PyErr_Occurred()) return nullptr;  // stopped by a signal handler (Ctrl-C)
    if (!grid) return raise(grid.error());
    return float_list(*grid);
  });
}

PyObject* grid_diagnostics_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[2] = {};
    static const Params params("grid_diagnostics", {"r_grid", "layers"}, 2);
    if (!params(args, kwargs, argv)) return nullptr;
    // A str is a sequence too; refusing it here names the argument itself instead of failing on
    // its first character.
    if (PyUnicode_Check(argv[0]) || !PySequence_Check(argv[0])) {
      PyErr_Format(PyExc_TypeError, "argument 'r_grid' must be a sequence of float, not '%.200s'",
                   type_name(argv[0]));
      return nullptr;
    }
    // A snapshot, since to_double may run Python code that resizes the caller's list while `grid`
    // has a fixed size and is filled by index.
    Ref items = snapshot(argv[0]);
    if (!items) return nullptr;
    std::vector<double> grid(static_cast<size_t>(PyTuple_GET_SIZE(items.get())));
    for (size_t i = 0; i < grid.size(); ++i)
      if (!to_double(PyTuple_GET_ITEM(items.get(), i), "r_grid", grid[i])) return nullptr;
    std::vector<types::Layer> layers;
    if (!convert_layers(argv[1], "layers", layers)) return nullptr;
    // The type is obtained before the calculation, so a failure to create it costs no work.
    PyTypeObject* type = lazy_type(diagnostics_slot, &diagnostics_spec);
    if (!type) return nullptr;
    // Grid points times layers plus one: 1001 edges and 4 layers give 1001 * 5 = 5005. The result
    // is compared with 50 times kReleaseWork, so a unit here weighs a fiftieth of a unit of
    // kernel_work. The added one keeps the product above zero for an empty layer list.
    double work = static_cast<double>(grid.size()) * static_cast<double>(layers.size() + 1);
    auto diagnostics = maybe_without_gil(work >= 50 * kReleaseWork, [&](const StopCheck& stop) {
      return grid_diagnostics(grid, layers, stop);
    });
    if (PyErr_Occurred()) return nullptr;  // stopped by a signal handler (Ctrl-C)
    // grid_diagnostics returns a plain value with no error state, so after the interrupt test the
    // result can be boxed directly.
    return box_new(type, std::move(diagnostics));
  });
}

PyObject* auto_energy_bounds_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[2] = {};
    static const Params params("auto_energy_bounds", {"source", "target_particle"}, 2);
    if (!params(args, kwargs, argv)) return nullptr;
    const Source* source = source_argument(argv[0]);
    // Left uninitialised on purpose of order: it is read only after target_particle has succeeded,
    // and the short-circuit below returns first if the source is bad.
    Particle target;
    if (!source || !target_particle(argv[1], target)) return nullptr;
    return float_list(auto_energy_bounds(*source, target));
  });
}

PyObject* build_weight_windows_maybe_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[7] = {};
    static const Params params("build_weight_windows_maybe",
                               {"layers", "source", "quantity", "target_particle", "log_ratio_per_bin",
                                "min_bin_width_cm", "energy_groups"},
                               4);
    if (!params(args, kwargs, argv)) return nullptr;
    std::vector<types::Layer> layers;
    double a = 1.0, b = 0.5;
    if (!convert_layers(argv[0], "layers", layers)) return nullptr;
    const Source* source = source_argument(argv[1]);
    const Quantity* quantity = source ? quantity_argument(argv[2]) : nullptr;
    if (!quantity) return nullptr;
    // The type test stands before the tuning values and the name lookup after them. A
    // target_particle that is not a str is thus reported ahead of a bad tuning value, but an
    // unknown particle name only after it.
    if (!PyUnicode_Check(argv[3])) {
      PyErr_Format(PyExc_TypeError, "argument 'target_particle' must be str, not '%.200s'",
                   type_name(argv[3]));
      return nullptr;
    }
    if (!tuning(argv[4], "log_ratio_per_bin", a) || !tuning(argv[5], "min_bin_width_cm", b)) return nullptr;
    Particle target;
    if (!target_particle(argv[3], target)) return nullptr;
    size_t groups = 0;
    // Both an omitted argument and None keep 0 groups. The two tuning arguments differ in this:
    // for them only omission selects the default.
    if (argv[6] && argv[6] != Py_None) {
      // bool is a subclass of int in Python and would pass PyLong_Check, so True would otherwise
      // mean one group.
      if (!PyLong_Check(argv[6]) || PyBool_Check(argv[6])) {
        PyErr_Format(PyExc_TypeError, "argument 'energy_groups' must be int, not '%.200s'",
                     type_name(argv[6]));
        return nullptr;
      }
      long n = PyLong_AsLong(argv[6]);
      // -1 is a legal result as well as the error mark, hence the test for an exception. An int
      // too large for long, such as 10**30, has its OverflowError cleared and becomes -1, so the
      // range test below reports it with the same ValueError as other values out of range.
      if (n == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
        PyErr_Clear();
        n = -1;
      }
      if (n < 0 || n > 1000) {
        PyErr_SetString(PyExc_ValueError, "energy_groups must be between 0 and 1000");
        return nullptr;
      }
      // Applies only when groups are requested: with n = 0 a secondary photon dose or a target
      // other than the source's particle passes. With n = 10 either one gives the ValueError.
      if (n > 0 && (quantity->kind == Quantity::Kind::SecondaryPhotonDose || target != source->particle)) {
        PyErr_SetString(PyExc_ValueError,
                        "energy_groups needs a flux or dose quantity of the source's own particle");
        return nullptr;
      }
      groups = static_cast<size_t>(n);
    }
    // Up to thousands of evaluations of the importance: always without the interpreter lock.
    auto plan = without_gil_interruptible([&](const StopCheck& stop) {
      // The lambda captures by reference, which works because the arguments live in this frame or
      // in the caller's objects until the call returns. `layers` is a private copy, so other
      // threads cannot alter it meanwhile.
      return build_weight_windows_maybe(layers, *source, *quantity, target, a, b, groups, stop);
    });
    if (PyErr_Occurred()) return nullptr;  // stopped by a signal handler (Ctrl-C)
    if (!plan) return raise(plan.error());
    // The result has two levels. An outer error became an exception above, an empty inner value
    // means that no plan was made and gives None, and otherwise `**plan` reaches the plan itself,
    // which is moved into the box.
    if (!*plan) Py_RETURN_NONE;
    PyTypeObject* type = lazy_type(plan_slot, &plan_spec);
    return type ? box_new(type, std::move(**plan)) : nullptr;
  });
}

// Must agree with the signature of the functions below: without METH_KEYWORDS Python would call
// them with two arguments and `kwargs` would be undefined.
constexpr int kFlags = METH_VARARGS | METH_KEYWORDS;

// These definitions have static storage because a Python function object keeps a pointer to its
// PyMethodDef rather than a copy. The first docstring line, up to the `--`, is what Python shows
// as the signature.
PyMethodDef f_build_radial_grid = {
    "build_radial_grid", cfunc(build_radial_grid_py), kFlags,
    "build_radial_grid(layers, source, quantity, log_ratio_per_bin=1.0, min_bin_width_cm=0.5)\n--\n\n"
    "Build the radial mesh only."};
PyMethodDef f_importance_at = {
    "importance_at", cfunc(importance_at_py), kFlags,
    "importance_at(layers, source, quantity, r_cm)\n--\n\n"
    "Evaluate the importance function at a single radius (for debugging /\ndiagnostics)."};
PyMethodDef f_auto_energy_bounds = {"auto_energy_bounds", cfunc(auto_energy_bounds_py), kFlags,
                                    "auto_energy_bounds(source, target_particle)\n--\n\nAuto energy bounds "
                                    "\u2014 see `docs/ww-plan.md \u00a73`."};
// The defaults in the signature text are only text; the effective ones are the initial values of
// `a`, `b` and `groups` in build_weight_windows_maybe_py.
PyMethodDef f_build_weight_windows_maybe = {
    "build_weight_windows_maybe", cfunc(build_weight_windows_maybe_py), kFlags,
    "build_weight_windows_maybe(layers, source, quantity, target_particle, log_ratio_per_bin=1.0, "
    "min_bin_width_cm=0.5, energy_groups=0)\n--\n\n"
    "Top-level plan builder \u2014 returns None if the geometry is too thin to\nbenefit from WW (skip-gate, "
    "\u00a75).\n\nenergy_groups=n > 0 gives n logarithmic energy groups with lower bounds from the\n"
    "point-kernel adjoint (a flux or dose quantity of the source's particle)."};
PyMethodDef f_grid_diagnostics = {"grid_diagnostics", cfunc(grid_diagnostics_py), kFlags,
                                  "grid_diagnostics(r_grid, layers)\n--\n\n"
                                  "Diagnostics on a grid. `r_grid` is a list of bin edges; `layers` is "
                                  "the\noriginal layer list (used to count "
                                  "void bins)."};

}  // namespace

PyTypeObject* quantity_type() { return lazy_type(quantity_slot, &quantity_spec); }
PyTypeObject* weight_window_plan_type() { return lazy_type(plan_slot, &plan_spec); }
PyTypeObject* grid_diagnostics_type() { return lazy_type(diagnostics_slot, &diagnostics_spec); }

// Pointers to the definitions above. Unlike the method tables of the types, this array has no null
// entry at its end, so a loop over it must use its size.
PyMethodDef* const kMeshFunctions[] = {&f_build_radial_grid, &f_importance_at, &f_auto_energy_bounds,
                                       &f_build_weight_windows_maybe, &f_grid_diagnostics};

}  // namespace umbra::py
