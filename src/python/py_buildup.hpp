#pragma once
//! What the two units of BuildupResult share: the object's layout and construction, the check of
//! its dicts, and the persistence methods (py_buildup_io.cpp).

#include "bindings.hpp"

namespace umbra::py {

//! The names of the four dicts as attributes and as fields of to_dict and the JSON files, in the
//! order of the core's record tables.
inline constexpr const char* kDictNames[kRecordTables] = {"mc", "mc_std_dev", "pk", "buildup"};

struct BuildupResultObject {
  PyObject_HEAD PyObject* dicts[kRecordTables];  // mc, mc_std_dev, pk, buildup: always dicts
  double optical_thickness;
  double source_strength;
};

//! The layout of an object known to be a BuildupResult.
inline BuildupResultObject* as_result(PyObject* o) { return reinterpret_cast<BuildupResultObject*>(o); }

//! A new record holding the four given dicts (new references taken over, released on failure).
PyObject* new_buildup_result(PyObject* dicts[kRecordTables], double optical_thickness,
                             double source_strength);

//! Every value of `dict` converts to a float; otherwise TypeError naming the field `name`, the key
//! and the value's type (a caller's own exception from __float__ propagates).
bool validate_float_dict(const char* name, PyObject* dict);

// The persistence methods of BuildupResult (py_buildup_io.cpp).
PyObject* buildup_result_to_dict(PyObject* self, PyObject* unused);
PyObject* buildup_result_from_dict(PyObject* unused, PyObject* args, PyObject* kwargs);
PyObject* buildup_result_save(PyObject* unused, PyObject* args, PyObject* kwargs);
PyObject* buildup_result_load(PyObject* unused, PyObject* args, PyObject* kwargs);

}  // namespace umbra::py
