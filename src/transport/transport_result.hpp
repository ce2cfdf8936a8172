#pragma once
//! The flux and dose of a source in the shells with the scattered photons from transport, as a
//! CalcResult whose build-up factor is the transport total over the point kernel's uncollided
//! result.

#include <string_view>

#include "physics.hpp"

namespace umbra::transport {

//! The result of calculate_flux (geometry null) or calculate_dose with a transport build-up.
Result<CalcResult> transport_result(Layers layers, const Source& source, const std::string_view* geometry,
                                    const buildup::Transport& model, const StopCheck& stop);

}  // namespace umbra::transport
