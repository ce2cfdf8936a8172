//! The Python classes Layer, Source, BuildupModel and CalcResult.

#include <cmath>
#include <cstring>
#include <type_traits>

#include "../buildup_gp.hpp"
#include "../format.hpp"
#include "bindings.hpp"

namespace umbra::py {

bool scale_strength(PyObject* args, PyObject* kwargs, double& strength) {
  PyObject* argv[1] = {};
  static const Params params("scale", {"strength"}, 1);
  return params(args, kwargs, argv) && to_double(argv[0], "strength", strength);
}

int refuse_delete() {
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}

PyObject* reduce_state(PyObject* self, PyObject* fields) {
  Ref owned = Ref::steal(fields);
  if (!owned) return nullptr;
  Ref restore = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_from_state"));
  Ref version = Ref::steal(PyLong_FromLong(kStateVersion));
  Ref head = version ? Ref::steal(PyTuple_Pack(1, version.get())) : Ref();
  Ref args = head ? Ref::steal(PySequence_Concat(head.get(), owned.get())) : Ref();
  if (!restore || !args) return nullptr;
  return PyTuple_Pack(2, restore.get(), args.get());
}

PyObject* malformed_state(PyTypeObject* type, const char* detail) {
  PyErr_Format(PyExc_TypeError, "cannot restore %s: malformed state (%s)", type->tp_name, detail);
  return nullptr;
}

bool state_fields(PyTypeObject* type, PyObject* args, Py_ssize_t n, PyObject** out) {
  Py_ssize_t given = PyTuple_GET_SIZE(args);
  if (given < 1 || !PyLong_Check(PyTuple_GET_ITEM(args, 0))) {
    malformed_state(type, "no format version");
    return false;
  }
  int overflow = 0;
  long version = PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(args, 0), &overflow);
  if (version == -1 && PyErr_Occurred()) return false;
  if (overflow > 0 || version > kStateVersion) {
    PyErr_Format(PyExc_ValueError,
                 "cannot restore %s: the pickle has state format %S, newer than format %ld of this module "
                 "(upgrade umbra_core to read it)",
                 type->tp_name, PyTuple_GET_ITEM(args, 0), kStateVersion);
    return false;
  }
  if (overflow < 0 || version < 1) {
    PyErr_Format(PyExc_ValueError, "cannot restore %s: unknown state format %S", type->tp_name,
                 PyTuple_GET_ITEM(args, 0));
    return false;
  }
  if (given - 1 != n) {
    PyErr_Format(PyExc_TypeError, "cannot restore %s: malformed state (%zd fields, expected %zd)",
                 type->tp_name, given - 1, n);
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = PyTuple_GET_ITEM(args, i + 1);
  return true;
}

bool float_vector(PyObject* seq, const char* argname, std::vector<double>& out) {
  if (PyUnicode_Check(seq) || !PySequence_Check(seq)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be a sequence of float, not '%.200s'", argname,
                 type_name(seq));
    return false;
  }
  Ref items = snapshot(seq);
  if (!items) return false;
  out.assign(static_cast<size_t>(PyTuple_GET_SIZE(items.get())), 0.0);
  for (size_t i = 0; i < out.size(); ++i)
    if (!to_double(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), argname, out[i])) return false;
  return true;
}

PyObject* float_list(const std::vector<double>& v) { return new_list(v, PyFloat_FromDouble); }

namespace {

// _from_state of a class with a constructor: the fields are its positional arguments.
template <PyTypeObject* (*Type)(), Py_ssize_t N>
PyObject* restore_by_constructor(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = Type();
    PyObject* fields[N] = {};
    if (!type || !state_fields(type, args, N, fields)) return nullptr;
    Ref call_args = Ref::steal(PyTuple_GetSlice(args, 1, N + 1));
    if (!call_args) return nullptr;
    return PyObject_Call(reinterpret_cast<PyObject*>(type), call_args.get(), nullptr);
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Layer

namespace {

PyTypeObject* layer_slot = nullptr;

PyObject* layer_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[2] = {nullptr, Py_None};
    static const Params params("Layer", {"thickness", "material"}, 1);
    if (!params(args, kwargs, argv)) return nullptr;
    double thickness = 0;
    if (!to_double(argv[0], "thickness", thickness)) return nullptr;
    std::optional<Material> material;
    if (argv[1] != Py_None) {
      const Material* m = material_of(argv[1]);
      if (!m) {
        PyErr_Format(PyExc_TypeError, "argument 'material' must be Material or None, not '%.200s'",
                     type_name(argv[1]));
        return nullptr;
      }
      material = *m;
    }
    if (!(thickness > 0)) return raise(err::InvalidThickness{thickness});
    return box_new(layer_type(), types::Layer{std::move(material), thickness});
  });
}

PyObject* layer_thickness(PyObject* self, void*) {
  return PyFloat_FromDouble(unbox<types::Layer>(self).thickness);
}

PyObject* layer_material(PyObject* self, void*) {
  const auto& layer = unbox<types::Layer>(self);
  if (!layer.material) Py_RETURN_NONE;
  return guarded([&] { return wrap_material(*layer.material); });
}

PyObject* layer_has_material(PyObject* self, void*) {
  return PyBool_FromLong(unbox<types::Layer>(self).material.has_value());
}

PyObject* layer_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const auto& layer = unbox<types::Layer>(self);
    std::string s = "Layer(thickness=" + display(layer.thickness);
    s += layer.material ? ", material=...)" : ", void)";
    return new_str(s);
  });
}

PyObject* layer_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto& layer = unbox<types::Layer>(self);
    Ref material = layer.material ? Ref::steal(wrap_material(*layer.material)) : Ref::borrow(Py_None);
    if (!material) return nullptr;
    return reduce_state(self, Py_BuildValue("(dO)", layer.thickness, material.get()));
  });
}

PyMethodDef layer_methods[] = {
    UMBRA_PICKLE_METHODS(layer_reduce, (restore_by_constructor<layer_type, 2>)),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef layer_getset[] = {
    {"thickness", layer_thickness, nullptr, "Get the layer thickness in cm.", nullptr},
    {"material", layer_material, nullptr, "Get the material (None for void layers).", nullptr},
    {"has_material", layer_has_material, nullptr, "Check if this layer has a material (False = void).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot layer_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Layer(thickness, material=None)\n--\n\n"
                       "A spherical shell layer with thickness (cm) and optional material.\n\n"
                       "Layers stack outward from the point source, innermost first; a layer with no "
                       "material is void.\n\n"
                       "Args:\n"
                       "    thickness: shell thickness in cm (> 0)\n"
                       "    material: a Material, or None for a void layer")},
    {Py_tp_new, reinterpret_cast<void*>(layer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<types::Layer>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<types::Layer>)},
    {Py_tp_hash, reinterpret_cast<void*>(value_hash<types::Layer>)},
    {Py_tp_repr, reinterpret_cast<void*>(layer_repr)},
    {Py_tp_getset, layer_getset},
    {Py_tp_methods, layer_methods},
    {0, nullptr},
};

PyType_Spec layer_spec = {"umbra_core.Layer", static_cast<int>(sizeof(Box<types::Layer>)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, layer_slots};

}  // namespace

PyTypeObject* layer_type() { return lazy_type(layer_slot, &layer_spec); }

double kernel_work(std::span<const types::Layer> layers, size_t energies, double repeats) {
  double nuclides = 0;
  for (const auto& layer : layers)
    nuclides += layer.material ? 1.0 + static_cast<double>(layer.material->nuclides().size()) : 1.0;
  return nuclides * static_cast<double>(energies) * repeats;
}

namespace {
template <class List>
bool copy_layers(PyObject* seq, const char* argname, List& out) {
  if (PyUnicode_Check(seq) || PyBytes_Check(seq) || !PySequence_Check(seq)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be a sequence of Layer, not '%.200s'", argname,
                 type_name(seq));
    return false;
  }
  Ref items = Ref::steal(PySequence_Fast(seq, "layers must be a sequence of Layer"));
  if (!items) return false;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  PyObject** elements = PySequence_Fast_ITEMS(items.get());
  PyTypeObject* type = layer_type();
  if (!type) return false;
  if constexpr (std::is_same_v<List, LayerList>) {
    out.reset(static_cast<size_t>(n));
  } else {
    out.clear();
    out.reserve(static_cast<size_t>(n));
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyObject_TypeCheck(elements[i], type)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': element %zd must be Layer, not '%.200s'", argname, i,
                   type_name(elements[i]));
      return false;
    }
    out.push_back(unbox<types::Layer>(elements[i]));
  }
  return true;
}
}  // namespace

bool convert_layers(PyObject* seq, const char* argname, std::vector<types::Layer>& out) {
  return copy_layers(seq, argname, out);
}
bool convert_layers(PyObject* seq, const char* argname, LayerList& out) {
  return copy_layers(seq, argname, out);
}

// ---------------------------------------------------------------------------------------------
// Source

namespace {

PyTypeObject* source_slot = nullptr;

// A float by the interpreter's own conversion: 1 converted, 0 not a number (a TypeError or
// ValueError from the conversion is taken out of the error indicator into `cause`, to be chained to
// the module's own error), -1 any other error, which stays set (an interrupt, MemoryError,
// OverflowError for an int beyond the float range, or whatever the caller's __float__ raised
// besides TypeError and ValueError).
int try_float(PyObject* o, double& out, Ref& cause) {
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (!PyFloat_Check(o) && !PyLong_Check(o) && !(nb && (nb->nb_float || nb->nb_index))) return 0;
  out = PyFloat_AsDouble(o);
  if (out == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
    cause = Ref::steal(take_raised_exception());
    return 0;
  }
  return 1;
}

// The lines of a (n, 2) block of float64 exposed through the buffer protocol (a NumPy array, a
// memoryview): 1 read, 0 not such a block (nothing set), -1 an error (set). The doubles are copied
// out at once, which is the snapshot: no caller code runs while they are read.
int buffer_lines(PyObject* value, SpectrumLines& lines) {
  if (!PyObject_CheckBuffer(value)) return 0;
  Py_buffer view;
  if (PyObject_GetBuffer(value, &view, PyBUF_RECORDS_RO) < 0) {
    PyErr_Clear();  // not readable as a strided block: left to the sequence reading
    return 0;
  }
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  const char* format = view.format ? view.format : "B";
  if (format[0] == '@' || format[0] == '=' || format[0] == '<') ++format;
  if (view.ndim != 2 || view.shape[1] != 2 || std::string_view(format) != "d" ||
      view.itemsize != static_cast<Py_ssize_t>(sizeof(double)))
    return 0;
  lines.reserve(static_cast<size_t>(view.shape[0]));
  for (Py_ssize_t i = 0; i < view.shape[0]; ++i) {
    const char* row = static_cast<const char*>(view.buf) + i * view.strides[0];
    double e, w;
    std::memcpy(&e, row, sizeof e);
    std::memcpy(&w, row + view.strides[1], sizeof w);
    lines.emplace_back(e, w);
  }
  return 1;
}

// The lines of a spectrum: 1 converted, 0 not a sequence of (float, float) pairs (with the
// caller's own conversion error in `cause` when a number's __float__ raised one), -1 an error that
// must propagate (set). A pair is any sequence of two numbers but a str or bytes (a tuple, a list,
// a row of a NumPy array). The items are read from a snapshot of the sequence, and each pair from a
// snapshot of its own.
int spectrum_lines(PyObject* value, SpectrumLines& lines, Ref& cause) {
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return 0;
  if (int block = buffer_lines(value, lines); block != 0) return block;
  Ref items = snapshot(value);
  if (!items) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
    cause = Ref::steal(take_raised_exception());
    return 0;
  }
  Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  lines.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    Ref pair;
    if (PyTuple_Check(item)) {
      pair = Ref::borrow(item);
    } else {
      if (PyUnicode_Check(item) || PyBytes_Check(item) || PyByteArray_Check(item) || !PySequence_Check(item))
        return 0;
      pair = snapshot(item);
      if (!pair) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
        cause = Ref::steal(take_raised_exception());
        return 0;
      }
    }
    if (PyTuple_GET_SIZE(pair.get()) != 2) return 0;
    double e = 0, w = 0;
    int ok = try_float(PyTuple_GET_ITEM(pair.get(), 0), e, cause);
    if (ok == 1) ok = try_float(PyTuple_GET_ITEM(pair.get(), 1), w, cause);
    if (ok != 1) return ok;
    lines.emplace_back(e, w);
  }
  return 1;
}

}  // namespace

bool particle_argument(PyObject* o, const char* argname, Particle& out) {
  std::string_view name;
  if (!to_utf8(o, argname, name)) return false;
  auto p = parse_particle(name);
  if (!p) {
    set_error(PyExc_ValueError,
              std::string(argname) + " must be 'neutron' or 'photon', got '" + std::string(name) + "'");
    return false;
  }
  out = *p;
  return true;
}

bool extract_energy(PyObject* value, const char* message, EnergySpec& out) {
  double e = 0;
  Ref cause;  // the caller's own TypeError or ValueError from a __float__, kept as __cause__
  int mono = try_float(value, e, cause);
  if (mono < 0) return false;
  if (mono == 1) {
    out = Mono{e};
    return true;
  }
  SpectrumLines lines;
  int spectrum = spectrum_lines(value, lines, cause);
  if (spectrum < 0) return false;
  if (spectrum == 0) {
    if (cause) {
      restore_raised_exception(cause.release());
      reword_conversion_error(PyExc_TypeError, message);
    } else {
      PyErr_SetString(PyExc_TypeError, message);
    }
    return false;
  }
  out = Spectrum{std::move(lines)};
  return true;
}

namespace {

PyObject* source_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[2] = {};
    static const Params params("Source", {"particle", "energy"}, 2);
    if (!params(args, kwargs, argv)) return nullptr;
    Particle particle;
    if (!particle_argument(argv[0], "particle", particle)) return nullptr;
    EnergySpec energy;
    if (!extract_energy(argv[1], "energy must be a float or list of (energy_eV, weight) tuples", energy))
      return nullptr;
    return box_new(source_type(), Source{std::move(energy), particle});
  });
}

PyObject* source_particle(PyObject* self, void*) {
  return PyUnicode_FromString(particle_name(unbox<Source>(self).particle));
}

PyObject* source_energy(PyObject* self, void*) {
  const Source& s = unbox<Source>(self);
  if (const auto* m = std::get_if<Mono>(&s.energy)) return PyFloat_FromDouble(m->energy);
  return new_list(std::get<Spectrum>(s.energy).lines, [](const std::pair<double, double>& line) {
    return Py_BuildValue("(dd)", line.first, line.second);
  });
}

PyObject* source_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const Source& s = unbox<Source>(self);
    std::string energy;
    if (const auto* m = std::get_if<Mono>(&s.energy))
      energy = fixed(std::nearbyint(m->energy), 0) + " eV";  // to nearest, halves to even; every digit
    else
      energy = std::to_string(std::get<Spectrum>(s.energy).lines.size()) + " lines";
    return new_str(std::string("Source(particle='") + particle_name(s.particle) + "', energy=" + energy +
                   ")");
  });
}

PyObject* source_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Ref energy = Ref::steal(source_energy(self, nullptr));
    if (!energy) return nullptr;
    return reduce_state(self,
                        Py_BuildValue("(sO)", particle_name(unbox<Source>(self).particle), energy.get()));
  });
}

PyGetSetDef source_getset[] = {
    {"particle", source_particle, nullptr, "Get the particle type (\"neutron\" or \"photon\").", nullptr},
    {"energy", source_energy, nullptr,
     "Get the energy specification (eV).\n\n"
     "A float for a single energy, or a new list of (energy_eV, weight) tuples for a spectrum.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot source_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Source(particle, energy)\n--\n\n"
                       "A radiation source with particle type and energy (eV).\n\n"
                       "Args:\n"
                       "    particle: \"neutron\" or \"photon\"\n"
                       "    energy: energy in eV as a float, or a list of (energy_eV, weight) tuples for a "
                       "spectrum (weights are relative)")},
    {Py_tp_new, reinterpret_cast<void*>(source_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Source>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<Source>)},
    {Py_tp_hash, reinterpret_cast<void*>(value_hash<Source>)},
    {Py_tp_repr, reinterpret_cast<void*>(source_repr)},
    {Py_tp_getset, source_getset},
    {Py_tp_methods, source_methods},
    {0, nullptr},
};

PyType_Spec source_spec = {"umbra_core.Source", static_cast<int>(sizeof(Box<Source>)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, source_slots};

}  // namespace

PyTypeObject* source_type() { return lazy_type(source_slot, &source_spec); }

PyObject* source_pickle_reduce(PyObject* self, PyObject* unused) { return source_reduce(self, unused); }
PyObject* source_pickle_restore(PyObject* unused, PyObject* args) {
  return restore_by_constructor<source_type, 2>(unused, args);
}

const Source* source_of(PyObject* o) {
  PyTypeObject* type = source_type();
  return type && PyObject_TypeCheck(o, type) ? &unbox<Source>(o) : nullptr;
}

const Source* source_argument(PyObject* o) {
  const Source* s = source_of(o);
  if (!s) PyErr_Format(PyExc_TypeError, "argument 'source' must be Source, not '%.200s'", type_name(o));
  return s;
}

// ---------------------------------------------------------------------------------------------
// BuildupModel

namespace {

PyTypeObject* buildup_model_slot = nullptr;

PyObject* new_model(BuildupModel&& m) {
  PyTypeObject* type = buildup_model_type();
  return type ? box_new(type, std::move(m)) : nullptr;
}

PyObject* model_none(PyObject*, PyObject*) {
  return guarded([] { return new_model(BuildupModel{buildup::None{}}); });
}

PyObject* model_linear(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1] = {};
    double a = 0;
    static const Params params("linear", {"a"}, 1);
    if (!params(args, kwargs, argv) || !to_double(argv[0], "a", a)) return nullptr;
    return new_model(BuildupModel{buildup::Linear{a}});
  });
}

PyObject* model_polynomial(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1] = {};
    static const Params params("polynomial", {"coeffs"}, 1);
    if (!params(args, kwargs, argv)) return nullptr;
    if (PyUnicode_Check(argv[0]) || !PySequence_Check(argv[0])) {
      PyErr_Format(PyExc_TypeError, "argument 'coeffs' must be a sequence of float, not '%.200s'",
                   type_name(argv[0]));
      return nullptr;
    }
    Ref items = snapshot(argv[0]);
    if (!items) return nullptr;
    std::vector<double> coeffs(static_cast<size_t>(PyTuple_GET_SIZE(items.get())));
    for (size_t i = 0; i < coeffs.size(); ++i)
      if (!to_double(PyTuple_GET_ITEM(items.get(), i), "coeffs", coeffs[i])) return nullptr;
    return new_model(BuildupModel{buildup::Polynomial{std::move(coeffs)}});
  });
}

PyObject* model_taylor(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[3] = {};
    double a = 0, a1 = 0, a2 = 0;
    static const Params params("taylor", {"a", "alpha1", "alpha2"}, 3);
    if (!params(args, kwargs, argv) || !to_double(argv[0], "a", a) || !to_double(argv[1], "alpha1", a1) ||
        !to_double(argv[2], "alpha2", a2))
      return nullptr;
    return new_model(BuildupModel{buildup::Taylor{a, a1, a2}});
  });
}

PyObject* model_constant(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1] = {};
    double v = 0;
    static const Params params("constant", {"value"}, 1);
    if (!params(args, kwargs, argv) || !to_double(argv[0], "value", v)) return nullptr;
    return new_model(BuildupModel{buildup::Constant{v}});
  });
}

// A G-P medium name: one of the compiled-in media (ValueError otherwise).
bool gp_medium(PyObject* o, gp::Response response, std::optional<gp::Set>& out) {
  std::string_view name;
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument 'medium' must be str or a sequence of str or None, not '%.200s'",
                 type_name(o));
    return false;
  }
  if (!to_utf8(o, "medium", name)) return false;
  out = gp::find_set(name, response);
  if (out) return true;
  std::string msg = "invalid medium " + quoted(name) + ": must be one of " + bracketed_list(gp::media());
  PyErr_SetString(PyExc_ValueError, msg.c_str());
  return false;
}

PyObject* model_gp(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[2] = {nullptr, nullptr};
    static const Params params("gp", {"medium", "response"}, 1);
    if (!params(args, kwargs, argv)) return nullptr;
    gp::Model m;
    if (argv[1]) {
      std::string_view name;
      if (!to_utf8(argv[1], "response", name)) return nullptr;
      auto r = gp::parse_response(name);
      if (!r) {
        std::string msg =
            "invalid response " + quoted(name) + ": must be one of " + bracketed_list(gp::responses());
        PyErr_SetString(PyExc_ValueError, msg.c_str());
        return nullptr;
      }
      m.response = *r;
    }
    if (PyUnicode_Check(argv[0]) || !PySequence_Check(argv[0])) {
      m.sets.emplace_back();
      if (!gp_medium(argv[0], m.response, m.sets.back())) return nullptr;
      return new_model(BuildupModel{std::move(m)});
    }
    Ref items =
        Ref::steal(PySequence_Fast(argv[0], "argument 'medium' must be str or a sequence of str or None"));
    if (!items) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    if (n == 0) {
      PyErr_SetString(PyExc_ValueError,
                      "argument 'medium' must name one medium per layer, not an empty list");
      return nullptr;
    }
    m.per_layer = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
      m.sets.emplace_back();
      if (item != Py_None && !gp_medium(item, m.response, m.sets.back())) return nullptr;
    }
    return new_model(BuildupModel{std::move(m)});
  });
}

struct ModelRepr {
  std::string operator()(const buildup::None&) const { return "BuildupModel.none()"; }
  std::string operator()(const buildup::Linear& m) const {
    return "BuildupModel.linear(a=" + display(m.a) + ")";
  }
  std::string operator()(const buildup::Polynomial& m) const {
    std::string s = "BuildupModel.polynomial(coeffs=[";
    for (size_t i = 0; i < m.coeffs.size(); ++i) {
      if (i) s += ", ";
      s += debug(m.coeffs[i]);
    }
    return s + "])";
  }
  std::string operator()(const buildup::Taylor& m) const {
    return "BuildupModel.taylor(a=" + display(m.a) + ", alpha1=" + display(m.alpha1) +
           ", alpha2=" + display(m.alpha2) + ")";
  }
  std::string operator()(const buildup::Constant& m) const {
    return "BuildupModel.constant(value=" + display(m.value) + ")";
  }
  std::string operator()(const buildup::GeometricProgression& m) const {
    auto name = [](const std::optional<gp::Set>& s) { return s ? quoted(s->medium) : std::string("None"); };
    std::string medium;
    if (m.per_layer) {
      medium = "[";
      for (size_t i = 0; i < m.sets.size(); ++i) medium += (i ? ", " : "") + name(m.sets[i]);
      medium += "]";
    } else {
      medium = name(m.sets.front());
    }
    return "BuildupModel.gp(medium=" + medium + ", response=" + quoted(gp::response_name(m.response)) + ")";
  }
};

// The state of a model: its kind and its parameters.
struct ModelState {
  PyObject* operator()(const buildup::None&) const { return Py_BuildValue("(s())", "none"); }
  PyObject* operator()(const buildup::Linear& m) const { return Py_BuildValue("(s(d))", "linear", m.a); }
  PyObject* operator()(const buildup::Polynomial& m) const {
    Ref coeffs = Ref::steal(float_list(m.coeffs));
    return coeffs ? Py_BuildValue("(s(O))", "polynomial", coeffs.get()) : nullptr;
  }
  PyObject* operator()(const buildup::Taylor& m) const {
    return Py_BuildValue("(s(ddd))", "taylor", m.a, m.alpha1, m.alpha2);
  }
  PyObject* operator()(const buildup::Constant& m) const {
    return Py_BuildValue("(s(d))", "constant", m.value);
  }
  // The arguments of BuildupModel.gp: the medium (a name, or one name or None per layer) and the
  // response; the coefficients come back from the compiled-in tables.
  PyObject* operator()(const buildup::GeometricProgression& m) const {
    auto name = [](const std::optional<gp::Set>& set) -> PyObject* {
      if (!set) return Ref::borrow(Py_None).release();
      return new_str(set->medium);
    };
    Ref medium = m.per_layer
                     ? Ref::steal(new_list(m.sets, name))
                     : Ref::steal(m.sets.empty() ? Ref::borrow(Py_None).release() : name(m.sets.front()));
    Ref response = Ref::steal(new_str(gp::response_name(m.response)));
    if (!medium || !response) return nullptr;
    return Py_BuildValue("(s(OO))", "gp", medium.get(), response.get());
  }
};

PyObject* model_reduce(PyObject* self, PyObject*) {
  return guarded(
      [&] { return reduce_state(self, std::visit(ModelState{}, unbox<BuildupModel>(self).model)); });
}

PyObject* model_from_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = buildup_model_type();
    PyObject* fields[2] = {};
    if (!type || !state_fields(type, args, 2, fields)) return nullptr;
    std::string_view kind;
    if (!PyUnicode_Check(fields[0]) || !PyTuple_Check(fields[1]) || !to_utf8(fields[0], "kind", kind))
      return malformed_state(type, "kind and parameters");
    PyObject* params = fields[1];
    Py_ssize_t n = PyTuple_GET_SIZE(params);
    auto number = [&](Py_ssize_t i, double& out) {
      return to_double(PyTuple_GET_ITEM(params, i), "parameter", out);
    };
    if (kind == "none" && n == 0) return new_model(BuildupModel{buildup::None{}});
    if ((kind == "linear" || kind == "constant") && n == 1) {
      double v = 0;
      if (!number(0, v)) return nullptr;
      return new_model(kind == "linear" ? BuildupModel{buildup::Linear{v}}
                                        : BuildupModel{buildup::Constant{v}});
    }
    if (kind == "taylor" && n == 3) {
      double a = 0, a1 = 0, a2 = 0;
      if (!number(0, a) || !number(1, a1) || !number(2, a2)) return nullptr;
      return new_model(BuildupModel{buildup::Taylor{a, a1, a2}});
    }
    if (kind == "gp" && n == 2) {
      Ref gp = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "gp"));
      return gp ? PyObject_Call(gp.get(), params, nullptr) : nullptr;
    }
    if (kind == "polynomial" && n == 1) {
      std::vector<double> coeffs;
      if (!float_vector(PyTuple_GET_ITEM(params, 0), "coeffs", coeffs)) return nullptr;
      return new_model(BuildupModel{buildup::Polynomial{std::move(coeffs)}});
    }
    return malformed_state(type, "unknown model kind");
  });
}

PyObject* model_repr(PyObject* self) {
  return guarded([&] { return new_str(std::visit(ModelRepr{}, unbox<BuildupModel>(self).model)); });
}

constexpr const char* kGpDoc =
    "gp(medium, response=\"exposure\")\n--\n\n"
    "Standard photon build-up: the G-P fits of ANSI/ANS-6.4.3-1991, per photon energy.\n\n"
    "B is the point-isotropic build-up factor of an infinite medium, evaluated at each photon\n"
    "energy (each line of a spectrum at its own) and at the shield's optical thickness in mean\n"
    "free paths at that energy, with the geometric-progression formula\n"
    "    K(x) = c*x^a + d*(tanh(x/Xk - 2) - tanh(-2)) / (1 - tanh(-2))\n"
    "    B(x) = 1 + (b - 1)*(K^x - 1)/(K - 1)    (1 + (b - 1)*x when K = 1)\n"
    "Coefficients are interpolated between the standard's energies (b, c, Xk log-log, a and d\n"
    "linearly in ln E), never across the lead K edge (88.011 keV).\n\n"
    "Args:\n"
    "    medium: \"air\", \"water\", \"concrete\" (ordinary), \"iron\" or \"lead\": B of that\n"
    "        medium at the total optical thickness. Or a list with one medium per layer,\n"
    "        innermost first (None for a void layer): Broder's sum\n"
    "        B = 1 + sum_n [B_n(T_n) - B_n(T_(n-1))], T_n the optical thickness up to the outer\n"
    "        face of layer n. Broder's sum is close when the media do not increase in atomic\n"
    "        number outwards (e.g. lead, then water); with a low-Z layer before a thick high-Z\n"
    "        one it overestimates B, and the outer medium alone (the last-layer rule) is the\n"
    "        better choice.\n"
    "    response: \"exposure\" (air kerma) or \"energy_absorption\" (energy absorbed in the\n"
    "        medium).\n\n"
    "Limits: 0.015-15 MeV (lead 0.03-15 MeV; outside: ValueError), photons only (ValueError\n"
    "for a neutron source). The fits cover 0-40 mfp; beyond, the formula is continued and a\n"
    "UserWarning says the value is extrapolated.\n\n"
    "Mean free paths: the standard's depths exclude coherent scattering; the module's photon\n"
    "cross sections keep half of it, so its optical thickness is the larger by half the coherent\n"
    "share: 2-4 % in lead at 0.5-1 MeV (B is read that much deeper, a 1-2 % higher B), below\n"
    "0.5 % in water and concrete above 0.5 MeV.";

PyMethodDef model_methods[] = {
    {"none", model_none, METH_NOARGS | METH_STATIC, "none()\n--\n\nNo build-up correction (B = 1)."},
    {"linear", cfunc(model_linear), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "linear(a)\n--\n\nLinear build-up: B = 1 + a * mu_t."},
    {"polynomial", cfunc(model_polynomial), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "polynomial(coeffs)\n--\n\nPolynomial build-up: B = 1 + a1*(mu_t) + a2*(mu_t)^2 + ..."},
    {"taylor", cfunc(model_taylor), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "taylor(a, alpha1, alpha2)\n--\n\nTaylor build-up: B = A*exp(-alpha1*mu_t) + (1-A)*exp(-alpha2*mu_t)."},
    {"constant", cfunc(model_constant), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "constant(value)\n--\n\nConstant build-up: B = value (fixed scalar, e.g. from MC-computed buildup)."},
    {"gp", cfunc(model_gp), METH_VARARGS | METH_KEYWORDS | METH_STATIC, kGpDoc},
    UMBRA_PICKLE_METHODS(model_reduce, model_from_state),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot model_slots[] = {
    {Py_tp_doc, const_cast<char*>("Build-up factor model.")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<BuildupModel>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<BuildupModel>)},
    {Py_tp_hash, reinterpret_cast<void*>(value_hash<BuildupModel>)},
    {Py_tp_repr, reinterpret_cast<void*>(model_repr)},
    {Py_tp_methods, model_methods},
    {0, nullptr},
};

PyType_Spec model_spec = {"umbra_core.BuildupModel", static_cast<int>(sizeof(Box<BuildupModel>)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, model_slots};

}  // namespace

PyTypeObject* buildup_model_type() { return lazy_type(buildup_model_slot, &model_spec); }

const BuildupModel* buildup_model_of(PyObject* o) {
  PyTypeObject* type = buildup_model_type();
  return type && PyObject_TypeCheck(o, type) ? &unbox<BuildupModel>(o) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// CalcResult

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
  return guarded([&]() -> PyObject* {
    PyObject* argv[1] = {};
    static const Params params("dose_rate", {"unit"}, 0);
    if (!params(args, kwargs, argv)) return nullptr;
    std::string_view unit = "Sv/s";
    if (argv[0] && !to_utf8(argv[0], "unit", unit)) return nullptr;
    auto factor = dose_rate_unit_factor(unit);
    if (!factor) return raise(factor.error());
    const auto& r = unbox<CalcResult>(self);
    if (!r.dose) {
      PyErr_SetString(PyExc_ValueError, "this result has no dose: it comes from a flux calculation");
      return nullptr;
    }
    return PyFloat_FromDouble(*r.dose * *factor);
  });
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
