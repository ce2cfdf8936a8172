#pragma once
//! The small RAII layer between the core and the CPython C API: owning references, argument
//! parsing, conversion helpers, and the single rule that turns core errors into Python
//! exceptions.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "../stop.hpp"

namespace umbra::py {

//! An owned (strong) reference; released on scope exit.
class Ref {
 public:
  Ref() = default;
  //! Takes over a new reference (may be null after a failed API call).
  static Ref steal(PyObject* o) { return Ref(o); }
  //! Adds a reference to a borrowed object.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  //! Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

//! The module's internal-failure exception (derives directly from BaseException).
PyObject* internal_error();

//! Raises `type` with a message that may carry the caller's text (embedded NULs kept, unlike
//! PyErr_SetString); returns null for convenience.
PyObject* set_error(PyObject* type, std::string_view message);

//! Raises a core error as ValueError with its message; returns null for convenience.
PyObject* raise(const CalcError& e);

//! Runs a binding body, turning escaping C++ exceptions into Python exceptions:
//! std::bad_alloc becomes MemoryError, anything else the internal-failure exception.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(internal_error(), e.what());
  } catch (...) {
    PyErr_SetString(internal_error(), "unknown internal failure");
  }
  return decltype(body())();
}

//! Runs body() without the interpreter lock, which is taken back on return and on exceptions.
//! The body must not touch Python objects.
template <class F>
auto without_gil(F&& body) -> decltype(body()) {
  struct Release {
    PyThreadState* state = PyEval_SaveThread();
    ~Release() { PyEval_RestoreThread(state); }
  } release;
  return body();
}

//! Runs body(stop) without the interpreter lock, like without_gil. The StopCheck it hands the body
//! takes the lock back at most every 50 ms to run Python's signal handlers and answers true once
//! one of them raised (Ctrl-C: KeyboardInterrupt), which stays set for the caller to return. The
//! clock is read on every `stride`-th poll only: the stride doubles while reads come
//! less than 1 ms apart (up to 64) and halves when they come further apart, so that fine-grained loops (a
//! line of a spectrum) do not pay a clock read each and coarse ones are still seen in time.
template <class F>
auto without_gil_interruptible(F&& body) -> decltype(body(std::declval<const StopCheck&>())) {
  using Clock = std::chrono::steady_clock;
  struct State {
    PyThreadState* thread = PyEval_SaveThread();
    Clock::time_point last = Clock::now();
    Clock::time_point next = last + std::chrono::milliseconds(50);
    unsigned polls = 0, stride = 1;
    bool stopped = false;
    ~State() { PyEval_RestoreThread(thread); }
  } state;
  StopCheck stop = [&state] {
    if (state.stopped) return true;
    if (++state.polls < state.stride) return false;
    state.polls = 0;
    auto now = Clock::now();
    if (now - state.last < std::chrono::milliseconds(1))
      state.stride = std::min(2 * state.stride, 64u);
    else
      state.stride = std::max(state.stride / 2, 1u);
    state.last = now;
    if (now < state.next) return false;
    state.next = now + std::chrono::milliseconds(50);
    PyEval_RestoreThread(state.thread);
    state.stopped = PyErr_CheckSignals() < 0;
    state.thread = PyEval_SaveThread();
    return state.stopped;
  };
  return body(stop);
}

//! Runs body(stop) like without_gil_interruptible when `release` (work worth handing the lock to
//! other threads: tens of microseconds or more), otherwise with the lock held and a check that never
//! stops. The caller tests PyErr_Occurred() afterwards: it is set only when a signal handler raised
//! (Ctrl-C), and the body's result is then to be discarded.
template <class F>
auto maybe_without_gil(bool release, F&& body) -> decltype(body(std::declval<const StopCheck&>())) {
  if (release) return without_gil_interruptible(std::forward<F>(body));
  return body(StopCheck{});
}

//! A snapshot of a sequence's items: a new tuple (the tuple itself when given one). The caller's
//! code (a __float__, __eq__ or __hash__ run while items are converted) cannot change it, and it
//! holds every item strongly. Null with the interpreter's error when the object does not iterate.
inline Ref snapshot(PyObject* seq) { return Ref::steal(PySequence_Tuple(seq)); }

//! The parameters of a callable by the names of its text signature, the first `required` of them
//! required: parsed as PyArg_ParseTupleAndKeywords parses an "O…|O…:fname" format, with the same
//! errors, but with the keyword names interned once (on the first call) and matched by identity.
//! Declared as a function-local static, so that nothing is built per call. `out` (one entry per
//! name) receives borrowed references; optional parameters that were not given stay as set by the
//! caller, and nothing changes on failure.
class Params {
 public:
  static constexpr size_t kMaxNames = 16;
  Params(const char* fname, std::initializer_list<const char*> names, size_t required);

  //! Arguments of a METH_FASTCALL | METH_KEYWORDS call (or a vectorcall).
  template <size_t N>
  bool operator()(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* (&out)[N]) const {
    return parse(args, nargs, kwnames, out, N);
  }
  //! Arguments of a METH_VARARGS | METH_KEYWORDS call: a tuple and a dict (or null).
  template <size_t N>
  bool operator()(PyObject* args, PyObject* kwargs, PyObject* (&out)[N]) const {
    return parse_tuple(args, kwargs, out, N);
  }
  //! A callable without parameters: any argument is a TypeError.
  bool operator()(PyObject* args, PyObject* kwargs) const { return parse_tuple(args, kwargs, nullptr, 0); }

 private:
  bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out, size_t n) const;
  bool parse_tuple(PyObject* args, PyObject* kwargs, PyObject** out, size_t n) const;
  bool match(PyObject* const* args, Py_ssize_t nargs, PyObject* const* keys, PyObject* const* values,
             Py_ssize_t nkw, PyObject** out, size_t n) const;
  bool intern() const;

  const char* fname_;
  std::array<const char*, kMaxNames> names_{};
  size_t count_ = 0;
  size_t required_ = 0;
  mutable std::array<PyObject*, kMaxNames> keys_{};  // interned names, set on the first call
};

//! Converts a number (float, int or anything with __float__ / __index__) to double; a non-number
//! raises TypeError naming the argument (without a name: "must be real number, not T"). A
//! TypeError or ValueError raised by the value's own __float__ or __index__ becomes that same
//! TypeError with the caller's exception as its __cause__; anything else it raises (an interrupt,
//! MemoryError, OverflowError of an int beyond the float range) propagates unchanged.
bool to_double(PyObject* o, const char* argname, double& out);

//! Replaces the error being raised by `type`(message), the replaced exception kept as __cause__.
void replace_raised_error(PyObject* type, std::string_view message);

//! The one rule for a conversion that ran the caller's code: when the error being raised is a
//! TypeError or ValueError, it is replaced by `type`(message) with the caller's exception as
//! __cause__, and true is returned; any other error stays as it is, and false is returned.
bool reword_conversion_error(PyObject* type, std::string_view message);

//! Views a str as UTF-8; a non-str raises TypeError naming the argument.
bool to_utf8(PyObject* o, const char* argname, std::string_view& out);

//! A new list of make(item) for each item (make returns a new reference or null).
template <class T, class F>
PyObject* new_list(const std::vector<T>& items, F&& make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = make(items[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

//! The keys of a dict as UTF-8 strings (TypeError for a non-str key), sorted by byte order.
bool sorted_str_keys(PyObject* dict, std::vector<std::string>& out);

//! float(d[key]) when the key is present, converted by to_double's rule (the value is held while its
//! __float__ runs): 1 found, 0 absent, -1 error (set).
int dict_float(PyObject* d, PyObject* key, double& out);

//! A new Python str from UTF-8 bytes.
inline PyObject* new_str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

//! The exception being raised, taken out of the error indicator (a new reference; null when none
//! is set). PyErr_GetRaisedException from CPython 3.12 on; before it, the normalised value of the
//! (type, value, traceback) triple, its traceback attached.
inline PyObject* take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}
//! Raises `exc` again (the reference is taken over): the counterpart of take_raised_exception.
inline void restore_raised_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

//! The raw type name of an object, for messages.
inline const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

//! A new heap type from a spec, kept for the life of the process (created on first use).
PyTypeObject* make_type(PyType_Spec* spec);
//! The type in `slot`, created from `spec` on first use.
inline PyTypeObject* lazy_type(PyTypeObject*& slot, PyType_Spec* spec) {
  if (!slot) slot = make_type(spec);
  return slot;
}
//! Casts any C function to the PyCFunction slot type.
template <class F>
PyCFunction cfunc(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

//! tp_new for classes without a Python constructor.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace umbra::py

namespace umbra::py {

//! A Python object that owns one C++ value by value.
template <class T>
struct Box {
  PyObject_HEAD alignas(T) unsigned char storage[sizeof(T)];
  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

//! The value inside an object known to be a Box<T>.
template <class T>
T& unbox(PyObject* o) {
  return reinterpret_cast<Box<T>*>(o)->value();
}

//! Allocates an instance of `type` and moves `v` into it.
template <class T>
PyObject* box_new(PyTypeObject* type, T&& v) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  new (reinterpret_cast<Box<T>*>(o)->storage) T(std::move(v));
  return o;
}

//! tp_dealloc for Box<T> heap types.
template <class T>
void box_dealloc(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  unbox<T>(o).~T();
  type->tp_free(o);
  Py_DECREF(type);
}

}  // namespace umbra::py
