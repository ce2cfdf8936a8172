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

Params::Params(const char* fname, std::initializer_list<const char*> names, size_t required)
    : fname_(fname), count_(std::min(names.size(), kMaxNames)), required_(required) {
  std::copy_n(names.begin(), count_, names_.begin());
}

bool Params::intern() const {
  if (keys_[0] || count_ == 0) return true;
  std::array<PyObject*, kMaxNames> keys{};
  for (size_t i = 0; i < count_; ++i) {
    keys[i] = PyUnicode_InternFromString(names_[i]);
    if (!keys[i]) {
      for (size_t k = 0; k < i; ++k) Py_DECREF(keys[k]);
      return false;
    }
  }
  keys_ = keys;  // held for the life of the process
  return true;
}

bool Params::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                   size_t n) const {
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  return match(args, nargs, nkw ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr, args + nargs, nkw, out, n);
}

bool Params::parse_tuple(PyObject* args, PyObject* kwargs, PyObject** out, size_t n) const {
  Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  std::vector<PyObject*> keys, values;
  if (nkw) {
    keys.reserve(static_cast<size_t>(nkw));
    values.reserve(static_cast<size_t>(nkw));
    PyObject *key = nullptr, *value = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(kwargs, &pos, &key, &value);) {
      keys.push_back(key);
      values.push_back(value);
    }
  }
  return match(&PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), keys.data(), values.data(), nkw, out, n);
}

// The rules of the interpreter's keyword parsing for a format of objects only ("O…|O…:fname", no
// positional-only or keyword-only parameters), error for error.
bool Params::match(PyObject* const* args, Py_ssize_t nargs, PyObject* const* keys, PyObject* const* values,
                   Py_ssize_t nkw, PyObject** out, size_t n) const {
  if (n != count_) {
    PyErr_Format(PyExc_SystemError, "%s(): %zu argument slots for %zu parameters", fname_, n, count_);
    return false;
  }
  const auto len = static_cast<Py_ssize_t>(count_);
  if (nargs + nkw > len) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes at most %zd %sargument%s (%zd given)", fname_, len,
                 nargs == 0 ? "keyword " : "", len == 1 ? "" : "s", nargs + nkw);
    return false;
  }
  if (nkw == 0 && nargs >= static_cast<Py_ssize_t>(required_)) {  // positional only: the usual call
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    return true;
  }
  if (nkw && !intern()) return false;
  // The value given by name for parameter i, or null.
  auto by_name = [&](Py_ssize_t i) -> PyObject* {
    for (Py_ssize_t k = 0; k < nkw; ++k)
      if (keys[k] == keys_[static_cast<size_t>(i)]) return values[k];
    for (Py_ssize_t k = 0; k < nkw; ++k)
      if (PyUnicode_Check(keys[k]) &&
          PyUnicode_CompareWithASCIIString(keys[k], names_[static_cast<size_t>(i)]) == 0)
        return values[k];
    return nullptr;
  };
  std::array<PyObject*, kMaxNames> found{};
  Py_ssize_t left = nkw;
  for (Py_ssize_t i = 0; i < len; ++i) {
    PyObject* current = nullptr;
    if (i < nargs) {
      current = args[i];
    } else if (left) {
      current = by_name(i);
      if (current) --left;
    }
    if (current) {
      found[static_cast<size_t>(i)] = current;
      continue;
    }
    if (i < static_cast<Py_ssize_t>(required_)) {
      PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %zd)", fname_,
                   names_[static_cast<size_t>(i)], i + 1);
      return false;
    }
    if (!left) break;
  }
  if (left) {
    for (Py_ssize_t i = 0; i < nargs; ++i)
      if (by_name(i)) {
        PyErr_Format(PyExc_TypeError, "argument for %.200s() given by name ('%s') and position (%zd)", fname_,
                     names_[static_cast<size_t>(i)], i + 1);
        return false;
      }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (!PyUnicode_Check(keys[k])) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return false;
      }
      bool known = false;
      for (size_t i = 0; i < count_ && !known; ++i)
        known = keys[k] == keys_[i] || PyUnicode_CompareWithASCIIString(keys[k], names_[i]) == 0;
      if (!known) {
        PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %.200s()", keys[k], fname_);
        return false;
      }
    }
  }
  for (size_t i = 0; i < count_; ++i)
    if (found[i]) out[i] = found[i];
  return true;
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
