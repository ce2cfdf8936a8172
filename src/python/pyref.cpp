#include "pyref.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace umbra::py {

PyObject* internal_error() {
  static PyObject* type = [] {
    return PyErr_NewExceptionWithDoc(
        "umbra_core.InternalError",
        "An internal invariant of umbra_core was broken. Not an Exception: ordinary handlers do "
        "not catch it.",
        PyExc_BaseException, nullptr);
  }();
  // Creating the class can only fail when the interpreter is out of memory.
  return type ? type : PyExc_MemoryError;
}

PyObject* set_error(PyObject* type, std::string_view message) {
  Ref s =
      Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (s) PyErr_SetObject(type, s.get());
  return nullptr;
}

PyObject* raise(const CalcError& e) {
  std::string text;
  try {
    text = message(e);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  Ref s = Ref::steal(new_str(text));
  if (!s) {
    PyErr_SetString(internal_error(), "failed to render an error message");
    return nullptr;
  }
  PyErr_SetObject(PyExc_ValueError, s.get());
  return nullptr;
}

namespace detail {
void signature_format(const char* fname, std::span<const char* const> names, size_t required,
                      std::string& format, std::vector<char*>& kwlist) {
  size_t i = 0;
  for (const char* n : names) {
    if (i == required) format += '|';
    format += 'O';
    kwlist.push_back(const_cast<char*>(n));
    ++i;
  }
  format += ':';
  format += fname;
  kwlist.push_back(nullptr);
}
}  // namespace detail

bool parse_args(const char* fname, PyObject* args, PyObject* kwargs) {
  std::string format;
  std::vector<char*> kwlist;
  detail::signature_format(fname, {}, 0, format, kwlist);
  return PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), kwlist.data());
}

void replace_raised_error(PyObject* type, std::string_view message) {
  PyObject* cause = take_raised_exception();
  set_error(type, message);
  PyObject* exc = take_raised_exception();
  if (!exc) {  // the message could not be made (out of memory): the first error stays
    restore_raised_exception(cause);
    return;
  }
  if (cause) PyException_SetCause(exc, cause);  // takes the reference; sets __suppress_context__
  restore_raised_exception(exc);
}

bool reword_conversion_error(PyObject* type, std::string_view message) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return false;
  replace_raised_error(type, message);
  return true;
}

namespace {
// The module's TypeError for a value that is not a number, as to_double words it.
std::string not_a_float(PyObject* o, const char* argname) {
  if (argname) return std::string("argument '") + argname + "' must be a float, not '" + type_name(o) + "'";
  return std::string("must be real number, not ") + type_name(o);
}
}  // namespace

bool to_double(PyObject* o, const char* argname, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (!PyFloat_Check(o) && !PyLong_Check(o) && !(nb && (nb->nb_float || nb->nb_index))) {
    set_error(PyExc_TypeError, not_a_float(o, argname));
    return false;
  }
  out = PyFloat_AsDouble(o);
  if (!(out == -1.0 && PyErr_Occurred())) return true;
  reword_conversion_error(PyExc_TypeError, not_a_float(o, argname));
  return false;
}

bool to_utf8(PyObject* o, const char* argname, std::string_view& out) {
  if (!PyUnicode_Check(o)) {
    if (argname)
      PyErr_Format(PyExc_TypeError, "argument '%s' must be str, not '%.200s'", argname, type_name(o));
    else
      PyErr_Format(PyExc_TypeError, "expected str, not '%.200s'", type_name(o));
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return false;
  out = std::string_view(s, static_cast<size_t>(n));
  return true;
}

bool sorted_str_keys(PyObject* dict, std::vector<std::string>& out) {
  Ref keys = Ref::steal(PyDict_Keys(dict));
  if (!keys) return false;
  out.clear();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    std::string_view s;
    if (!to_utf8(PyList_GET_ITEM(keys.get(), i), nullptr, s)) return false;
    out.emplace_back(s);
  }
  std::sort(out.begin(), out.end());
  return true;
}

int dict_float(PyObject* d, PyObject* key, double& out) {
  PyObject* v = PyDict_GetItemWithError(d, key);
  if (!v) return PyErr_Occurred() ? -1 : 0;
  Ref hold = Ref::borrow(v);  // a __float__ may drop the dict's reference
  return to_double(v, nullptr, out) ? 1 : -1;
}

PyTypeObject* make_type(PyType_Spec* spec) { return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec)); }

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  const char* name = type->tp_name;
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name);
  return nullptr;
}

}  // namespace umbra::py
