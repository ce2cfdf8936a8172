//! The persistence of BuildupResult: to_dict and from_dict, and JSON files written atomically
//! (through a temporary file renamed over the target, symbolic links kept) and read back.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "py_buildup.hpp"

namespace umbra::py {

namespace {

// Chains to the exception being raised, as its __cause__, the operating system's own error for
// `path`: OSError(code, strerror, path), whose `filename` names the file and which tracebacks show.
// The raised exception keeps its fixed message (setting its own `filename` would change str(e)).
void chain_os_error(int code, const char* path) {
  PyObject* exc = take_raised_exception();
  if (!exc) return;
  Ref name = Ref::steal(PyUnicode_DecodeFSDefault(path));
  PyObject* cause =
      name ? PyObject_CallFunction(PyExc_OSError, "isO", code, std::strerror(code), name.get()) : nullptr;
  if (cause)
    PyException_SetCause(exc, cause);  // takes the reference
  else
    PyErr_Clear();  // the cause is a courtesy: the raised error is what matters
  restore_raised_exception(exc);
}

// OSError(errno, "<description> (os error N)"): the errno picks the subclass (FileNotFoundError …).
void raise_os_error(int code, const char* path) {
  std::string text = std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
  Ref args = Ref::steal(Py_BuildValue("(is)", code, text.c_str()));
  if (args) PyErr_SetObject(PyExc_OSError, args.get());
  chain_os_error(code, path);
}

// d[key] when present (it must be a dict), otherwise a new empty dict.
PyObject* dict_get_or_new(PyObject* d, const char* key) {
  PyObject* v = PyDict_GetItemString(d, key);  // borrowed
  if (!v) {
    if (PyErr_Occurred()) return nullptr;
    return PyDict_New();
  }
  if (!PyDict_Check(v)) {
    PyErr_Format(PyExc_TypeError, "'%s' must be dict, not '%.200s'", key, type_name(v));
    return nullptr;
  }
  return Ref::borrow(v).release();
}

PyObject* to_dict_of(PyObject* self) {
  auto* r = as_result(self);
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (int i = 0; i < 4; ++i)
    if (PyDict_SetItemString(d.get(), kDictNames[i], r->dicts[i]) < 0) return nullptr;
  Ref ot = Ref::steal(PyFloat_FromDouble(r->optical_thickness));
  Ref ss = Ref::steal(PyFloat_FromDouble(r->source_strength));
  if (!ot || !ss || PyDict_SetItemString(d.get(), "optical_thickness", ot.get()) < 0 ||
      PyDict_SetItemString(d.get(), "source_strength", ss.get()) < 0)
    return nullptr;
  return d.release();
}

PyObject* from_dict_of(PyObject* d) {
  if (!PyDict_Check(d)) {
    PyErr_Format(PyExc_TypeError, "argument 'd' must be dict, not '%.200s'", type_name(d));
    return nullptr;
  }
  bool any = false;
  for (const char* name : kDictNames) {
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key) return nullptr;
    int has = PyDict_Contains(d, key.get());
    if (has < 0) return nullptr;
    if (has) {
      any = true;
      break;
    }
  }
  if (!any) {
    PyErr_SetString(PyExc_ValueError,
                    "BuildupResult.from_dict: dict missing all of 'mc', 'mc_std_dev', 'pk', 'buildup' - "
                    "looks like a malformed or wrong-shape payload.");
    return nullptr;
  }
  double numbers[2] = {0.0, 1.0};
  const char* number_keys[2] = {"optical_thickness", "source_strength"};
  for (int i = 0; i < 2; ++i) {
    PyObject* v = PyDict_GetItemString(d, number_keys[i]);
    if (!v) continue;
    numbers[i] = PyFloat_AsDouble(v);
    if (numbers[i] == -1.0 && PyErr_Occurred()) return nullptr;
  }
  Ref dicts[4];
  for (int i = 0; i < 4; ++i) {
    dicts[i] = Ref::steal(dict_get_or_new(d, kDictNames[i]));
    if (!dicts[i]) return nullptr;
  }
  for (int i = 0; i < 4; ++i)
    if (!validate_float_dict(kDictNames[i], dicts[i].get())) return nullptr;
  PyObject* held[4] = {dicts[0].release(), dicts[1].release(), dicts[2].release(), dicts[3].release()};
  return new_buildup_result(held, numbers[0], numbers[1]);
}

// The file-system path of a str or path-like argument, as bytes.
bool fs_path(PyObject* o, Ref& out) {
  PyObject* bytes = nullptr;
  if (!PyUnicode_FSConverter(o, &bytes)) return false;
  out = Ref::steal(bytes);
  return true;
}

// The file a save replaces: `path`, or for a symbolic link the file it finally names (links
// followed up to 40 deep, relative targets taken from the link's directory), so that the link
// stays and its target is replaced. Empty with errno set when a link cannot be read.
std::string save_target(const char* path) {
  std::string target = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return {};
    link.resize(static_cast<size_t>(n));
    auto slash = target.rfind('/');
    if (!link.empty() && link[0] != '/' && slash != std::string::npos)
      link = target.substr(0, slash + 1) + link;
    target = std::move(link);
  }
  errno = ELOOP;
  return {};
}

// Writes `data` to `path` through a temporary file in the same directory renamed over it, so a
// failure midway leaves any previous file intact. A symbolic link is followed (its target is
// replaced, the link kept); an existing target that is not a regular file (a directory, device,
// FIFO or socket) is refused untouched.
bool write_atomically(const char* path, std::string_view data) {
  enum class Refusal { None, NotRegular };
  Refusal refusal = Refusal::None;
  std::string target;
  int code = without_gil([&] {
    target = save_target(path);
    if (target.empty()) return errno ? errno : EINVAL;
    struct stat existing;
    bool exists = stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return EISDIR;
    if (exists && !S_ISREG(existing.st_mode)) {
      refusal = Refusal::NotRegular;
      return EINVAL;
    }
    auto slash = target.rfind('/');
    std::string tmp =
        (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + ".umbra-save-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return errno;
    mode_t mode;
    if (exists) {
      mode = existing.st_mode & 07777;  // a replaced file keeps its permissions
    } else {
      mode_t mask = umask(0);
      umask(mask);
      mode = 0666 & ~mask;
    }
    int error = 0;
    size_t done = 0;
    while (error == 0 && done < data.size()) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n >= 0)
        done += static_cast<size_t>(n);
      else if (errno != EINTR)
        error = errno;
    }
    if (error == 0 && fchmod(fd, mode) != 0) error = errno;
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(tmp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) unlink(tmp.c_str());
    return error;
  });
  if (refusal == Refusal::NotRegular) {
    std::string text = "not a regular file, refusing to replace it: " + target;
    Ref args = Ref::steal(Py_BuildValue("(is)", code, text.c_str()));
    if (args) PyErr_SetObject(PyExc_OSError, args.get());
    chain_os_error(code, target.c_str());
    return false;
  }
  if (code != 0) {
    raise_os_error(code, path);
    return false;
  }
  return true;
}

bool read_file(const char* path, std::string& out) {
  int code = without_gil([&] {
    FILE* f = std::fopen(path, "rb");
    if (!f) return errno;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int error = std::ferror(f) ? (errno ? errno : EIO) : 0;
    std::fclose(f);
    return error;
  });
  if (code) {
    raise_os_error(code, path);
    return false;
  }
  return true;
}

}  // namespace

PyObject* buildup_result_to_dict(PyObject* self, PyObject*) {
  return guarded([&] { return to_dict_of(self); });
}

PyObject* buildup_result_from_dict(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1] = {};
    if (!parse_args("from_dict", args, kwargs, {"d"}, 1, argv)) return nullptr;
    return from_dict_of(argv[0]);
  });
}

PyObject* buildup_result_save(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[2] = {};
    if (!parse_args("save", args, kwargs, {"results", "path"}, 2, argv)) return nullptr;
    if (PyUnicode_Check(argv[0]) || !PySequence_Check(argv[0])) {
      PyErr_Format(PyExc_TypeError, "argument 'results' must be a sequence of BuildupResult, not '%.200s'",
                   type_name(argv[0]));
      return nullptr;
    }
    Ref path;
    if (!fs_path(argv[1], path)) return nullptr;
    Ref items = snapshot(argv[0]);
    if (!items) return nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    Ref list = Ref::steal(PyList_New(n));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GET_ITEM(items.get(), i);
      if (!PyObject_TypeCheck(item, buildup_result_type())) {
        PyErr_Format(PyExc_TypeError, "argument 'results': element %zd must be BuildupResult, not '%.200s'",
                     i, type_name(item));
        return nullptr;
      }
      PyObject* d = to_dict_of(item);
      if (!d) return nullptr;
      PyList_SET_ITEM(list.get(), i, d);
    }
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    Ref dumps = json ? Ref::steal(PyObject_GetAttrString(json.get(), "dumps")) : Ref();
    Ref kw = Ref::steal(Py_BuildValue("{s:i}", "indent", 2));
    Ref call_args = Ref::steal(PyTuple_Pack(1, list.get()));
    if (!dumps || !kw || !call_args) return nullptr;
    Ref text = Ref::steal(PyObject_Call(dumps.get(), call_args.get(), kw.get()));
    if (!text) return nullptr;
    std::string_view utf8;
    if (!to_utf8(text.get(), nullptr, utf8)) return nullptr;
    if (!write_atomically(PyBytes_AS_STRING(path.get()), utf8)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* buildup_result_load(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1] = {};
    if (!parse_args("load", args, kwargs, {"path"}, 1, argv)) return nullptr;
    Ref path;
    if (!fs_path(argv[0], path)) return nullptr;
    std::string bytes;
    if (!read_file(PyBytes_AS_STRING(path.get()), bytes)) return nullptr;
    Ref text =
        Ref::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
    if (!text) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
      PyErr_Clear();
      PyErr_SetString(PyExc_OSError, "stream did not contain valid UTF-8");
      chain_os_error(EILSEQ, PyBytes_AS_STRING(path.get()));
      return nullptr;
    }
    bytes.clear();
    bytes.shrink_to_fit();
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    Ref loads = json ? Ref::steal(PyObject_GetAttrString(json.get(), "loads")) : Ref();
    if (!loads) return nullptr;
    Ref data = Ref::steal(PyObject_CallOneArg(loads.get(), text.get()));
    if (!data) return nullptr;
    if (!PyList_Check(data.get())) {
      PyErr_Format(PyExc_TypeError, "expected a JSON array of BuildupResult objects, got '%.200s'",
                   type_name(data.get()));
      return nullptr;
    }
    Py_ssize_t n = PyList_GET_SIZE(data.get());
    Ref out = Ref::steal(PyList_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(data.get(), i);
      if (!PyDict_Check(item)) {
        PyErr_Format(PyExc_TypeError, "element %zd must be a JSON object, got '%.200s'", i, type_name(item));
        return nullptr;
      }
      PyObject* r = from_dict_of(item);
      if (!r) return nullptr;
      PyList_SET_ITEM(out.get(), i, r);
    }
    return out.release();
  });
}

}  // namespace umbra::py
