//! The persistence of BuildupResult: to_dict and from_dict, and JSON files written atomically
//! (through a temporary file renamed over the target, symbolic links kept) and read back.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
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

// d[key] as a new reference (held while caller code runs: a __float__ may delete the entry), or
// null: absent (no error) or an error set.
Ref dict_item(PyObject* d, const char* key) {
  Ref k = Ref::steal(PyUnicode_FromString(key));
  if (!k) return Ref();
  return Ref::borrow(PyDict_GetItemWithError(d, k.get()));
}

// d[key] when present (it must be a dict), otherwise a new empty dict.
PyObject* dict_get_or_new(PyObject* d, const char* key) {
  Ref held = dict_item(d, key);
  PyObject* v = held.get();
  if (!v) {
    if (PyErr_Occurred()) return nullptr;
    return PyDict_New();
  }
  if (!PyDict_Check(v)) {
    PyErr_Format(PyExc_TypeError, "'%s' must be dict, not '%.200s'", key, type_name(v));
    return nullptr;
  }
  return held.release();
}

// A number field of a record dict (optical_thickness, source_strength): the conversion rule of
// to_double for a caller's dict; from a JSON file, true and false are refused, an integer beyond the
// float range is a ValueError and any other failure a TypeError, each naming the field.
bool number_field(PyObject* value, const char* name, FloatSource source, double& out) {
  if (source == FloatSource::Caller) return to_double(value, nullptr, out);
  std::string field = std::string("BuildupResult.") + name;
  if (PyBool_Check(value)) {
    set_error(PyExc_TypeError, field + " must be float, got bool");
    return false;
  }
  if (to_double(value, nullptr, out)) return true;
  if (PyErr_ExceptionMatches(PyExc_OverflowError))
    replace_raised_error(PyExc_ValueError, field + " is beyond the float range");
  else if (PyErr_ExceptionMatches(PyExc_TypeError))
    replace_raised_error(PyExc_TypeError, field + " must be float, got " + type_name(value));
  return false;
}

PyObject* to_dict_of(PyObject* self) {
  auto* r = as_result(self);
  std::array<Ref, kRecordTables> dicts;
  if (!held_dicts(self, dicts)) return nullptr;
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (size_t i = 0; i < kRecordTables; ++i)
    if (PyDict_SetItemString(d.get(), kDictNames[i], dicts[i].get()) < 0) return nullptr;
  Ref ot = Ref::steal(PyFloat_FromDouble(r->optical_thickness));
  Ref ss = Ref::steal(PyFloat_FromDouble(r->source_strength));
  if (!ot || !ss || PyDict_SetItemString(d.get(), "optical_thickness", ot.get()) < 0 ||
      PyDict_SetItemString(d.get(), "source_strength", ss.get()) < 0)
    return nullptr;
  return d.release();
}

PyObject* from_dict_of(PyObject* d, FloatSource source) {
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
    Ref v = dict_item(d, number_keys[i]);
    if (!v) {
      if (PyErr_Occurred()) return nullptr;
      continue;
    }
    if (!number_field(v.get(), number_keys[i], source, numbers[i])) return nullptr;
  }
  Ref dicts[4];
  for (int i = 0; i < 4; ++i) {
    dicts[i] = Ref::steal(dict_get_or_new(d, kDictNames[i]));
    if (!dicts[i]) return nullptr;
  }
  for (int i = 0; i < 4; ++i)
    if (!validate_float_dict(kDictNames[i], dicts[i].get(), source)) return nullptr;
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

// Runs a system call without the interpreter lock, retrying it when a signal interrupts it after
// Python's signal handlers have run (PEP 475): -1 with errno kept when it fails otherwise, and -1
// with the handler's exception set (Ctrl-C: KeyboardInterrupt) when a handler raises.
template <class F>
auto retry_on_signal(F&& call) -> decltype(call()) {
  for (;;) {
    int error = 0;
    auto result = without_gil([&] {
      auto r = call();
      error = errno;  // taking the lock back may change errno
      return r;
    });
    if (result >= 0 || error != EINTR) {
      errno = error;
      return result;
    }
    if (PyErr_CheckSignals() < 0) return decltype(result){-1};
  }
}

// Closes a file descriptor on scope exit.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// A temporary file beside the target, created exclusively in the directory `dirfd`: its name is
// written to `name`; -1 with errno on failure.
int open_temporary(int dirfd, std::string& name) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = ".umbra-save-";
    for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    int fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Writes `data` to `path` through a temporary file in the same directory renamed over it, so a
// failure midway leaves any previous file intact. A symbolic link is followed (its target is
// replaced, the link kept); an existing target that is not a regular file (a directory, device,
// FIFO or socket) is refused untouched. The target's directory is opened once and the check is
// made again on it immediately before the rename; a new target is put in place only if nothing
// appeared there meanwhile (Linux's RENAME_NOREPLACE). What remains is the moment between that last
// check and the rename over an existing file: a special file moved onto the target then is
// replaced, as with any rename-based save.
bool write_atomically(const char* path, std::string_view data) {
  enum class Refusal { None, NotRegular };
  Refusal refusal = Refusal::None;
  std::string target;
  int code = without_gil([&] {
    target = save_target(path);
    if (target.empty()) return errno ? errno : EINVAL;
    auto slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // O_PATH: enough for the *at calls, and needs no read permission on the directory.
    int dirfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return errno;
    FdCloser dir_closer{dirfd};
    // What a rename would replace now: 0 nothing there, 1 a regular file, or a negated errno
    // (EISDIR, or EINVAL with the refusal noted for any other kind of file).
    auto check = [&](struct stat& st) -> int {
      if (fstatat(dirfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -errno;
      if (S_ISREG(st.st_mode)) return 1;
      if (S_ISDIR(st.st_mode)) return -EISDIR;
      refusal = Refusal::NotRegular;
      return -EINVAL;
    };
    struct stat existing;
    int state = check(existing);
    if (state < 0) return -state;
    std::string tmp;
    int fd = open_temporary(dirfd, tmp);
    if (fd < 0) return errno;
    mode_t mode;
    if (state == 1) {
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
    // The last look, on the same directory, right before the rename.
    bool renamed = false;
    for (int attempt = 0; error == 0 && !renamed && attempt < 2; ++attempt) {
      struct stat now;
      state = check(now);
      if (state < 0) {
        error = -state;
        break;
      }
      if (state == 0) {
        if (renameat2(dirfd, tmp.c_str(), dirfd, base.c_str(), RENAME_NOREPLACE) == 0) {
          renamed = true;
          break;
        }
        if (errno == EEXIST) continue;  // something appeared: look at it again
        if (errno != EINVAL && errno != ENOSYS) {
          error = errno;
          break;
        }
        // A file system without RENAME_NOREPLACE: the plain rename below.
      }
      if (renameat(dirfd, tmp.c_str(), dirfd, base.c_str()) != 0)
        error = errno;
      else
        renamed = true;
    }
    // Entries that kept appearing and vanishing under the target: report it rather than claim a save.
    if (error == 0 && !renamed) error = EEXIST;
    if (error != 0) unlinkat(dirfd, tmp.c_str(), 0);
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

// Resizes a str that is ours alone; on failure (MemoryError set) the str is left as it was, and
// still ours to release.
bool resize_text(Ref& text, Py_ssize_t length) {
  PyObject* p = text.release();
  int failed = PyUnicode_Resize(&p, length);
  text = Ref::steal(p);
  return failed == 0;
}

// How much load() reads by default: 1 GiB.
constexpr Py_ssize_t kDefaultLoadLimit = Py_ssize_t{1} << 30;

// The ValueError of a file larger than load's limit.
void raise_too_large(const char* path, Py_ssize_t limit, bool stream) {
  std::string text = std::string("BuildupResult.load: ") + path +
                     (stream ? " gave more than " : " is larger than ") + "the limit of " +
                     std::to_string(limit) + " bytes (max_bytes)";
  set_error(PyExc_ValueError, text);
}

// The text of the file at `path`, at most `limit` bytes, as a str. The bytes are read straight
// into the str's own storage, in chunks, with the interpreter lock released during each read and
// Python's signal handlers run between chunks (Ctrl-C stops an endless stream), so the peak memory
// is about the file's size; only a file with non-ASCII bytes is decoded into a second copy. A
// regular file over the limit is refused from its size before anything is read, a stream once it
// passes the limit.
Ref read_text(const char* path, Py_ssize_t limit) {
  int fd = retry_on_signal([&] { return open(path, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    if (!PyErr_Occurred()) raise_os_error(errno, path);
    return Ref();
  }
  FdCloser closer{fd};
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > limit) {
    raise_too_large(path, limit, false);
    return Ref();
  }
  // One byte beyond the expected end, so that the end of the file is seen without a regrowth.
  constexpr Py_ssize_t kChunk = Py_ssize_t{1} << 20;
  Py_ssize_t capacity = regular ? static_cast<Py_ssize_t>(st.st_size) + 1 : std::min(kChunk, limit + 1);
  Ref held = Ref::steal(PyUnicode_New(capacity, 127));
  if (!held) return Ref();
  Py_ssize_t size = 0;
  for (;;) {
    if (size == capacity) {
      if (size > limit) {
        raise_too_large(path, limit, true);
        return Ref();
      }
      Py_ssize_t grown = capacity <= (limit + 1) / 2 ? capacity * 2 : limit + 1;
      if (!resize_text(held, grown)) return Ref();
      capacity = grown;
    }
    auto* buffer = static_cast<char*>(PyUnicode_DATA(held.get()));
    auto want = static_cast<size_t>(std::min(capacity - size, kChunk));
    ssize_t n = retry_on_signal([&] { return read(fd, buffer + size, want); });
    if (n < 0) {
      if (!PyErr_Occurred()) raise_os_error(errno, path);
      return Ref();
    }
    if (n == 0) break;
    size += n;
    if (size > limit) {
      raise_too_large(path, limit, true);
      return Ref();
    }
    if (PyErr_CheckSignals() < 0) return Ref();
  }
  const auto* bytes = static_cast<const unsigned char*>(PyUnicode_DATA(held.get()));
  if (!std::all_of(bytes, bytes + size, [](unsigned char c) { return c < 0x80; })) {
    Ref decoded = Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes), size, "strict"));
    if (!decoded) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return Ref();
      PyErr_Clear();
      PyErr_SetString(PyExc_OSError, "stream did not contain valid UTF-8");
      chain_os_error(EILSEQ, path);
    }
    return decoded;
  }
  if (!resize_text(held, size)) return Ref();
  return held;
}

}  // namespace

PyObject* buildup_result_to_dict(PyObject* self, PyObject*) {
  return guarded([&] { return to_dict_of(self); });
}

PyObject* buildup_result_from_dict(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[1] = {};
    static const Params params("from_dict", {"d"}, 1);
    if (!params(args, kwargs, argv)) return nullptr;
    return from_dict_of(argv[0], FloatSource::Caller);
  });
}

PyObject* buildup_result_save(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[2] = {};
    static const Params params("save", {"results", "path"}, 2);
    if (!params(args, kwargs, argv)) return nullptr;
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
    PyObject* argv[2] = {};
    static const Params params("load", {"path", "max_bytes"}, 1);
    if (!params(args, kwargs, argv)) return nullptr;
    Ref path;
    if (!fs_path(argv[0], path)) return nullptr;
    Py_ssize_t limit = kDefaultLoadLimit;
    if (argv[1]) {
      if (!PyLong_Check(argv[1]) || PyBool_Check(argv[1])) {
        PyErr_Format(PyExc_TypeError, "argument 'max_bytes' must be int, not '%.200s'", type_name(argv[1]));
        return nullptr;
      }
      int overflow = 0;
      long long given = PyLong_AsLongLongAndOverflow(argv[1], &overflow);
      if (given == -1 && !overflow && PyErr_Occurred()) return nullptr;
      if (overflow < 0 || (!overflow && given < 0)) {
        PyErr_Format(PyExc_ValueError, "argument 'max_bytes' must be >= 0, got %R", argv[1]);
        return nullptr;
      }
      // Beyond what any file can hold the limit is no limit.
      limit =
          overflow > 0 || given > PY_SSIZE_T_MAX / 2 ? PY_SSIZE_T_MAX / 2 : static_cast<Py_ssize_t>(given);
    }
    Ref text = read_text(PyBytes_AS_STRING(path.get()), limit);
    if (!text) return nullptr;
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    Ref loads = json ? Ref::steal(PyObject_GetAttrString(json.get(), "loads")) : Ref();
    if (!loads) return nullptr;
    Ref data = Ref::steal(PyObject_CallOneArg(loads.get(), text.get()));
    if (!data) return nullptr;
    text = Ref();
    if (!PyList_Check(data.get())) {
      PyErr_Format(PyExc_TypeError, "expected a JSON array of BuildupResult objects, got '%.200s'",
                   type_name(data.get()));
      return nullptr;
    }
    Py_ssize_t n = PyList_GET_SIZE(data.get());
    Ref out = Ref::steal(PyList_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GET_ITEM(data.get(), i);  // the parsed list is ours alone
      if (!PyDict_Check(item)) {
        PyErr_Format(PyExc_TypeError, "element %zd must be a JSON object, got '%.200s'", i, type_name(item));
        return nullptr;
      }
      PyObject* r = from_dict_of(item, FloatSource::Json);
      if (!r) return nullptr;
      PyList_SET_ITEM(out.get(), i, r);
    }
    return out.release();
  });
}

}  // namespace umbra::py
