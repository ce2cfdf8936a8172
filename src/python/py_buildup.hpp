#pragma once
//! What the two units of BuildupResult share: the object's layout and construction, the check of
//! its dicts, and the persistence methods (py_buildup_io.cpp).

#include <array>

#include "bindings.hpp"

namespace umbra::py {

//! The names of the four dicts as attributes and as fields of to_dict and the JSON files, in the
//! order of the core's record tables.
inline constexpr const char* kDictNames[kRecordTables] = {"mc", "mc_std_dev", "pk", "buildup"};

struct BuildupResultObject {
  PyObject_HEAD PyObject* dicts[kRecordTables];  // mc, mc_std_dev, pk, buildup: dicts; null once cleared
  double optical_thickness;
  double source_strength;
};

//! The layout of an object known to be a BuildupResult.
inline BuildupResultObject* as_result(PyObject* o) { return reinterpret_cast<BuildupResultObject*>(o); }

//! A new record holding the four given dicts (new references taken over, released on failure).
PyObject* new_buildup_result(PyObject* dicts[kRecordTables], double optical_thickness,
                             double source_strength);

//! Where the values of a record's dicts come from: the caller's objects, or a parsed JSON file.
enum class FloatSource { Caller, Json };

//! Every value of `dict` converts to a float; otherwise TypeError naming the field `name`, the key
//! and the value's type, with the caller's own TypeError or ValueError from __float__ as its cause
//! (any other exception from __float__ propagates). From a JSON file, true and false are refused
//! (TypeError) and an integer beyond the float range is a ValueError naming field and key.
bool validate_float_dict(const char* name, PyObject* dict, FloatSource source = FloatSource::Caller);

//! The record's dict `which` (borrowed), or null with ReferenceError when the garbage collector
//! has cleared the record: Python code can still reach such an object later in the same collection
//! (a weakref callback, gc.get_objects()), and its dicts are gone.
PyObject* record_dict(PyObject* self, int which);

//! All four dicts of a record, held (a value's __float__ may replace them on the record meanwhile);
//! false with ReferenceError for a record the collector cleared.
bool held_dicts(PyObject* self, std::array<Ref, kRecordTables>& out);

// The persistence methods of BuildupResult (py_buildup_io.cpp).
PyObject* buildup_result_to_dict(PyObject* self, PyObject* unused);
PyObject* buildup_result_from_dict(PyObject* unused, PyObject* args, PyObject* kwargs);
PyObject* buildup_result_save(PyObject* unused, PyObject* args, PyObject* kwargs);
PyObject* buildup_result_load(PyObject* unused, PyObject* args, PyObject* kwargs);

}  // namespace umbra::py
