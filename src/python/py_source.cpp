//! The Python class Source (its radionuclide constructors are in py_decay.cpp), and the particle
//! and energy arguments.

#include <cmath>
#include <cstring>

#include "../format.hpp"
#include "bindings.hpp"

namespace umbra::py {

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

}  // namespace umbra::py
