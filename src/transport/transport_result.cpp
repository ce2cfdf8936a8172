#include "transport/transport_result.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "constants.hpp"
#include "data.hpp"
#include "transport/neutron_transport.hpp"
#include "transport/photon_transport.hpp"

namespace umbra::transport {

Result<CalcResult> transport_result(Layers layers, const Source& source, const std::string_view* geometry,
                                    const buildup::Transport& model, const StopCheck& stop) {
  if (!(model.directions >= 2 && model.directions <= 64 && model.directions % 2 == 0))
    return fail(err::InvalidBuildup{"transport needs an even number of directions from 2 to 64"});
  if (!(model.cell_depth >= 1e-3 && model.cell_depth <= 10.0))
    return fail(err::InvalidBuildup{"transport needs a cell depth from 0.001 to 10 mean free paths"});
  // The point kernel's uncollided result: the reference of the build-up factor.
  const BuildupModel none{buildup::None{}};
  auto base = geometry ? calculate_dose(layers, source, *geometry, none, stop)
                       : calculate_flux(layers, source, none, stop);
  if (!base) return base;
  // Without material nothing scatters: the point kernel's result (a design thickness asks this of
  // a shield whose one layer has no thickness yet).
  if (std::none_of(layers.begin(), layers.end(),
                   [](const types::Layer& l) { return l.material && l.thickness > 0.0; }))
    return base;
  SpectrumLines lines;
  if (const auto* s = std::get_if<Spectrum>(&source.energy)) {
    auto norm = normalise_spectrum(s->lines);
    if (!norm) return std::unexpected(std::move(norm.error()));
    lines = std::move(*norm);
  } else {
    lines = {{std::get<Mono>(source.energy).energy, 1.0}};
  }
  const Particle particle = source.particle;
  Result<TransportSolution> solved = [&] {
    if (particle == Particle::Neutron) {
      NeutronSettings settings;
      settings.directions = model.directions;
      settings.cell_depth = model.cell_depth;
      settings.stop = stop;
      return neutron_transport(layers, lines, settings);
    }
    TransportSettings settings;
    settings.directions = model.directions;
    settings.cell_depth = model.cell_depth;
    settings.constants.fluorescence = model.fluorescence;
    settings.stop = stop;
    return photon_transport(layers, lines, settings);
  }();
  if (!solved) return std::unexpected(std::move(solved.error()));
  // A stopped solve has no result to give (the caller discards it).
  if (solved->stopped) return base;
  auto solution = std::make_shared<const TransportSolution>(std::move(*solved));

  CalcResult out = *base;
  const double flux = solution->uncollided() + solution->scattered();
  double with = flux, without = base->flux;
  if (geometry) {
    // The dose coefficient of each line, and of each group averaged evenly in lethargy; groups
    // below the coefficients' lowest energy count nothing.
    double dose = 0.0;
    for (size_t l = 0; l < lines.size(); ++l) {
      auto h = get_dose_coefficient(particle, *geometry, lines[l].first);
      if (!h) return std::unexpected(std::move(h.error()));
      dose += *h * solution->line_flux[l];
    }
    GroupStructure groups{solution->bounds};
    const EnergyTable* table = dose_table(particle, *geometry);
    const auto h = group_response(
        [&](double e) {
          auto v = get_dose_coefficient(particle, *geometry, e);
          return v ? *v : 0.0;
        },
        groups, table ? table->energies : std::span<const double>{});
    for (size_t g = 0; g < h.size(); ++g) dose += h[g] * solution->group_flux[g];
    out.dose = dose * PSV_TO_SV;
    with = *out.dose;
    without = *base->dose;
  }
  out.flux = flux;
  out.buildup_factor = without != 0.0 ? with / without : 1.0;
  out.buildup_extrapolated_mfp = 0.0;
  if (out.spectrum) out.spectrum->extrapolated_lines = out.spectrum->outside_lines = 0;
  out.transport = std::move(solution);
  return out;
}

}  // namespace umbra::transport
