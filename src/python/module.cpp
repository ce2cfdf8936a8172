//! Module initialisation: publishes the classes and functions in their fixed order, each also
//! appended to __all__.

#include "bindings.hpp"
#include "pyref.hpp"

namespace umbra::py {
namespace {

struct ClassEntry {
  const char* name;
  PyTypeObject* (*type)();
};

// Registration order is part of the module's interface.
const ClassEntry kClasses[] = {
    {"Material", material_type},
    {"Layer", layer_type},
    {"CalcResult", calc_result_type},
    {"BuildupModel", buildup_model_type},
    {"SecondaryGammaResult", secondary_gamma_result_type},
    {"Source", source_type},
    {"BuildupResult", buildup_result_type},
    {"InterpolationResult", interpolation_result_type},
    {"BuildupFit", buildup_fit_type},
    {"Quantity", quantity_type},
    {"WeightWindowPlan", weight_window_plan_type},
    {"GridDiagnostics", grid_diagnostics_type},
    {"SweepResult", sweep_result_type},
    {"SourceShape", shape_type},
    {"SlabResult", slab_result_type},
};

// Appends `name` to the module's __all__, creating the list on first use.
bool append_all(PyObject* module, const char* name) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  Ref owned = Ref::steal(all);
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    owned = Ref::steal(PyList_New(0));
    if (!owned || PyModule_AddObjectRef(module, "__all__", owned.get()) < 0) return false;
  }
  Ref s = Ref::steal(PyUnicode_FromString(name));
  return s && PyList_Append(owned.get(), s.get()) == 0;
}

bool add_classes(PyObject* module) {
  for (const auto& entry : kClasses) {
    PyTypeObject* type = entry.type();
    if (!type) return false;
    if (PyModule_AddObjectRef(module, entry.name, reinterpret_cast<PyObject*>(type)) < 0) return false;
    if (!append_all(module, entry.name)) return false;
  }
  return true;
}

bool add_functions(PyObject* module) {
  Ref modname = Ref::steal(PyUnicode_FromString("umbra_core"));
  if (!modname) return false;
  for (PyMethodDef* def : module_functions()) {
    Ref f = Ref::steal(PyCFunction_NewEx(def, nullptr, modname.get()));
    if (!f || PyModule_AddObjectRef(module, def->ml_name, f.get()) < 0) return false;
    if (!append_all(module, def->ml_name)) return false;
  }
  return true;
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "umbra_core",
    "",
    0,  // no per-module state; a size >= 0 makes every import run the initialisation below
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace umbra::py

PyMODINIT_FUNC PyInit_umbra_core(void) {
  using namespace umbra::py;
  return guarded([]() -> PyObject* {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      PyErr_SetString(PyExc_ImportError,
                      "umbra_core supports only the main interpreter, not sub-interpreters");
      return nullptr;
    }
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module || !add_classes(module.get()) || !add_functions(module.get())) return nullptr;
    return module.release();
  });
}
