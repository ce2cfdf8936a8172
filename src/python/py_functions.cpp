//! Module-level functions.

#include "bindings.hpp"

namespace umbra::py {

std::span<PyMethodDef* const> module_functions() { return {}; }

}  // namespace umbra::py
