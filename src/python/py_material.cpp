//! The Python class Material.

#include "../format.hpp"
#include "../material.hpp"
#include "bindings.hpp"

namespace umbra::py {

namespace {

using MaterialBox = Box<Material>;

PyObject* new_material(Material&& m) {
  PyTypeObject* type = material_type();
  return type ? box_new(type, std::move(m)) : nullptr;
}

// (key, fraction) pairs of a composition dict, in its iteration order. The items are copied out
// first, so a value whose __float__ changes the dict cannot disturb the walk.
bool read_composition(PyObject* dict, NuclideList& out) {
  Ref items = Ref::steal(PyDict_Items(dict));
  if (!items) return false;
  Py_ssize_t n = PyList_GET_SIZE(items.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    std::string_view key;
    double value = 0;
    if (!to_utf8(PyTuple_GET_ITEM(pair, 0), nullptr, key)) return false;
    if (!to_double(PyTuple_GET_ITEM(pair, 1), nullptr, value)) return false;
    // `key` is a view into the UTF-8 buffer of the Python string, hence the copy. The view
    // survives the float conversion above, which may run Python code, because `items` holds a
    // reference to the pair.
    out.emplace_back(std::string(key), value);
  }
  return true;
}

// Keeps the order of the list, but a name that occurs twice ends up once, with its later value:
// ("Fe", 0.5) followed by ("Fe", 0.2) gives {"Fe": 0.2}. PyDict_SetItem takes its own references,
// so the Refs for key and value may drop theirs after each round.
PyObject* nuclide_dict(const NuclideList& list) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [name, value] : list) {
    Ref v = Ref::steal(PyFloat_FromDouble(value));
    Ref k = Ref::steal(new_str(name));
    if (!v || !k || PyDict_SetItem(d.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return d.release();
}

// Converts everything to C++ values and leaves the check of their content to Material::new_, whose
// error becomes the Python exception. The arguments are converted in the order composition type,
// density, fraction, composition entries, so with several bad arguments the first of these is the
// one reported.
PyObject* material_tp_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[3] = {nullptr, nullptr, nullptr};
    static const Params params("Material", {"composition", "density", "fraction"}, 2);
    if (!params(args, kwargs, argv)) return nullptr;
    if (!PyDict_Check(argv[0])) {
      PyErr_Format(PyExc_TypeError, "argument 'composition' must be dict, not '%.200s'", type_name(argv[0]));
      return nullptr;
    }
    double density = 0;
    if (!to_double(argv[1], "density", density)) return nullptr;
    std::string_view fraction = "mass";
    // An omitted argument stays null and keeps "mass"; an explicit None is not null and goes
    // through the string conversion like other values.
    if (argv[2] && !to_utf8(argv[2], "fraction", fraction)) return nullptr;
    NuclideList composition;
    if (!read_composition(argv[0], composition)) return nullptr;
    auto m = Material::new_(std::move(composition), std::string(fraction), density);
    if (!m) return raise(m.error());
    return new_material(std::move(*m));
  });
}

PyObject* get_density(PyObject* self, void*) { return PyFloat_FromDouble(unbox<Material>(self).density()); }

PyObject* get_composition(PyObject* self, void*) {
  return guarded([&] { return nuclide_dict(unbox<Material>(self).composition()); });
}

PyObject* get_fraction(PyObject* self, void*) { return new_str(unbox<Material>(self).fraction()); }

PyObject* nuclide_mass_fractions(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto& r = unbox<Material>(self).mass_fractions();
    if (!r) return raise(r.error());
    return nuclide_dict(*r);
  });
}

// Shared body of mass_mix and volume_mix. Mix is a template parameter, not a function argument, so
// that each instantiation has its own static `params`. A single one would keep the function name
// of whichever mix was called first and show it for both.
template <auto Mix>
PyObject* mix(const char* fname, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[4] = {};
    static const Params params(fname, {"mat_a", "frac_a", "mat_b", "frac_b"}, 4);  // one per Mix
    if (!params(args, kwargs, argv)) return nullptr;
    const Material* a = material_of(argv[0]);
    if (!a) {
      PyErr_Format(PyExc_TypeError, "argument 'mat_a' must be Material, not '%.200s'", type_name(argv[0]));
      return nullptr;
    }
    double fa = 0, fb = 0;
    if (!to_double(argv[1], "frac_a", fa)) return nullptr;
    const Material* b = material_of(argv[2]);
    if (!b) {
      PyErr_Format(PyExc_TypeError, "argument 'mat_b' must be Material, not '%.200s'", type_name(argv[2]));
      return nullptr;
    }
    if (!to_double(argv[3], "frac_b", fb)) return nullptr;
    // Python callers alternate material and fraction, while the C++ functions take both materials
    // first and then both fractions.
    auto m = Mix(*a, *b, fa, fb);
    if (!m) return raise(m.error());
    return new_material(std::move(*m));
  });
}

PyObject* mass_mix(PyObject*, PyObject* args, PyObject* kwargs) {
  return mix<&Material::mass_mix>("mass_mix", args, kwargs);
}

PyObject* volume_mix(PyObject*, PyObject* args, PyObject* kwargs) {
  return mix<&Material::volume_mix>("volume_mix", args, kwargs);
}

// The state is (pairs, density, fraction), which material_from_state reads back by position.
// Pairs, unlike the dict from nuclide_dict, also preserve a repeated key. The `s#` format passes
// the length, so a key with an embedded null character is not cut short.
PyObject* material_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const Material& m = unbox<Material>(self);
    // The composition as (key, fraction) pairs in its order.
    Ref pairs = Ref::steal(new_list(m.composition(), [](const std::pair<std::string, double>& entry) {
      return Py_BuildValue("(s#d)", entry.first.data(), static_cast<Py_ssize_t>(entry.first.size()),
                           entry.second);
    }));
    if (!pairs) return nullptr;
    Ref fraction = Ref::steal(new_str(m.fraction()));
    if (!fraction) return nullptr;
    return reduce_state(self, Py_BuildValue("(OdO)", pairs.get(), m.density(), fraction.get()));
  });
}

// Rebuilds a Material from the tuple of material_reduce. The values pass through Material::new_
// again, so a state is held to the same checks as constructor arguments. A wrong structure is
// reported by malformed_state, a wrong value by its conversion or by Material::new_.
PyObject* material_from_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = material_type();
    PyObject* fields[3] = {};
    if (!type || !state_fields(type, args, 3, fields)) return nullptr;
    if (!PyList_Check(fields[0])) return malformed_state(type, "composition");
    // The walk uses a snapshot because to_double may run Python code that changes the list, and
    // PyTuple_GET_ITEM does no bounds check.
    Ref items = snapshot(fields[0]);
    if (!items) return nullptr;
    NuclideList composition;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyTuple_GET_ITEM(items.get(), i);
      // This has to precede the PyTuple_GET_ITEM calls below, which check neither the type nor the
      // length of `pair`.
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) return malformed_state(type, "composition");
      std::string_view key;
      double value = 0;
      if (!to_utf8(PyTuple_GET_ITEM(pair, 0), nullptr, key) ||
          !to_double(PyTuple_GET_ITEM(pair, 1), nullptr, value))
        return nullptr;
      composition.emplace_back(std::string(key), value);
    }
    double density = 0;
    std::string_view fraction;
    if (!to_double(fields[1], "density", density) || !to_utf8(fields[2], "fraction", fraction))
      return nullptr;
    auto m = Material::new_(std::move(composition), std::string(fraction), density);
    if (!m) return raise(m.error());
    return new_material(std::move(*m));
  });
}

// Shows the composition as a list of pairs, in stored order and with repeated keys kept. The text
// is therefore no valid constructor call, since the constructor accepts only a dict. An empty
// composition prints as [].
PyObject* material_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const Material& m = unbox<Material>(self);
    std::string s = "Material(composition=[";
    bool first = true;
    for (const auto& [key, value] : m.composition()) {
      if (!first) s += ", ";
      first = false;
      s += '(';
      s += quoted(key);
      s += ", ";
      s += debug(value);
      s += ')';
    }
    s += "], density=" + display(m.density()) + ", fraction='" + m.fraction() + "')";
    return new_str(s);
  });
}

// The null setters make the attributes read-only. `composition` is a new dict on each read, so
// changing it does not change the material.
PyGetSetDef material_getset[] = {
    {"density", get_density, nullptr, "Get the density in g/cm\u00b3.", nullptr},
    {"composition", get_composition, nullptr, "Get the composition as a dict.", nullptr},
    {"fraction", get_fraction, nullptr, "Get the fraction type (\"mass\" or \"atom\").", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The mixers are static methods: they are called on the class and receive no instance, so both
// materials come in as arguments. They need the cfunc cast because they take a third parameter,
// kwargs, which the table's function type lacks.
PyMethodDef material_methods[] = {
    {"nuclide_mass_fractions", nuclide_mass_fractions, METH_NOARGS,
     "nuclide_mass_fractions($self)\n--\n\n"
     "Nuclide mass fractions of the material: a dict nuclide name -> mass fraction, summing to 1.\n"
     "Elements are expanded by natural isotopic abundance and chemical formulas by their atoms."},
    {"mass_mix", cfunc(mass_mix), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "mass_mix(mat_a, frac_a, mat_b, frac_b)\n--\n\n"
     "Mix two materials by mass fraction. Fractions that do not sum to 1 are normalised.\n\n"
     "The density follows the volume-additive rule 1/rho = w_a/rho_a + w_b/rho_b, which is how "
     "dense additives combine with a lower-density matrix when each component keeps its bulk "
     "density."},
    {"volume_mix", cfunc(volume_mix), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "volume_mix(mat_a, frac_a, mat_b, frac_b)\n--\n\n"
     "Mix two materials by volume fraction. Fractions that do not sum to 1 are normalised.\n\n"
     "Each component contributes its volume share times its density to the mixture's density; "
     "the mass fractions follow from those contributions."},
    UMBRA_PICKLE_METHODS(material_reduce, material_from_state),
    {nullptr, nullptr, 0, nullptr},
};

// Comparison and hash belong together: a type that defines its own comparison but no hash would
// become unhashable.
PyType_Slot material_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Material(composition, density, fraction=\"mass\")\n--\n\n"
                       "A material defined by its composition and its density in g/cm\u00b3.\n\n"
                       "Composition keys may be element symbols (\"Fe\"), nuclide names (\"Fe56\") or "
                       "chemical formulas (\"H2O\"); fractions are \"mass\" (default) or \"atom\" "
                       "fractions and need not sum to 1.")},
    {Py_tp_new, reinterpret_cast<void*>(material_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Material>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<Material>)},
    {Py_tp_hash, reinterpret_cast<void*>(value_hash<Material>)},
    {Py_tp_repr, reinterpret_cast<void*>(material_repr)},
    {Py_tp_getset, material_getset},
    {Py_tp_methods, material_methods},
    {0, nullptr},
};

PyTypeObject* material_slot = nullptr;

PyType_Spec material_spec = {
    "umbra_core.Material",
    static_cast<int>(sizeof(MaterialBox)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    material_slots,
};

}  // namespace

PyTypeObject* material_type() { return lazy_type(material_slot, &material_spec); }

// Copies first, so the new Python object shares no box with `m` and may outlive the layer it came
// from.
PyObject* wrap_material(const Material& m) { return new_material(Material(m)); }

// Returns a pointer into the Python object, valid only while the caller keeps `o` alive. For an
// object of another type the result is null with no exception set, so that each caller can name
// its own argument in the TypeError.
const Material* material_of(PyObject* o) {
  PyTypeObject* type = material_type();
  if (!type || !PyObject_TypeCheck(o, type)) return nullptr;
  return &unbox<Material>(o);
}

}  // namespace umbra::py
