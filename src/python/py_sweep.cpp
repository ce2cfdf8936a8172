//! calculate_sweep and SweepResult: many point-kernel results in one call, returned as a block of
//! floats that NumPy reads in place (the buffer protocol) and that also reads as a sequence.

#include <cstring>
#include <optional>

#include "../format.hpp"
#include "../sweep.hpp"
#include "bindings.hpp"

namespace umbra::py {

namespace {

constexpr std::string_view kQuantities[] = {"transmission", "flux", "dose"};

// The quantity of a name, or none.
std::optional<SweepQuantity> quantity_named(std::string_view name) {
  for (size_t i = 0; i < std::size(kQuantities); ++i)
    if (name == kQuantities[i]) return static_cast<SweepQuantity>(i);
  return std::nullopt;
}

// The values of a SweepResult: C-contiguous doubles of one or two dimensions.
struct SweepValues {
  std::vector<double> values;
  int ndim = 1;
  Py_ssize_t shape[2] = {0, 0};
  Py_ssize_t strides[2] = {sizeof(double), sizeof(double)};
  SweepQuantity quantity = SweepQuantity::Dose;
};

PyTypeObject* sweep_slot = nullptr;

SweepValues& values_of(PyObject* self) { return unbox<SweepValues>(self); }

// ---- Arrays in

// One number, or the values of a one-dimensional buffer or a sequence, as doubles.
bool number_array(PyObject* o, const char* argname, std::vector<double>& out) {
  out.clear();
  auto refuse = [&] {
    PyErr_Format(
        PyExc_TypeError,
        "argument '%s' must be a float, a sequence of floats or a one-dimensional array, not '%.200s'",
        argname, type_name(o));
    return false;
  };
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return refuse();
  if (PyFloat_Check(o) || PyLong_Check(o)) {
    double v = 0;
    if (!to_double(o, argname, v)) return false;
    out.push_back(v);
    return true;
  }
  if (PyObject_CheckBuffer(o)) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) < 0) return false;
    struct Release {
      Py_buffer* v;
      ~Release() { PyBuffer_Release(v); }
    } release{&view};
    if (view.ndim > 1) {
      PyErr_Format(PyExc_ValueError, "argument '%s' must be one-dimensional, not %d-dimensional", argname,
                   view.ndim);
      return false;
    }
    // The item kind from the format (native or little-endian order: '@', '=', '<' or none), its size
    // from the buffer.
    const char* f = view.format ? view.format : "B";
    if (*f == '@' || *f == '=' || *f == '<') ++f;
    char kind = 0;  // 'i' signed integer, 'u' unsigned integer, 'f' floating point
    if (*f && std::strchr("bhilqn", *f)) kind = 'i';
    if (*f && std::strchr("BHILQN", *f)) kind = 'u';
    if (*f == 'f' || *f == 'd') kind = 'f';
    const Py_ssize_t size = view.itemsize;
    if (!kind || f[1] != '\0' || (kind == 'f' && size != 4 && size != 8) ||
        (kind != 'f' && size != 1 && size != 2 && size != 4 && size != 8)) {
      PyErr_Format(PyExc_TypeError, "argument '%s' must hold real numbers, not items of format '%s'", argname,
                   view.format ? view.format : "B");
      return false;
    }
    const Py_ssize_t n = view.ndim == 0 ? 1 : view.shape[0];
    const Py_ssize_t stride = view.ndim == 0 ? size : view.strides[0];
    out.resize(static_cast<size_t>(n));
    const char* p = static_cast<const char*>(view.buf);
    for (Py_ssize_t i = 0; i < n; ++i, p += stride) {
      double v = 0;
      if (kind == 'f') {
        if (size == 8) {
          std::memcpy(&v, p, 8);
        } else {
          float x;
          std::memcpy(&x, p, 4);
          v = x;
        }
      } else {
        auto read = [&]<class S, class U>(S, U) {
          if (kind == 'i') {
            S x;
            std::memcpy(&x, p, sizeof x);
            v = static_cast<double>(x);
          } else {
            U x;
            std::memcpy(&x, p, sizeof x);
            v = static_cast<double>(x);
          }
        };
        switch (size) {
          case 1:
            read(int8_t{}, uint8_t{});
            break;
          case 2:
            read(int16_t{}, uint16_t{});
            break;
          case 4:
            read(int32_t{}, uint32_t{});
            break;
          default:
            read(int64_t{}, uint64_t{});
            break;
        }
      }
      out[static_cast<size_t>(i)] = v;
    }
    return true;
  }
  // Read from a snapshot: an item's __float__ may change the sequence while the items convert.
  if (PySequence_Check(o)) return float_vector(o, argname, out);
  if (!PyNumber_Check(o)) return refuse();
  double v = 0;
  if (!to_double(o, argname, v)) return false;
  out.push_back(v);
  return true;
}

// ---- The function

PyObject* new_sweep_result(SweepValues&& v) { return box_new(sweep_result_type(), std::move(v)); }

// Adds "at point k (...)" to the exception being raised.
void note_point(const SweepProblem& p, size_t k) {
  PyObject* exc = take_raised_exception();
  if (!exc) return;
  const SweepPoint at = sweep_point(p, k);
  std::string note = "at point " + std::to_string(k) + " (energy_ev=" + display(p.energies[at.energy]);
  if (p.vary_thickness) note += ", thickness=" + display(p.thicknesses[at.thickness]);
  note += ")";
  Ref text = Ref::steal(new_str(note));
  Ref done = text ? Ref::steal(PyObject_CallMethod(exc, "add_note", "O", text.get())) : Ref();
  if (!done) PyErr_Clear();  // the note is a courtesy: the original error stands
  restore_raised_exception(exc);
}

PyObject* calculate_sweep_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[12] = {nullptr, nullptr, nullptr,  nullptr, Py_None, Py_None,
                          Py_None, nullptr, Py_False, Py_None, Py_None, Py_None};
    static const Params params("calculate_sweep",
                               {"layers", "particle", "energy_ev", "quantity", "geometry", "buildup",
                                "thickness", "layer_index", "grid", "shape", "dose_point", "tolerance"},
                               4);
    if (!params(args, nargs, kwnames, argv)) return nullptr;
    SweepProblem p;
    std::string_view quantity;
    if (!convert_layers(argv[0], "layers", p.layers) || !particle_argument(argv[1], "particle", p.particle) ||
        !number_array(argv[2], "energy_ev", p.energies) || !to_utf8(argv[3], "quantity", quantity))
      return nullptr;
    const auto named = quantity_named(quantity);
    if (!named) {
      set_error(PyExc_ValueError, "invalid quantity " + quoted(quantity) + ": must be one of " +
                                      bracketed_list(std::span(kQuantities)));
      return nullptr;
    }
    p.quantity = *named;
    const bool dose = p.quantity == SweepQuantity::Dose;
    std::string_view geometry;
    if (dose) {
      if (argv[4] == Py_None) {
        PyErr_SetString(PyExc_ValueError, "quantity 'dose' needs a geometry");
        return nullptr;
      }
      if (!geometry_text(argv[4], geometry) || !validate_dose_geometry(geometry)) return nullptr;
      p.geometry = std::string(geometry);
    } else if (argv[4] != Py_None) {
      PyErr_SetString(PyExc_ValueError, "geometry is only for quantity 'dose'");
      return nullptr;
    }
    if (!slab_argument(argv[9], argv[10], argv[11], p.slab)) return nullptr;
    if (p.slab && p.quantity == SweepQuantity::Transmission) {
      PyErr_SetString(
          PyExc_ValueError,
          "quantity 'transmission' is for spherical layers: a slab shield sweeps 'flux' or 'dose'");
      return nullptr;
    }
    if (p.quantity == SweepQuantity::Transmission) {
      if (argv[5] != Py_None) {
        PyErr_SetString(PyExc_ValueError, "quantity 'transmission' takes no build-up");
        return nullptr;
      }
    } else if (!resolve_buildup_py(
                   argv[5],
                   {dose ? QuantityKind::Dose : QuantityKind::Flux, geometry, particle_name(p.particle)},
                   p.model) ||
               (dose && !check_response_buildup(p.model, geometry)) ||
               (p.slab && !warn_sphere_buildup(argv[5]))) {
      return nullptr;
    }
    p.vary_thickness = argv[6] != Py_None;
    if (p.vary_thickness && !number_array(argv[6], "thickness", p.thicknesses)) return nullptr;
    Py_ssize_t index = 0;
    if (argv[7]) {
      if (!p.vary_thickness) {
        PyErr_SetString(PyExc_ValueError, "layer_index is for a sweep over thickness");
        return nullptr;
      }
      if (!index_argument(argv[7], "layer_index", index)) return nullptr;
    }
    if (!PyBool_Check(argv[8])) {
      PyErr_Format(PyExc_TypeError, "argument 'grid' must be bool, not '%.200s'", type_name(argv[8]));
      return nullptr;
    }
    p.grid = argv[8] == Py_True;
    const auto n_layers = static_cast<Py_ssize_t>(p.layers.size());
    if (p.vary_thickness) {
      const Py_ssize_t given = index;
      if (index < 0) index += n_layers;  // from the end, as Python indexes
      if (index < 0 || index >= n_layers) {
        set_error(PyExc_ValueError, "layer_index " + std::to_string(given) + " is outside the shield's " +
                                        std::to_string(n_layers) + " layers");
        return nullptr;
      }
      p.index = static_cast<size_t>(index);
    } else if (p.grid) {
      PyErr_SetString(PyExc_ValueError, "grid=True needs thickness");
      return nullptr;
    }
    const size_t ne = p.energies.size(), nt = p.thicknesses.size();
    const size_t n = sweep_points(p);
    if (p.vary_thickness && !p.grid && ne != nt && ne != 1 && nt != 1) {
      set_error(PyExc_ValueError,
                "energy_ev has " + std::to_string(ne) + " values and thickness " + std::to_string(nt) +
                    ": they pair point by point (equal lengths, or one value) unless grid=True");
      return nullptr;
    }
    SweepValues v;
    v.quantity = p.quantity;
    if (p.grid) {
      v.ndim = 2;
      v.shape[0] = static_cast<Py_ssize_t>(ne);
      v.shape[1] = static_cast<Py_ssize_t>(nt);
      v.strides[0] = static_cast<Py_ssize_t>(nt * sizeof(double));
    } else {
      v.shape[0] = static_cast<Py_ssize_t>(n);
    }
    v.values.resize(n);
    size_t failed = 0;
    // The distinct energies whose cross sections are looked up: the work that decides the lock.
    const size_t lookups = p.grid ? ne : n;
    const bool transport = std::holds_alternative<buildup::Transport>(p.model.model);
    auto r = maybe_without_gil(p.slab || transport || kernel_work(p.layers, lookups) >= kReleaseWork,
                               [&](const StopCheck& stop) { return sweep(p, v.values, failed, stop); });
    if (PyErr_Occurred()) return nullptr;  // stopped by a signal handler (Ctrl-C)
    if (!r) {
      raise(r.error());
      note_point(p, failed);
      return nullptr;
    }
    if (r->extrapolated_points) {
      std::string msg = "Extrapolating: optical thickness up to " + display(r->extrapolated_mfp) +
                        " mfp is beyond the 40 mfp of the G-P build-up fits at " +
                        std::to_string(r->extrapolated_points) + " of " + std::to_string(n) +
                        " points. Build-up factor may be inaccurate.";
      if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) < 0) return nullptr;
    }
    if (r->unconverged_points) {
      std::string msg = "the slab quadrature stopped short of its tolerance at " +
                        std::to_string(r->unconverged_points) + " of " + std::to_string(n) +
                        " points (estimated relative error up to " + short_sci(r->worst_relative_error) + ")";
      if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) < 0) return nullptr;
    }
    if (r->unconverged_transport) {
      std::string msg = "Transport did not converge at " + std::to_string(r->unconverged_transport) + " of " +
                        std::to_string(n) + " points (estimated relative error up to " +
                        short_sci(r->worst_transport_error) + "). Build-up factor may be inaccurate.";
      if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) < 0) return nullptr;
    }
    return new_sweep_result(std::move(v));
  });
}

// ---- SweepResult

int sweep_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  if (flags & PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "SweepResult is read-only");
    view->obj = nullptr;
    return -1;
  }
  SweepValues& v = values_of(self);
  view->obj = Py_NewRef(self);
  view->buf = v.values.data();
  view->len = static_cast<Py_ssize_t>(v.values.size() * sizeof(double));
  view->readonly = 1;
  view->itemsize = sizeof(double);
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("d") : nullptr;
  view->ndim = v.ndim;
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? v.shape : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? v.strides : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

Py_ssize_t sweep_length(PyObject* self) { return values_of(self).shape[0]; }

// Row i of a grid as a list of floats.
PyObject* row_list(const SweepValues& v, Py_ssize_t i) {
  const Py_ssize_t nt = v.shape[1];
  PyObject* row = PyList_New(nt);
  if (!row) return nullptr;
  for (Py_ssize_t j = 0; j < nt; ++j) {
    PyObject* x = PyFloat_FromDouble(v.values[static_cast<size_t>(i * nt + j)]);
    if (!x) {
      Py_DECREF(row);
      return nullptr;
    }
    PyList_SET_ITEM(row, j, x);
  }
  return row;
}

// Item i (already made non-negative by the sequence protocol): a float, or a grid's row as a list.
PyObject* sweep_item(PyObject* self, Py_ssize_t i) {
  const SweepValues& v = values_of(self);
  if (i < 0 || i >= v.shape[0]) {
    PyErr_SetString(PyExc_IndexError, "SweepResult index out of range");
    return nullptr;
  }
  if (v.ndim == 2) return row_list(v, i);
  return PyFloat_FromDouble(v.values[static_cast<size_t>(i)]);
}

PyObject* sweep_subscript(PyObject* self, PyObject* key) {
  if (!PyIndex_Check(key)) {
    PyErr_Format(PyExc_TypeError,
                 "SweepResult indices must be integers, not '%.200s' (numpy.asarray(result) gives an array "
                 "to slice)",
                 type_name(key));
    return nullptr;
  }
  Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
  if (i == -1 && PyErr_Occurred()) return nullptr;
  if (i < 0) i += values_of(self).shape[0];
  return sweep_item(self, i);
}

PyObject* sweep_tolist(PyObject* self, PyObject*) {
  const SweepValues& v = values_of(self);
  if (v.ndim == 1) return float_list(v.values);
  PyObject* rows = PyList_New(v.shape[0]);
  if (!rows) return nullptr;
  for (Py_ssize_t i = 0; i < v.shape[0]; ++i) {
    PyObject* row = row_list(v, i);
    if (!row) {
      Py_DECREF(rows);
      return nullptr;
    }
    PyList_SET_ITEM(rows, i, row);
  }
  return rows;
}

PyObject* shape_tuple(const SweepValues& v) {
  return v.ndim == 1 ? Py_BuildValue("(n)", v.shape[0]) : Py_BuildValue("(nn)", v.shape[0], v.shape[1]);
}

PyObject* sweep_shape(PyObject* self, void*) { return shape_tuple(values_of(self)); }

PyObject* sweep_quantity(PyObject* self, void*) {
  return new_str(kQuantities[static_cast<size_t>(values_of(self).quantity)]);
}

PyObject* sweep_repr(PyObject* self) {
  const SweepValues& v = values_of(self);
  std::string s = "SweepResult(quantity=" + quoted(kQuantities[static_cast<size_t>(v.quantity)]) +
                  ", shape=(" + std::to_string(v.shape[0]) +
                  (v.ndim == 1 ? std::string(",") : ", " + std::to_string(v.shape[1])) + "))";
  return new_str(s);
}

PyObject* sweep_reduce(PyObject* self, PyObject*) {
  const SweepValues& v = values_of(self);
  Ref quantity = Ref::steal(sweep_quantity(self, nullptr));
  Ref shape = Ref::steal(shape_tuple(v));
  Ref values = Ref::steal(float_list(v.values));
  if (!quantity || !shape || !values) return nullptr;
  return reduce_state(self, PyTuple_Pack(3, quantity.get(), shape.get(), values.get()));
}

PyObject* sweep_from_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = sweep_result_type();
    PyObject* fields[3];
    if (!type || !state_fields(type, args, 3, fields)) return nullptr;
    SweepValues v;
    std::string_view quantity;
    if (!PyUnicode_Check(fields[0]) || !to_utf8(fields[0], "quantity", quantity))
      return malformed_state(type, "quantity");
    const auto named = quantity_named(quantity);
    if (!named) return malformed_state(type, "quantity");
    v.quantity = *named;
    if (!PyTuple_Check(fields[1]) || PyTuple_GET_SIZE(fields[1]) < 1 || PyTuple_GET_SIZE(fields[1]) > 2)
      return malformed_state(type, "shape");
    v.ndim = static_cast<int>(PyTuple_GET_SIZE(fields[1]));
    size_t count = 1;
    for (int d = 0; d < v.ndim; ++d) {
      Py_ssize_t s = PyLong_Check(PyTuple_GET_ITEM(fields[1], d))
                         ? PyLong_AsSsize_t(PyTuple_GET_ITEM(fields[1], d))
                         : -1;
      if (s < 0) {
        PyErr_Clear();
        return malformed_state(type, "shape");
      }
      v.shape[d] = s;
      count *= static_cast<size_t>(s);
    }
    if (v.ndim == 2) v.strides[0] = static_cast<Py_ssize_t>(static_cast<size_t>(v.shape[1]) * sizeof(double));
    if (!PyList_Check(fields[2]) || static_cast<size_t>(PyList_GET_SIZE(fields[2])) != count)
      return malformed_state(type, "values");
    if (!float_vector(fields[2], "values", v.values)) return nullptr;
    return new_sweep_result(std::move(v));
  });
}

PyMethodDef sweep_methods[] = {
    {"tolist", sweep_tolist, METH_NOARGS,
     "tolist($self, /)\n--\n\nThe values as a list of floats (a list of rows for a grid)."},
    UMBRA_PICKLE_METHODS(sweep_reduce, sweep_from_state),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef sweep_getset[] = {
    {"shape", sweep_shape, nullptr, "The shape: (points,), or (energies, thicknesses) for a grid.", nullptr},
    {"quantity", sweep_quantity, nullptr, "The quantity: 'transmission', 'flux' or 'dose'.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot sweep_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("The results of calculate_sweep: float64 values, one per point (a row per energy "
                       "for a grid).\n\n"
                       "numpy.asarray(result) reads them in place through the buffer protocol "
                       "(read-only, no copy); without NumPy the result is a sequence of floats, and "
                       "tolist() gives a plain list.")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<SweepValues>)},
    {Py_tp_repr, reinterpret_cast<void*>(sweep_repr)},
    {Py_tp_getset, sweep_getset},
    {Py_tp_methods, sweep_methods},
    {Py_bf_getbuffer, reinterpret_cast<void*>(sweep_getbuffer)},
    {Py_sq_length, reinterpret_cast<void*>(sweep_length)},
    {Py_sq_item, reinterpret_cast<void*>(sweep_item)},
    {Py_mp_length, reinterpret_cast<void*>(sweep_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(sweep_subscript)},
    {0, nullptr},
};

PyType_Spec sweep_spec = {"umbra_core.SweepResult", static_cast<int>(sizeof(Box<SweepValues>)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, sweep_slots};

}  // namespace

PyTypeObject* sweep_result_type() { return lazy_type(sweep_slot, &sweep_spec); }

PyMethodDef f_sweep = {
    "calculate_sweep", cfunc(calculate_sweep_py), METH_FASTCALL | METH_KEYWORDS,
    "calculate_sweep(layers, particle, energy_ev, quantity, geometry=None, buildup=None, thickness=None, "
    "layer_index=0, grid=False, shape=None, dose_point=None, tolerance=None)\n--\n\n"
    "Transmission, flux or dose at many points in one call.\n\n"
    "Each point is one energy and, with `thickness`, one thickness of layers[layer_index]; its value "
    "is exactly what the single calculation gives (calculate_transmission, calculate_flux(...).flux "
    "or calculate_dose(...).dose of a monoenergetic Source), per source particle. Energies and "
    "thicknesses pair point by point (equal lengths, or one of them a single value); with grid=True "
    "every energy meets every thickness and the result has shape (energies, thicknesses).\n\n"
    "Args:\n    layers: list of Layer, innermost first\n"
    "    particle: 'neutron' or 'photon'\n"
    "    energy_ev: energy in eV, or a sequence or one-dimensional array of energies\n"
    "    quantity: 'transmission', 'flux' or 'dose'\n"
    "    geometry: the dose geometry (\"AP\", \"PA\", \"RLAT\", \"LLAT\", \"ROT\", \"ISO\") or response, "
    "for quantity 'dose' only\n"
    "    buildup: None, or a BuildupModel, BuildupResult, or InterpolationResult (not for "
    "'transmission'); BuildupModel.transport() solves each point's shield\n"
    "    thickness: None (the layers as given), or the thicknesses (cm) of layers[layer_index]\n"
    "    layer_index: the layer whose thickness varies (negative counts from the end)\n"
    "    grid: every energy with every thickness instead of pairs\n"
    "    shape, dose_point, tolerance: a SourceShape, the (x, y, z) of the dose point and the quadrature's "
    "relative tolerance (default 0.001): the layers are then slabs and each point is "
    "calculate_slab_dose(...).flux or .dose of a monoenergetic Source, per unit strength ('flux' or "
    "'dose' only); the dose point and a source beyond the swept slab move with its back face\n\n"
    "Returns:\n    SweepResult: numpy.asarray(result) reads it without copying; result.tolist() gives a "
    "list.\n\n"
    "Arrays are read through the buffer protocol (any integer or float item type) or as sequences; "
    "large sweeps run without the interpreter lock and stop on Ctrl-C. An error names the point "
    "where it arose in a note."};

}  // namespace umbra::py
