#pragma once
//! What the binding units publish to each other and to the module definition.

#include <span>

#include "pyref.hpp"

namespace umbra {
class Material;
}

namespace umbra::py {

//! The Material class (created on first use).
PyTypeObject* material_type();
//! The core material of a Material instance, or null (no error set) for any other object.
const Material* material_of(PyObject* o);

//! The module-level functions in registration order.
std::span<PyMethodDef* const> module_functions();

}  // namespace umbra::py
