//! What the classes share: pickling and copying by state, the scale argument, read-only
//! attributes, float sequences.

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

}  // namespace umbra::py
