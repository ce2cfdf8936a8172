//! BuildupResult and InterpolationResult (Python dict holders) and the resolution of the buildup=
//! argument of the calculation functions. Their persistence is in py_buildup_io.cpp.

#include "py_buildup.hpp"

#include <array>
#include <string>

#include "../buildup_record.hpp"
#include "../format.hpp"

namespace umbra::py {

namespace {

struct InterpolationResultObject {
  PyObject_HEAD PyObject* extrapolated_axes;  // always a dict
  double value;
  double sigma;
  bool is_extrapolated;
};

PyTypeObject* buildup_result_slot = nullptr;
PyTypeObject* interpolation_result_slot = nullptr;

InterpolationResultObject* as_interp(PyObject* o) { return reinterpret_cast<InterpolationResultObject*>(o); }

PyObject* result_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static const Params params("BuildupResult", {}, 0);
  if (!params(args, kwargs)) return nullptr;
  PyObject* dicts[4] = {PyDict_New(), PyDict_New(), PyDict_New(), PyDict_New()};
  for (auto* d : dicts)
    if (!d) {
      for (auto* x : dicts) Py_XDECREF(x);
      return nullptr;
    }
  return new_buildup_result(dicts, 0.0, 1.0);
}

int result_traverse(PyObject* self, visitproc visit, void* arg) {
  for (PyObject* d : as_result(self)->dicts) Py_VISIT(d);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int result_clear(PyObject* self) {
  for (PyObject*& d : as_result(self)->dicts) Py_CLEAR(d);
  return 0;
}

void result_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  result_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* get_dict(PyObject* self, void* which) {
  return Ref::borrow(record_dict(self, static_cast<int>(reinterpret_cast<intptr_t>(which)))).release();
}

int set_dict(PyObject* self, PyObject* value, void* which) {
  auto i = reinterpret_cast<intptr_t>(which);
  if (!value) return refuse_delete();
  if (!PyDict_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' must be dict, not '%.200s'", kDictNames[i], type_name(value));
    return -1;
  }
  if (!validate_float_dict(kDictNames[i], value)) return -1;
  Py_INCREF(value);
  Py_XSETREF(as_result(self)->dicts[i], value);  // null on a record the collector cleared
  return 0;
}

PyObject* get_optical_thickness(PyObject* self, void*) {
  return PyFloat_FromDouble(as_result(self)->optical_thickness);
}

int set_optical_thickness(PyObject* self, PyObject* value, void*) {
  if (!value) return refuse_delete();
  double v = 0;
  if (!to_double(value, "optical_thickness", v)) return -1;
  as_result(self)->optical_thickness = v;
  return 0;
}

PyObject* get_source_strength(PyObject* self, void*) {
  return PyFloat_FromDouble(as_result(self)->source_strength);
}

PyObject* result_scale(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    double strength = 0;
    if (!scale_strength(args, kwargs, strength)) return nullptr;
    auto* r = as_result(self);
    auto factor = strength_factor(r->source_strength, strength);
    if (!factor) return raise(factor.error());
    std::array<Ref, kRecordTables> held;
    if (!held_dicts(self, held)) return nullptr;
    // The tables that stay are copied as they are, before any value converts (a value's __float__
    // could change them); the others are rebuilt value by value from a snapshot of their items.
    Ref out[kRecordTables];
    for (size_t k = 0; k < kRecordTables; ++k) {
      if (scales_with_strength(RecordTable(k))) continue;
      out[k] = Ref::steal(PyDict_Copy(held[k].get()));
      if (!out[k]) return nullptr;
    }
    for (size_t k = 0; k < kRecordTables; ++k) {
      if (!scales_with_strength(RecordTable(k))) continue;
      Ref items = Ref::steal(PyDict_Items(held[k].get()));
      out[k] = Ref::steal(PyDict_New());
      if (!items || !out[k]) return nullptr;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        double v = 0;
        if (!to_double(PyTuple_GET_ITEM(pair, 1), nullptr, v)) return nullptr;
        Ref scaled = Ref::steal(PyFloat_FromDouble(scaled_value(RecordTable(k), v, *factor)));
        if (!scaled || PyDict_SetItem(out[k].get(), PyTuple_GET_ITEM(pair, 0), scaled.get()) < 0)
          return nullptr;
      }
    }
    PyObject* dicts[4] = {out[0].release(), out[1].release(), out[2].release(), out[3].release()};
    return new_buildup_result(dicts, r->optical_thickness, strength);
  });
}

PyObject* result_synthesize(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::array<Ref, kRecordTables> held;
    if (!held_dicts(self, held)) return nullptr;
    DictRecord record(std::move(held));
    if (!synthesize_dose_totals(record)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* result_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto* r = as_result(self);
    std::array<Ref, kRecordTables> d;
    if (!held_dicts(self, d)) return nullptr;
    return reduce_state(self, Py_BuildValue("(OOOOdd)", d[0].get(), d[1].get(), d[2].get(), d[3].get(),
                                            r->optical_thickness, r->source_strength));
  });
}

PyObject* result_from_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = buildup_result_type();
    PyObject* fields[6] = {};
    if (!type || !state_fields(type, args, 6, fields)) return nullptr;
    for (int i = 0; i < 4; ++i) {
      if (!PyDict_Check(fields[i])) return malformed_state(type, kDictNames[i]);
      if (!validate_float_dict(kDictNames[i], fields[i])) return nullptr;
    }
    double numbers[2] = {};
    if (!to_double(fields[4], "optical_thickness", numbers[0]) ||
        !to_double(fields[5], "source_strength", numbers[1]))
      return nullptr;
    // The record holds the restored dicts themselves (pickle and deepcopy made them fresh).
    PyObject* dicts[4];
    for (int i = 0; i < 4; ++i) dicts[i] = Ref::borrow(fields[i]).release();
    return new_buildup_result(dicts, numbers[0], numbers[1]);
  });
}

std::string repr_or_empty(PyObject* o) {
  Ref r = Ref::steal(PyObject_Repr(o));
  const char* s = r ? PyUnicode_AsUTF8(r.get()) : nullptr;
  if (!s) {
    PyErr_Clear();
    return "";
  }
  return s;
}

PyObject* result_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto* r = as_result(self);
    for (PyObject* d : r->dicts)
      if (!d) return new_str("BuildupResult(<cleared by the garbage collector>)");
    std::string s = "BuildupResult(";
    for (int i = 0; i < 4; ++i) {
      s += kDictNames[i];
      s += '=';
      Ref held = Ref::borrow(r->dicts[i]);  // a key's __repr__ may replace the record's dict
      s += repr_or_empty(held.get());
      s += ", ";
    }
    s += "optical_thickness=" + display(r->optical_thickness) +
         ", source_strength=" + display(r->source_strength) + ")";
    return new_str(s);
  });
}

PyGetSetDef result_getset[] = {
    {"mc", get_dict, set_dict, "Monte Carlo value per quantity key.", reinterpret_cast<void*>(0)},
    {"mc_std_dev", get_dict, set_dict, "One standard deviation of mc per quantity key.",
     reinterpret_cast<void*>(1)},
    {"pk", get_dict, set_dict, "Point-kernel value per quantity key.", reinterpret_cast<void*>(2)},
    {"buildup", get_dict, set_dict, "Build-up factor mc / pk per quantity key.", reinterpret_cast<void*>(3)},
    {"optical_thickness", get_optical_thickness, set_optical_thickness, "Optical thickness of the shield.",
     nullptr},
    {"source_strength", get_source_strength, nullptr,
     "Source strength baked into `mc`, `mc_std_dev`, and `pk`. 1.0 means per\nsource particle (unscaled). "
     "Set via `scale()`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef result_methods[] = {
    {"scale", cfunc(result_scale), METH_VARARGS | METH_KEYWORDS,
     "scale($self, strength)\n--\n\n"
     "Scale per-source-particle MC and PK values by an absolute source strength.\n\n"
     "Returns a new BuildupResult and leaves this one unchanged. `buildup` (the mc/pk ratio) and "
     "`optical_thickness` are dimensionless and not affected. Calling .scale() again replaces the "
     "previous strength rather than compounding it."},
    {"to_dict", buildup_result_to_dict, METH_NOARGS, "to_dict($self)\n--\n\nConvert to a plain dict."},
    {"from_dict", cfunc(buildup_result_from_dict), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_dict(d)\n--\n\n"
     "Construct from a dict produced by to_dict.\n\n"
     "At least one of `mc`, `mc_std_dev`, `pk` or `buildup` must be present, so that a malformed "
     "cache or wrong-shape payload fails fast instead of returning an empty BuildupResult that "
     "breaks downstream."},
    {"synthesize_dose_totals", result_synthesize, METH_NOARGS,
     "synthesize_dose_totals($self)\n--\n\n"
     "Add a synthetic `dose-{geo}-total` entry for each geometry where both the neutron and the "
     "coupled-photon dose are present.\n\n"
     "The total dose is the sum of the two; its buildup factor uses the neutron PK as reference. "
     "Idempotent - safe to call repeatedly. Useful for results loaded from caches written before "
     "the automatic synthesis landed in `compute_buildup`."},
    {"save", cfunc(buildup_result_save), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "save(results, path)\n--\n\nSave a list of BuildupResult to a JSON file.\n\n"
     "The file is written to a temporary file in the same directory and renamed over `path`, so a "
     "failure leaves any previous file intact. A symbolic link is followed and its target replaced. An "
     "existing target that is not a regular file (a directory, FIFO, device or socket) is refused "
     "with OSError; the check is made again on the open directory immediately before the rename, and "
     "a new file is put in place only if nothing appeared meanwhile. A special file moved onto an "
     "existing target in the instant between that last check and the rename is still replaced: keep "
     "results in a directory that others cannot write to."},
    {"load", cfunc(buildup_result_load), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "load(path, max_bytes=1073741824)\n--\n\nLoad a list of BuildupResult from a JSON file.\n\n"
     "At most `max_bytes` bytes are read (1 GiB by default; a larger int raises the limit): a regular "
     "file beyond it is refused from its size before reading, a pipe or other stream as soon as it "
     "passes the limit, with ValueError. Ctrl-C interrupts a read that waits or runs long "
     "(KeyboardInterrupt from load itself)."},
    UMBRA_PICKLE_METHODS(result_reduce, result_from_state),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot result_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("BuildupResult()\n--\n\n"
                       "Result of a single Monte Carlo build-up factor computation.\n\n"
                       "`mc`, `mc_std_dev`, `pk` and `buildup` are dicts keyed by quantity string (e.g. "
                       "\"flux-neutron\", \"dose-AP-neutron\"). `mc`, `mc_std_dev` and `pk` are per source "
                       "particle when `source_strength == 1.0` and are multiplied by an absolute strength "
                       "through `scale(strength)`; `buildup` is a dimensionless ratio (mc / pk) unaffected "
                       "by scaling.")},
    {Py_tp_new, reinterpret_cast<void*>(result_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(result_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(result_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_tp_getset, result_getset},
    {Py_tp_methods, result_methods},
    {0, nullptr},
};

PyType_Spec result_spec = {"umbra_core.BuildupResult", static_cast<int>(sizeof(BuildupResultObject)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, result_slots};

// ---------------------------------------------------------------------------------------------
// InterpolationResult

PyObject* interp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[4] = {nullptr, nullptr, Py_False, Py_None};
    static const Params params("InterpolationResult",
                               {"value", "sigma", "is_extrapolated", "extrapolated_axes"}, 2);
    if (!params(args, kwargs, argv)) return nullptr;
    double value = 0, sigma = 0;
    if (!to_double(argv[0], "value", value) || !to_double(argv[1], "sigma", sigma)) return nullptr;
    if (!PyBool_Check(argv[2])) {
      PyErr_Format(PyExc_TypeError, "argument 'is_extrapolated' must be bool, not '%.200s'",
                   type_name(argv[2]));
      return nullptr;
    }
    Ref axes;
    if (argv[3] == Py_None) {
      axes = Ref::steal(PyDict_New());
      if (!axes) return nullptr;
    } else if (PyDict_Check(argv[3])) {
      axes = Ref::borrow(argv[3]);
    } else {
      PyErr_Format(PyExc_TypeError, "argument 'extrapolated_axes' must be dict or None, not '%.200s'",
                   type_name(argv[3]));
      return nullptr;
    }
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    auto* r = as_interp(o);
    r->extrapolated_axes = axes.release();
    r->value = value;
    r->sigma = sigma;
    r->is_extrapolated = argv[2] == Py_True;
    return o;
  });
}

int interp_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_interp(self)->extrapolated_axes);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int interp_clear(PyObject* self) {
  Py_CLEAR(as_interp(self)->extrapolated_axes);
  return 0;
}

void interp_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  interp_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

template <double InterpolationResultObject::* Field>
PyObject* interp_get(PyObject* self, void*) {
  return PyFloat_FromDouble(as_interp(self)->*Field);
}

template <double InterpolationResultObject::* Field>
int interp_set(PyObject* self, PyObject* value, void* name) {
  if (!value) return refuse_delete();
  double v = 0;
  if (!to_double(value, static_cast<const char*>(name), v)) return -1;
  as_interp(self)->*Field = v;
  return 0;
}

PyObject* interp_get_flag(PyObject* self, void*) { return PyBool_FromLong(as_interp(self)->is_extrapolated); }

int interp_set_flag(PyObject* self, PyObject* value, void*) {
  if (!value) return refuse_delete();
  if (!PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'is_extrapolated' must be bool, not '%.200s'", type_name(value));
    return -1;
  }
  as_interp(self)->is_extrapolated = value == Py_True;
  return 0;
}

// The extrapolated_axes dict (borrowed), or null with ReferenceError once the collector cleared it.
PyObject* interp_axes(PyObject* self) {
  PyObject* d = as_interp(self)->extrapolated_axes;
  if (!d)
    PyErr_SetString(PyExc_ReferenceError,
                    "InterpolationResult was cleared by the garbage collector: its extrapolated_axes "
                    "are gone (a result reached during a collection, from a weakref callback or "
                    "gc.get_objects())");
  return d;
}

PyObject* interp_get_axes(PyObject* self, void*) { return Ref::borrow(interp_axes(self)).release(); }

int interp_set_axes(PyObject* self, PyObject* value, void*) {
  if (!value) return refuse_delete();
  if (!PyDict_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'extrapolated_axes' must be dict, not '%.200s'", type_name(value));
    return -1;
  }
  Py_INCREF(value);
  Py_XSETREF(as_interp(self)->extrapolated_axes, value);  // null on a result the collector cleared
  return 0;
}

PyObject* interp_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto* r = as_interp(self);
    if (!interp_axes(self)) return nullptr;
    return reduce_state(self, Py_BuildValue("(ddOO)", r->value, r->sigma,
                                            r->is_extrapolated ? Py_True : Py_False, r->extrapolated_axes));
  });
}

PyObject* interp_from_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = interpolation_result_type();
    PyObject* fields[4] = {};
    if (!type || !state_fields(type, args, 4, fields)) return nullptr;
    Ref call_args = Ref::steal(PyTuple_GetSlice(args, 1, 5));
    if (!call_args) return nullptr;
    return PyObject_Call(reinterpret_cast<PyObject*>(type), call_args.get(), nullptr);
  });
}

PyMethodDef interp_methods[] = {
    UMBRA_PICKLE_METHODS(interp_reduce, interp_from_state),
    {nullptr, nullptr, 0, nullptr},
};

PyObject* interp_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto* r = as_interp(self);
    return new_str("InterpolationResult(value=" + display(r->value) + ", sigma=" + display(r->sigma) +
                   ", is_extrapolated=" + (r->is_extrapolated ? "true" : "false") + ")");
  });
}

PyGetSetDef interp_getset[] = {
    {"value", interp_get<&InterpolationResultObject::value>, interp_set<&InterpolationResultObject::value>,
     "The interpolated build-up factor.", const_cast<char*>("value")},
    {"sigma", interp_get<&InterpolationResultObject::sigma>, interp_set<&InterpolationResultObject::sigma>,
     "Uncertainty of the interpolated value.", const_cast<char*>("sigma")},
    {"is_extrapolated", interp_get_flag, interp_set_flag, "Whether the query lay outside the fitted range.",
     nullptr},
    {"extrapolated_axes", interp_get_axes, interp_set_axes,
     "Per-axis extrapolation details: axis name -> (value, min, max).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot interp_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "InterpolationResult(value, sigma, is_extrapolated=False, extrapolated_axes=None)\n--\n\n"
                    "Result of a BuildupTable interpolation query.")},
    {Py_tp_new, reinterpret_cast<void*>(interp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(interp_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(interp_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(interp_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(interp_repr)},
    {Py_tp_getset, interp_getset},
    {Py_tp_methods, interp_methods},
    {0, nullptr},
};

PyType_Spec interp_spec = {"umbra_core.InterpolationResult",
                           static_cast<int>(sizeof(InterpolationResultObject)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, interp_slots};

}  // namespace

PyTypeObject* buildup_result_type() { return lazy_type(buildup_result_slot, &result_spec); }
PyTypeObject* interpolation_result_type() { return lazy_type(interpolation_result_slot, &interp_spec); }

namespace {
// The repr of a key for a message ("<unrepr>" when its __repr__ fails) and the name of a value's
// type; neither lets an error escape.
std::string key_text_of(PyObject* key) {
  std::string text = "<unrepr>";
  if (Ref r = Ref::steal(PyObject_Repr(key))) {
    if (const char* s = PyUnicode_AsUTF8(r.get())) text = s;
  }
  PyErr_Clear();
  return text;
}
std::string type_text_of(PyObject* value) {
  std::string text = "<unknown>";
  if (Ref n = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"))) {
    if (PyUnicode_Check(n.get()))
      if (const char* s = PyUnicode_AsUTF8(n.get())) text = s;
  }
  PyErr_Clear();
  return text;
}
}  // namespace

bool validate_float_dict(const char* name, PyObject* dict, FloatSource source) {
  Ref items = Ref::steal(PyDict_Items(dict));  // the pairs hold key and value while they convert
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    std::string prefix = std::string("BuildupResult.") + name + " value at key ";
    if (source == FloatSource::Json && PyBool_Check(value)) {  // JSON true/false are no numbers
      set_error(PyExc_TypeError, prefix + key_text_of(key) + " must be float, got bool");
      return false;
    }
    double v = PyFloat_AsDouble(value);
    if (!(v == -1.0 && PyErr_Occurred())) continue;
    if (source == FloatSource::Json && PyErr_ExceptionMatches(PyExc_OverflowError)) {
      // A JSON integer beyond the float range: a fault of the file, not of the caller's code.
      replace_raised_error(PyExc_ValueError, prefix + key_text_of(key) + " is beyond the float range");
      return false;
    }
    // Only a failed conversion is reworded (the caller's own error chained as its cause); an
    // interrupt or any other error propagates.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return false;
    Ref cause = Ref::steal(take_raised_exception());
    std::string msg = prefix + key_text_of(key) + " must be float, got " + type_text_of(value);
    restore_raised_exception(cause.release());
    reword_conversion_error(PyExc_TypeError, msg);
    return false;
  }
  return true;
}

PyObject* new_buildup_result(PyObject* dicts[kRecordTables], double optical_thickness,
                             double source_strength) {
  PyTypeObject* type = buildup_result_type();
  PyObject* o = type ? type->tp_alloc(type, 0) : nullptr;
  if (!o) {
    for (int i = 0; i < 4; ++i) Py_XDECREF(dicts[i]);
    return nullptr;
  }
  auto* r = as_result(o);
  for (int i = 0; i < 4; ++i) r->dicts[i] = dicts[i];
  r->optical_thickness = optical_thickness;
  r->source_strength = source_strength;
  return o;
}

PyObject* buildup_result_dict(PyObject* o, int which) {
  PyTypeObject* type = buildup_result_type();
  if (!type || !PyObject_TypeCheck(o, type)) return nullptr;
  return record_dict(o, which);
}

PyObject* record_dict(PyObject* self, int which) {
  PyObject* d = as_result(self)->dicts[which];
  if (!d)
    PyErr_SetString(PyExc_ReferenceError,
                    "BuildupResult was cleared by the garbage collector: its data are gone (a record "
                    "reached during a collection, from a weakref callback or gc.get_objects())");
  return d;
}

bool held_dicts(PyObject* self, std::array<Ref, kRecordTables>& out) {
  for (size_t k = 0; k < kRecordTables; ++k) {
    out[k] = Ref::borrow(record_dict(self, static_cast<int>(k)));
    if (!out[k]) return false;
  }
  return true;
}

PyObject* new_interpolation_result(double value, double sigma, bool is_extrapolated, PyObject* axes) {
  PyTypeObject* type = interpolation_result_type();
  PyObject* o = type ? type->tp_alloc(type, 0) : nullptr;
  if (!o) return nullptr;
  auto* r = as_interp(o);
  Py_INCREF(axes);
  r->extrapolated_axes = axes;
  r->value = value;
  r->sigma = sigma;
  r->is_extrapolated = is_extrapolated;
  return o;
}

bool DictRecord::keys(RecordTable t, std::vector<std::string>& out) {
  out.clear();
  return !table(t) || sorted_str_keys(table(t), out);
}

bool DictRecord::contains(RecordTable t, const std::string& key, bool& out) {
  out = false;
  if (!table(t)) return true;
  Ref k = Ref::steal(new_str(key));
  int has = k ? PyDict_Contains(table(t), k.get()) : -1;
  out = has == 1;
  return has >= 0;
}

bool DictRecord::get(RecordTable t, const std::string& key, std::optional<double>& out) {
  out.reset();
  if (!table(t)) return true;
  Ref k = Ref::steal(new_str(key));
  double v = 0;
  int found = k ? dict_float(table(t), k.get(), v) : -1;
  if (found == 1) out = v;
  return found >= 0;
}

bool DictRecord::set(RecordTable t, const std::string& key, double value) {
  if (!table(t)) {
    PyErr_SetString(internal_error(), "a record rule wrote to a table it was not given");
    return false;
  }
  Ref k = Ref::steal(new_str(key));
  Ref v = Ref::steal(PyFloat_FromDouble(value));
  return k && v && PyDict_SetItem(table(t), k.get(), v.get()) == 0;
}

bool refuse_transport(const BuildupModel& model, const char* fname) {
  if (!std::holds_alternative<buildup::Transport>(model.model)) return true;
  PyErr_Format(
      PyExc_ValueError,
      "transport build-up is computed for the whole source and shield: calculate_flux, calculate_dose, "
      "calculate_slab_dose, calculate_sweep and solve_thickness take it, %s does not yet",
      fname);
  return false;
}

bool resolve_buildup_py(PyObject* buildup, const QuantityKey& key, BuildupModel& out) {
  if (!buildup || buildup == Py_None) {
    out = BuildupModel{buildup::None{}};
    return true;
  }
  if (const BuildupModel* m = buildup_model_of(buildup)) {
    out = *m;
    return true;
  }
  if (PyObject_TypeCheck(buildup, interpolation_result_type())) {
    out = BuildupModel{buildup::Constant{as_interp(buildup)->value}};
    return true;
  }
  if (PyObject_TypeCheck(buildup, buildup_result_type())) {
    Ref dict = Ref::borrow(record_dict(buildup, 3));
    if (!dict) return false;
    std::string k = format_quantity_key(key);
    Ref pykey = Ref::steal(new_str(k));
    if (!pykey) return false;
    PyObject* v = PyDict_GetItemWithError(dict.get(), pykey.get());
    if (v) {
      Ref hold = Ref::borrow(v);
      double value = 0;
      if (!to_double(v, nullptr, value)) return false;
      out = BuildupModel{buildup::Constant{value}};
      return true;
    }
    if (PyErr_Occurred()) return false;
    std::vector<std::string> names;
    if (!sorted_str_keys(dict.get(), names)) return false;
    std::string msg = "BuildupResult doesn't contain '" + k + "'. Available: " + bracketed_list(names);
    set_error(PyExc_ValueError, msg);
    return false;
  }
  PyErr_SetString(PyExc_TypeError, "buildup must be BuildupModel, BuildupResult, or InterpolationResult");
  return false;
}

}  // namespace umbra::py
