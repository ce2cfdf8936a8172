//! The Python class BuildupFit: Monte Carlo build-up factors fitted over named axes.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "../fit.hpp"
#include "../format.hpp"
#include "bindings.hpp"

namespace umbra::py {

namespace {

// The value stored inside a Python BuildupFit object. fit_new and fit_from_state are the two
// places that build it; the methods read it through unbox and do not change it.
struct PyBuildupFit {
  BuildupFit fit;
  std::vector<std::string> quantities;  // sorted by byte order
  // Set by fit_new when there is exactly one quantity. While it is empty, interpolate() insists on
  // an explicit quantity.
  std::optional<std::string> default_quantity;
  // Kept for the repr and for pickling; prediction does not use it.
  size_t n_points;
};

PyTypeObject* fit_slot = nullptr;

// Returns null so that a caller can set the exception and leave in one return statement.
PyObject* value_error(const std::string& msg) {
  set_error(PyExc_ValueError, msg);
  return nullptr;
}

// float(d[key]) for a key given as text: 1 found, 0 absent, -1 error.
int text_key_float(PyObject* d, const std::string& key, double& out) {
  Ref k = Ref::steal(new_str(key));
  // A key string that could not be created also gives -1, so callers have a single error value to
  // test.
  return k ? dict_float(d, k.get(), out) : -1;
}

PyObject* str_list(const std::vector<std::string>& items) {
  return new_list(items, [](const std::string& s) { return new_str(s); });
}

// A sequence argument as a snapshot of its items; TypeError naming it for a str or a non-sequence.
Ref sequence(PyObject* o, const char* argname) {
  // A str passes PySequence_Check, as a sequence of its characters, so it has to be excluded by
  // name.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be a sequence, not '%.200s'", argname, type_name(o));
    return Ref();
  }
  // The snapshot is a tuple, which is what lets callers use the unchecked PyTuple macros and what
  // keeps the length fixed if the caller's list changes later.
  return snapshot(o);
}

// warnings.warn(message, UserWarning); false when that raised (warnings turned into errors).
bool user_warning(const std::string& message) {
  // Each step runs only if the one before it gave an object. A failed import or lookup therefore
  // ends in false with its exception set, just like a warning that was turned into an error.
  Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
  Ref warn_fn = warnings ? Ref::steal(PyObject_GetAttrString(warnings.get(), "warn")) : Ref();
  Ref text = Ref::steal(new_str(message));
  if (!warn_fn || !text) return false;
  // warn returns None on success, so only whether the result is null matters; the temporary Ref
  // releases it at once.
  return Ref::steal(PyObject_CallFunctionObjArgs(warn_fn.get(), text.get(), PyExc_UserWarning, nullptr))
      .operator bool();
}

// The one-axis fits start their minimiser from decay constants of 0.05-0.5 per axis unit with
// steps of 0.3: beyond about 200 units the first steps already overflow e^(αx) and the fit can
// miss the data badly. The axis unit then wants changing (cm or mean free paths, not mm).
constexpr double kOneAxisRange = 200.0;

// The not-finite complaint shared by the construction and the query checks.
std::string not_finite(const std::string& what, double v) { return what + " is not finite: " + display(v); }

// Works in stages whose order matters: check the types of both sequences, copy the dicts, convert
// and check the axis values, select the data to fit, fit without the interpreter lock, then warn
// and box. The cheap checks come first, so bad input is reported before any fitting time is spent.
PyObject* fit_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argv[2] = {};
    static const Params params("BuildupFit", {"points", "results"}, 2);
    if (!params(args, kwargs, argv)) return nullptr;
    Ref points = sequence(argv[0], "points");
    if (!points) return nullptr;
    Ref results = sequence(argv[1], "results");
    if (!results) return nullptr;
    Py_ssize_t np = PyTuple_GET_SIZE(points.get()), nr = PyTuple_GET_SIZE(results.get());
    for (Py_ssize_t i = 0; i < np; ++i)
      if (!PyDict_Check(PyTuple_GET_ITEM(points.get(), i))) {
        PyErr_Format(PyExc_TypeError, "argument 'points': element %zd must be dict, not '%.200s'", i,
                     type_name(PyTuple_GET_ITEM(points.get(), i)));
        return nullptr;
      }
    // A null dict has two meanings here: with an exception pending the record could not be read,
    // without one the element is not a BuildupResult and the TypeError is set below.
    for (Py_ssize_t i = 0; i < nr; ++i)
      if (!buildup_result_dict(PyTuple_GET_ITEM(results.get(), i), 3)) {
        if (PyErr_Occurred()) return nullptr;  // a record the garbage collector cleared
        PyErr_Format(PyExc_TypeError, "argument 'results': element %zd must be BuildupResult, not '%.200s'",
                     i, type_name(PyTuple_GET_ITEM(results.get(), i)));
        return nullptr;
      }
    if (np != nr)
      return value_error("points (" + std::to_string(np) + ") and results (" + std::to_string(nr) +
                         ") must have same length");
    if (np < 2) return value_error("Need at least 2 data points for interpolation");

    // Copies of every dict before any value converts: a caller's __float__, __eq__ or __hash__ can
    // then neither change nor free what is being read. The fit reads no mc.
    std::vector<Ref> point_dicts;
    // One record per point, in the order of results. The space is reserved up front, and pointers
    // to the elements are taken further down, once the vector has stopped growing.
    std::vector<DictRecord> records;
    records.reserve(static_cast<size_t>(np));
    for (Py_ssize_t i = 0; i < np; ++i) {
      point_dicts.push_back(Ref::steal(PyDict_Copy(PyTuple_GET_ITEM(points.get(), i))));
      if (!point_dicts.back()) return nullptr;
      // Slots are indexed by the RecordTable value. Those of tables outside the list below stay
      // empty.
      std::array<Ref, kRecordTables> copies;
      for (RecordTable t : {RecordTable::McStdDev, RecordTable::Pk, RecordTable::Buildup}) {
        auto k = static_cast<size_t>(t);
        // Fetched again rather than kept from the type check, because copying runs between the two
        // and the record may have lost its tables by then.
        PyObject* table = buildup_result_dict(PyTuple_GET_ITEM(results.get(), i), static_cast<int>(k));
        if (!table) return nullptr;  // cleared meanwhile (ReferenceError set)
        // The copy is shallow: it fixes which keys and values are present and holds references to
        // them, but the values remain the caller's own objects.
        copies[k] = Ref::steal(PyDict_Copy(table));
        if (!copies[k]) return nullptr;
      }
      records.emplace_back(std::move(copies));
    }

    std::vector<std::string> axes, keys;
    // The sorted keys of the first point become the reference for all the others. As every key
    // list is sorted before it is compared, the order in which a dict was filled makes no
    // difference.
    if (!sorted_str_keys(point_dicts[0].get(), axes)) return nullptr;
    std::vector<double> values;
    // Filled point by point with the axes in sorted order, so axis j of point i is at index i *
    // axes.size() + j. The fit receives this flat array together with np and n_dims and relies on
    // that layout.
    values.reserve(static_cast<size_t>(np) * axes.size());
    for (Py_ssize_t i = 0; i < np; ++i) {
      PyObject* point = point_dicts[i].get();
      if (!sorted_str_keys(point, keys)) return nullptr;
      if (keys != axes)
        return value_error("All points must have the same axes. Expected " + bracketed_list(axes) + ", got " +
                           bracketed_list(keys));
      for (const auto& axis : axes) {
        double v = 0;
        if (text_key_float(point, axis, v) < 0) return nullptr;
        values.push_back(v);
      }
    }
    // interpolate() reads the axes as keyword arguments: there must be one, and none may be named
    // like its own parameters. A value that is not finite cannot place a point.
    if (axes.empty()) return value_error("Points must name at least one axis");
    // A keyword called quantity or warn would be taken by interpolate() itself, and an axis of
    // that name could not be queried.
    for (const auto& axis : axes)
      if (axis == "quantity" || axis == "warn")
        return value_error("Axis name '" + axis + "' is reserved: interpolate() takes it as an argument");
    // Turns the flat index back into axis and point for the message: with two axes, k = 5 gives
    // axis 5 % 2 = 1 and point 5 / 2 = 2, both counted from 0.
    for (size_t k = 0; k < values.size(); ++k)
      if (!std::isfinite(values[k]))
        return value_error(not_finite(
            "Axis '" + axes[k % axes.size()] + "' of point " + std::to_string(k / axes.size()), values[k]));
    // The limit applies to several axes only, since a one-axis fit does not build the dense
    // system. It is tested before the data are selected, so an oversized request fails early.
    if (axes.size() > 1 && static_cast<size_t>(np) > kMaxRbfPoints)
      return value_error("BuildupFit over several axes takes at most " + std::to_string(kMaxRbfPoints) +
                         " points, got " + std::to_string(np) +
                         " (one dense system: memory grows as n\u00b2, time as n\u00b3)");

    // Plain pointers into records, which therefore must neither grow nor go away until
    // select_fit_data has returned.
    std::vector<RecordAccess*> access;
    for (auto& r : records) access.push_back(&r);
    // This reads Python objects through the records and so has to happen while the interpreter
    // lock is held. What it returns is passed on to the fit, which runs without the lock.
    auto data = select_fit_data(access);
    // Tested before the result, because an exception raised by the caller's own objects should
    // reach Python as it is, rather than be replaced by an error derived from the incomplete data.
    if (PyErr_Occurred()) return nullptr;  // a value or key of the caller's failed as it was read
    if (!data) return raise(data.error());
    std::vector<std::string> quantities;
    // Has to come before data is moved into the fit. The order is kept as delivered, and the
    // binary search in interpolate() depends on it being ascending.
    for (const auto& [q, series] : *data) quantities.push_back(q);
    std::optional<std::string> default_quantity;
    if (quantities.size() == 1) default_quantity = quantities.front();
    size_t n_dims = axes.size();
    // The fits are pure numerics on copied data: run them without the interpreter lock, stoppable
    // by Ctrl-C.
    auto fit = without_gil_interruptible([&](const StopCheck& stop) {
      // No Python object may be touched in this lambda, as the interpreter lock is released. It
      // works on strings and numbers held in C++ and passes stop on, so that a long fit can be
      // ended early.
      return BuildupFit::new_(axes, values, static_cast<size_t>(np), n_dims, std::move(*data), stop);
    });
    if (!fit) return nullptr;  // interrupted: the signal handler's exception is set
    if (n_dims == 1) {
      // The largest magnitude, not the width of the range: values from -300 to -250 give 300 and
      // warn just as 250 to 300 does.
      double largest = 0.0;
      for (double v : values) largest = std::fmax(largest, std::fabs(v));
      // Exactly 200 does not warn. If the warning filter turns the warning into an exception, the
      // finished fit is dropped and the constructor fails.
      if (largest > kOneAxisRange &&
          !user_warning("Axis '" + axes[0] + "' reaches " + display(largest) +
                        ": one-axis fits assume values up to about 200 (cm or mean free paths) and may miss "
                        "the data beyond; express the axis in a larger unit."))
        return nullptr;
    }
    return box_new(type, PyBuildupFit{std::move(*fit), std::move(quantities), std::move(default_quantity),
                                      static_cast<size_t>(np)});
  });
}

PyObject* fit_axis_names(PyObject* self, void*) {
  return str_list(unbox<PyBuildupFit>(self).fit.axis_names());
}

// Names and ranges are parallel arrays, joined here by index. PyDict_SetItem takes its own
// references, so k and v release theirs at the end of each round.
PyObject* fit_axis_ranges(PyObject* self, void*) {
  const auto& f = unbox<PyBuildupFit>(self).fit;
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (size_t i = 0; i < f.n_dims(); ++i) {
    Ref v = Ref::steal(Py_BuildValue("(dd)", f.axis_ranges()[i].first, f.axis_ranges()[i].second));
    Ref k = Ref::steal(new_str(f.axis_names()[i]));
    if (!v || !k || PyDict_SetItem(d.get(), k.get(), v.get()) < 0) return nullptr;
  }
  // Hands the reference over to the caller; without release the Ref would free the dict on return.
  return d.release();
}

PyObject* fit_quantities(PyObject* self, void*) { return str_list(unbox<PyBuildupFit>(self).quantities); }

// Takes its arguments apart by hand, since the axis names differ from fit to fit and cannot be
// listed in a fixed Params. Keywords other than quantity and warn are collected as axes, sorted,
// matched with the names of the fit and converted to the query point.
PyObject* fit_interpolate(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const PyBuildupFit& f = unbox<PyBuildupFit>(self);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > 2) {
      PyErr_Format(PyExc_TypeError, "interpolate() takes at most 2 positional arguments (%zd given)", nargs);
      return nullptr;
    }
    PyObject* quantity = nargs > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    PyObject* warn = nargs > 1 ? PyTuple_GET_ITEM(args, 1) : nullptr;
    // Every value held: the axes' __float__ runs caller code before the quantity name is used.
    std::vector<std::pair<std::string, Ref>> axes_given;
    if (kwargs) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      // PyDict_Next gives borrowed references and requires that the dict does not change during
      // the loop. For that reason the values are only collected here and are converted later.
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        std::string_view name;
        if (!to_utf8(key, nullptr, name)) return nullptr;
        if (name == "quantity" || name == "warn") {
          // A reference to whichever pointer the keyword belongs to, so one piece of code fills
          // both. It is already set if the argument was also given by position, as in
          // interpolate("a", quantity="a"), which is the error Python reports for ordinary
          // functions.
          PyObject*& slot = name == "quantity" ? quantity : warn;
          if (slot) {
            PyErr_Format(PyExc_TypeError, "interpolate() got multiple values for argument '%s'",
                         std::string(name).c_str());
            return nullptr;
          }
          slot = value;
        } else {
          axes_given.emplace_back(std::string(name), Ref::borrow(value));
        }
      }
    }
    // None for quantity means the same as leaving it out. For warn it does not: None fails the
    // bool test below.
    if (quantity == Py_None) quantity = nullptr;
    // q is a view and owns no text, so the object it was read from is held until the call ends,
    // across the conversions that may run caller code.
    Ref quantity_held = Ref::borrow(quantity);
    std::string_view q;
    if (quantity && !to_utf8(quantity, "quantity", q)) return nullptr;
    if (warn && !PyBool_Check(warn)) {
      PyErr_Format(PyExc_TypeError, "argument 'warn' must be bool, not '%.200s'", type_name(warn));
      return nullptr;
    }
    bool do_warn = !warn || warn == Py_True;
    if (!quantity) {
      // Without a name the single quantity of the fit is used; with several the choice would be
      // arbitrary, so the caller is told the names instead. q then views the string inside f.
      if (!f.default_quantity)
        return value_error("Fit has multiple quantities " + bracketed_list(f.quantities) +
                           "; pass quantity= to disambiguate.");
      q = *f.default_quantity;
    }
    // Relies on quantities being in ascending order. fit_from_state refuses an unsorted list for
    // this reason.
    if (!std::binary_search(f.quantities.begin(), f.quantities.end(), std::string(q)))
      return value_error("Quantity '" + std::string(q) +
                         "' not available. Available: " + bracketed_list(f.quantities));
    const auto& axes = f.fit.axis_names();
    if (axes_given.empty()) return value_error("Expected axes " + bracketed_list(axes) + ", got none");
    // Keywords arrive in the order they were written, while the axes of the fit are sorted: a call
    // with water=2, lead=1 becomes lead, water. Comparing names alone keeps the values, which are
    // Python objects, out of the sort.
    std::sort(axes_given.begin(), axes_given.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (const auto& given : axes_given) names.push_back(given.first);
    // One comparison catches missing, surplus and misspelled axes. Once it holds, axes_given[j]
    // belongs to axes[j], and the loops below can work by index.
    if (names != axes)
      return value_error("Expected axes " + bracketed_list(axes) + ", got " + bracketed_list(names));
    std::vector<double> x(axes.size());
    // Converts all axes before any is tested for being finite, so a value that cannot be converted
    // is reported ahead of a NaN on an earlier axis.
    for (size_t j = 0; j < axes.size(); ++j)
      if (!to_double(axes_given[j].second.get(), axes[j].c_str(), x[j])) return nullptr;
    for (size_t j = 0; j < axes.size(); ++j)
      if (!std::isfinite(x[j])) return value_error(not_finite("Axis '" + axes[j] + "'", x[j]));

    // One entry per axis whose value lies outside the simulated range, such as 12 for a range of 1
    // to 10. The list feeds both the warning and the dict in the result.
    auto outside = f.fit.is_extrapolated(x);
    // warn=False silences the message only: the result still carries the flag and the axes
    // concerned. Several axes are joined into a single warning.
    if (!outside.empty() && do_warn) {
      std::string parts;
      for (const auto& e : outside) {
        if (!parts.empty()) parts += "; ";
        parts += axes[e.axis] + "=" + display(e.value) + " is outside simulated range [" + display(e.low) +
                 ", " + display(e.high) + "]";
      }
      if (!user_warning("Extrapolating: " + parts + ". Build-up factor may be inaccurate.")) return nullptr;
    }
    // An empty result means the fit has no form under this name. quantities is stored beside the
    // fit, so finding the name there does not by itself prove that a form exists.
    auto value = f.fit.predict(q, x);
    if (!value) return value_error("Quantity '" + std::string(q) + "' not in fits");
    Ref axes_dict = Ref::steal(PyDict_New());
    if (!axes_dict) return nullptr;
    // Maps axis name to (value, low, high). It stays an empty dict when the point lies inside the
    // range on every axis.
    for (const auto& e : outside) {
      Ref v = Ref::steal(Py_BuildValue("(ddd)", e.value, e.low, e.high));
      Ref k = Ref::steal(new_str(axes[e.axis]));
      if (!v || !k || PyDict_SetItem(axes_dict.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return new_interpolation_result(*value, std::numeric_limits<double>::quiet_NaN(), !outside.empty(),
                                    axes_dict.get());
  });
}

// ---- Pickling: the fitted forms themselves are stored, so a restored fit predicts the same values
// to the bit without fitting again.

struct FormState {
  // One overload per fitted form, picked by std::visit. The result is a pair (tag, parameters),
  // and state_form reads it back by the same tag and positions, so a change here needs the
  // matching change there.
  PyObject* operator()(const form::ShinIshii& f) const {
    return Py_BuildValue("(s(ddd))", "shin_ishii", f.amplitude, f.alpha1, f.alpha2);
  }
  PyObject* operator()(const form::PowerSaturator& f) const {
    return Py_BuildValue("(s(ddd))", "power_saturator", f.amplitude, f.exponent, f.rate);
  }
  // The vectors become lists of floats, with the two sizes and the flag behind them, seven items
  // in total; state_form checks that count.
  PyObject* operator()(const form::Rbf& f) const {
    Ref c = Ref::steal(float_list(f.centres)), w = Ref::steal(float_list(f.weights)),
        p = Ref::steal(float_list(f.poly)), s = Ref::steal(float_list(f.scale));
    if (!c || !w || !p || !s) return nullptr;
    // The n format reads a Py_ssize_t from the variable arguments, so the size_t counts are cast
    // to exactly that type. O takes its own references, and the four lists are released on return.
    return Py_BuildValue("(s(OOOOnnO))", "rbf", c.get(), w.get(), p.get(), s.get(),
                         static_cast<Py_ssize_t>(f.n_centres), static_cast<Py_ssize_t>(f.n_dims),
                         f.log_space ? Py_True : Py_False);
  }
};

// Packs the fit into a tuple of seven: axis names, ranges, fits, composites, quantities, default
// quantity, number of points. fit_from_state reads these by position. The number of axes is not
// stored, as it follows from the names.
PyObject* fit_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const PyBuildupFit& f = unbox<PyBuildupFit>(self);
    auto parts = f.fit.parts();
    Ref names = Ref::steal(str_list(parts.axis_names));
    Ref ranges = Ref::steal(new_list(parts.axis_ranges, [](const std::pair<double, double>& r) {
      return Py_BuildValue("(dd)", r.first, r.second);
    }));
    // Each fit becomes (key, form), with the form written by FormState. PyTuple_Pack takes its own
    // references, so the two Refs can go out of scope.
    Ref fits = Ref::steal(new_list(parts.fits, [](const std::pair<std::string, FitForm>& entry) -> PyObject* {
      Ref key = Ref::steal(new_str(entry.first));
      Ref form = Ref::steal(std::visit(FormState{}, entry.second.form));
      return key && form ? PyTuple_Pack(2, key.get(), form.get()) : nullptr;
    }));
    // A composite is stored as its key and the list of its component keys, not as a form with
    // parameters.
    Ref composites = Ref::steal(new_list(
        parts.composites, [](const std::pair<std::string, std::vector<std::string>>& entry) -> PyObject* {
          Ref key = Ref::steal(new_str(entry.first));
          Ref components = Ref::steal(str_list(entry.second));
          return key && components ? PyTuple_Pack(2, key.get(), components.get()) : nullptr;
        }));
    Ref quantities = Ref::steal(str_list(f.quantities));
    Ref default_quantity =
        f.default_quantity ? Ref::steal(new_str(*f.default_quantity)) : Ref::borrow(Py_None);
    // A missing default was turned into None above, so a null here means a failed allocation or
    // conversion, not an absent value.
    if (!names || !ranges || !fits || !composites || !quantities || !default_quantity) return nullptr;
    return reduce_state(
        self, Py_BuildValue("(OOOOOOn)", names.get(), ranges.get(), fits.get(), composites.get(),
                            quantities.get(), default_quantity.get(), static_cast<Py_ssize_t>(f.n_points)));
  });
}

// A list of str as strings; false with TypeError (malformed state) otherwise.
bool state_strings(PyTypeObject* type, PyObject* o, std::vector<std::string>& out) {
  // malformed_state returns a null pointer with the exception set; here it converts to false, and
  // in functions returning an object it serves as the null result.
  if (!PyList_Check(o)) return malformed_state(type, "list of str expected");
  Ref items = snapshot(o);
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    std::string_view text;
    if (!to_utf8(PyTuple_GET_ITEM(items.get(), i), nullptr, text)) return false;
    // Copies the text, so the strings no longer depend on the Python objects of the state. Items
    // are appended: callers pass an empty vector and discard it on failure.
    out.emplace_back(text);
  }
  return true;
}

// The items of a list as a snapshot, each a tuple of `n` items; null with the error set otherwise.
Ref state_rows(PyTypeObject* type, PyObject* o, Py_ssize_t n) {
  if (!PyList_Check(o)) return Ref::steal(malformed_state(type, "list expected"));
  Ref items = snapshot(o);
  if (!items) return items;
  // Checking type and width of every row here lets the callers index the rows with the unchecked
  // PyTuple_GET_ITEM.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    PyObject* row = PyTuple_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(row) || PyTuple_GET_SIZE(row) != n) return Ref::steal(malformed_state(type, "row"));
  }
  return items;
}

// The inverse of FormState: the tag selects the form, and the parameters are read by position. It
// returns false with an exception set if anything does not match, and out is assigned only after
// the parameters of a form have been read.
bool state_form(PyTypeObject* type, PyObject* o, FitForm& out) {
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2 || !PyTuple_Check(PyTuple_GET_ITEM(o, 1))) {
    malformed_state(type, "form");
    return false;
  }
  std::string_view kind;
  if (!to_utf8(PyTuple_GET_ITEM(o, 0), nullptr, kind)) return false;
  PyObject* params = PyTuple_GET_ITEM(o, 1);
  Py_ssize_t n = PyTuple_GET_SIZE(params);
  // Tag and count are tested together, so a known tag with the wrong number of parameters falls
  // through to the unknown form error at the end.
  if ((kind == "shin_ishii" || kind == "power_saturator") && n == 3) {
    double v[3] = {};
    for (int i = 0; i < 3; ++i)
      if (!to_double(PyTuple_GET_ITEM(params, i), "parameter", v[i])) return false;
    if (kind == "shin_ishii")
      out.form = form::ShinIshii{v[0], v[1], v[2]};
    else
      out.form = form::PowerSaturator{v[0], v[1], v[2]};
    return true;
  }
  if (kind == "rbf" && n == 7) {
    form::Rbf r;
    if (!float_vector(PyTuple_GET_ITEM(params, 0), "centres", r.centres) ||
        !float_vector(PyTuple_GET_ITEM(params, 1), "weights", r.weights) ||
        !float_vector(PyTuple_GET_ITEM(params, 2), "poly", r.poly) ||
        !float_vector(PyTuple_GET_ITEM(params, 3), "scale", r.scale))
      return false;
    PyObject* counts[2] = {PyTuple_GET_ITEM(params, 4), PyTuple_GET_ITEM(params, 5)};
    size_t* targets[2] = {&r.n_centres, &r.n_dims};
    for (int i = 0; i < 2; ++i) {
      // PyLong_AsSize_t accepts nothing but int objects, so the type is tested first to report
      // other types as malformed state.
      if (!PyLong_Check(counts[i])) return malformed_state(type, "form size");
      *targets[i] = PyLong_AsSize_t(counts[i]);
      // The value -1 cast to size_t signals an error but is also the largest valid size, so
      // PyErr_Occurred has to decide. Negative and too large integers end here with the exception
      // already set.
      if (*targets[i] == static_cast<size_t>(-1) && PyErr_Occurred()) return false;
    }
    if (!PyBool_Check(PyTuple_GET_ITEM(params, 6))) return malformed_state(type, "form flag");
    r.log_space = PyTuple_GET_ITEM(params, 6) == Py_True;
    out.form = std::move(r);
    return true;
  }
  malformed_state(type, "unknown form");
  return false;
}

// Rebuilds the object from the tuple written by fit_reduce, without fitting again. The state comes
// from outside and may be anything, so each field is checked for its type before use, and
// from_parts then judges whether the numeric parts belong together.
PyObject* fit_from_state(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = buildup_fit_type();
    PyObject* fields[7] = {};
    if (!type || !state_fields(type, args, 7, fields)) return nullptr;
    BuildupFit::Parts parts;
    if (!state_strings(type, fields[0], parts.axis_names)) return nullptr;
    // Derived from the names, so the two cannot disagree in a restored fit.
    parts.n_dims = parts.axis_names.size();
    // Two items per row, low and high, in the order of the axis names.
    Ref ranges = state_rows(type, fields[1], 2);
    if (!ranges) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(ranges.get()); ++i) {
      PyObject* row = PyTuple_GET_ITEM(ranges.get(), i);
      double low = 0, high = 0;
      if (!to_double(PyTuple_GET_ITEM(row, 0), "axis_ranges", low) ||
          !to_double(PyTuple_GET_ITEM(row, 1), "axis_ranges", high))
        return nullptr;
      parts.axis_ranges.emplace_back(low, high);
    }
    Ref fits = state_rows(type, fields[2], 2);
    if (!fits) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fits.get()); ++i) {
      PyObject* row = PyTuple_GET_ITEM(fits.get(), i);
      std::string_view key;
      FitForm form;
      if (!to_utf8(PyTuple_GET_ITEM(row, 0), nullptr, key) ||
          !state_form(type, PyTuple_GET_ITEM(row, 1), form))
        return nullptr;
      // The key is copied out of its view and the form is moved, since an rbf form can carry large
      // vectors.
      parts.fits.emplace_back(std::string(key), std::move(form));
    }
    Ref composites = state_rows(type, fields[3], 2);
    if (!composites) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(composites.get()); ++i) {
      PyObject* row = PyTuple_GET_ITEM(composites.get(), i);
      std::string_view key;
      std::vector<std::string> components;
      if (!to_utf8(PyTuple_GET_ITEM(row, 0), nullptr, key) ||
          !state_strings(type, PyTuple_GET_ITEM(row, 1), components))
        return nullptr;
      parts.composites.emplace_back(std::string(key), std::move(components));
    }
    std::vector<std::string> quantities;
    if (!state_strings(type, fields[4], quantities)) return nullptr;
    std::optional<std::string> default_quantity;
    // None is how fit_reduce writes a fit without a default quantity.
    if (fields[5] != Py_None) {
      std::string_view q;
      if (!to_utf8(fields[5], nullptr, q)) return nullptr;
      default_quantity = std::string(q);
    }
    if (!PyLong_Check(fields[6])) return malformed_state(type, "n_points");
    size_t n_points = PyLong_AsSize_t(fields[6]);
    // The same double meaning of -1 as for the form sizes: it is an error only when an exception
    // is pending.
    if (n_points == static_cast<size_t>(-1) && PyErr_Occurred()) return nullptr;
    // The binary search in interpolate() could miss names that are present in an unsorted list, so
    // such a state is refused rather than sorted.
    if (!std::is_sorted(quantities.begin(), quantities.end())) return malformed_state(type, "quantities");
    // Takes ownership of parts, which must not be used afterwards. The empty result for parts that
    // do not fit together is turned into the malformed state error.
    auto fit = BuildupFit::from_parts(std::move(parts));
    if (!fit) return malformed_state(type, "fits do not agree with the axes");
    return box_new(
        type, PyBuildupFit{std::move(*fit), std::move(quantities), std::move(default_quantity), n_points});
  });
}

// Prints the stored point count, so a restored fit shows the same text as the one that was
// pickled.
PyObject* fit_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const auto& f = unbox<PyBuildupFit>(self);
    return new_str("BuildupFit(axes=" + bracketed_list(f.fit.axis_names()) + ", n_points=" +
                   std::to_string(f.n_points) + ", quantities=" + bracketed_list(f.quantities) + ")");
  });
}

// The null after each getter is the setter: the attributes are read-only, and assigning to one
// raises AttributeError.
PyGetSetDef fit_getset[] = {
    {"axis_names", fit_axis_names, nullptr, "The axis names, sorted.", nullptr},
    {"axis_ranges", fit_axis_ranges, nullptr, "Axis name -> (low, high) over the simulated points.", nullptr},
    {"available_quantities", fit_quantities, nullptr, "The fitted quantity keys, sorted.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The name and default values in the signature text repeat by hand what fit_interpolate does,
// since that function parses its own arguments. The null entry ends the table.
PyMethodDef fit_methods[] = {
    {"interpolate", cfunc(fit_interpolate), METH_VARARGS | METH_KEYWORDS,
     "interpolate($self, quantity=None, warn=True, **kwargs)\n--\n\n"
     "Predict the build-up factor at the query point.\n\n"
     "`quantity` selects which fit to use and is required if multiple quantities are available. The "
     "axis names must match those given at construction (passed as keyword arguments)."},
    UMBRA_PICKLE_METHODS(fit_reduce, fit_from_state),
    {nullptr, nullptr, 0, nullptr},
};

// Construction happens entirely in tp_new and there is no tp_init, so a Python object exists only
// once its fit has succeeded. box_dealloc has to be instantiated for the same payload type that
// box_new stores.
PyType_Slot fit_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("BuildupFit(points, results)\n--\n\n"
                       "Analytical-form fit of build-up factor across a set of MC points.\n\n"
                       "Supports 1D (single layer thickness) and multi-D (multi-layer thicknesses) inputs. "
                       "The form is selected automatically by dimensionality: Shin-Ishii double-exponential "
                       "in 1D, thin-plate-spline RBF in multi-D.\n\n"
                       "Per-point Monte Carlo statistical uncertainties are taken from each "
                       "BuildupResult.mc_std_dev[quantity] / pk[quantity] and used as weights in the "
                       "Shin-Ishii weighted-least-squares fit (low-sigma points pull harder).\n\n"
                       "One-axis fits start from decay constants suited to axis values up to about 200 "
                       "(thicknesses in cm or mean free paths); larger values give a UserWarning, as the "
                       "fit may then miss the data: express such an axis in a larger unit.\n\n"
                       "Sizes: a one-axis fit costs about 50 us per point. A fit over several axes solves "
                       "one dense system (memory grows as n^2, time as n^3): 1,000 points take a fraction "
                       "of a second, 4,000 points (the most accepted) 128 MB and several seconds. Ctrl-C "
                       "stops a fit.")},
    {Py_tp_new, reinterpret_cast<void*>(fit_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<PyBuildupFit>)},
    {Py_tp_repr, reinterpret_cast<void*>(fit_repr)},
    {Py_tp_getset, fit_getset},
    {Py_tp_methods, fit_methods},
    {0, nullptr},
};

// The size has to be that of the Box around the payload, not of the payload alone. Without
// Py_TPFLAGS_BASETYPE Python code cannot subclass the type, and the immutable flag stops it from
// setting attributes on the class.
PyType_Spec fit_spec = {"umbra_core.BuildupFit", static_cast<int>(sizeof(Box<PyBuildupFit>)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, fit_slots};

}  // namespace

// The type is created on demand and kept in fit_slot. Callers have to test for null, as
// fit_from_state does.
PyTypeObject* buildup_fit_type() { return lazy_type(fit_slot, &fit_spec); }

}  // namespace umbra::py
