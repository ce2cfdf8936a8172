//! The Python class Layer, and the layers argument of the calculations.

#include <type_traits>

#include "../format.hpp"
#include "bindings.hpp"

namespace umbra::py {

// None counts as success and leaves `out` untouched, so the empty optional that layer_new passes
// in stays empty and means void. A Material is copied into `out`, which then no longer depends on
// the Python object. False comes with a TypeError set.
bool optional_material(PyObject* o, std::optional<Material>& out) {
  if (o == Py_None) return true;
  const Material* m = material_of(o);
  if (!m) {
    PyErr_Format(PyExc_TypeError, "argument 'material' must be Material or None, not '%.200s'", type_name(o));
    return false;
  }
  out = *m;
  return true;
}

namespace {

PyTypeObject* layer_slot = nullptr;

// The type argument is ignored: the spec has no base-type flag, so no subclass can arrive here.
// `material` starts as None, which makes an omitted argument and an explicit None the same. The
// range check comes last, so a material of the wrong type is reported before a thickness of 0.
PyObject* layer_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[2] = {nullptr, Py_None};
    static const Params params("Layer", {"thickness", "material"}, 1);
    if (!params(args, kwargs, argv)) return nullptr;
    double thickness = 0;
    if (!to_double(argv[0], "thickness", thickness)) return nullptr;
    std::optional<Material> material;
    if (!optional_material(argv[1], material)) return nullptr;
    // The negated comparison also refuses NaN, for which `thickness > 0` is false, along with 0
    // and negative values.
    if (!(thickness > 0)) return raise(err::InvalidThickness{thickness});
    return box_new(layer_type(), types::Layer{std::move(material), thickness});
  });
}

PyObject* layer_thickness(PyObject* self, void*) {
  return PyFloat_FromDouble(unbox<types::Layer>(self).thickness);
}

// Each read of a filled layer wraps a fresh copy, so `layer.material is layer.material` is False.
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

// The state is (thickness, material), in the constructor's parameter order. `material` holds its
// own reference in both branches, and Py_BuildValue's `O` takes another, so dropping ours on
// return leaves the tuple intact.
PyObject* layer_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto& layer = unbox<types::Layer>(self);
    Ref material = layer.material ? Ref::steal(wrap_material(*layer.material)) : Ref::borrow(Py_None);
    if (!material) return nullptr;
    return reduce_state(self, Py_BuildValue("(dO)", layer.thickness, material.get()));
  });
}

// The extra parentheses keep the comma between the template arguments from splitting the macro
// argument. The 2 matches the two entries of the state that layer_reduce builds.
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

// Cost estimate that callers compare with kReleaseWork. A void layer counts 1 and a filled one 1
// plus its number of nuclides: one void layer and one material of 2 nuclides give 1 + 3 = 4, and
// with 100 energies and 1 repeat the result is 400.
double kernel_work(std::span<const types::Layer> layers, size_t energies, double repeats) {
  double nuclides = 0;
  for (const auto& layer : layers)
    nuclides += layer.material ? 1.0 + static_cast<double>(layer.material->nuclides().size()) : 1.0;
  return nuclides * static_cast<double>(energies) * repeats;
}

namespace {
template <class List>
bool copy_layers(PyObject* seq, const char* argname, List& out) {
  // str and bytes also pass PySequence_Check, so they are tested first; otherwise the caller would
  // see a complaint about element 0 instead of the argument.
  if (PyUnicode_Check(seq) || PyBytes_Check(seq) || !PySequence_Check(seq)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be a sequence of Layer, not '%.200s'", argname,
                 type_name(seq));
    return false;
  }
  // For a list this is the list itself, not a copy, so `elements` is valid only while nobody
  // resizes it. The loop below does type checks and C++ copies and converts no values through
  // Python code; keep it that way or take a snapshot.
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

}  // namespace umbra::py
