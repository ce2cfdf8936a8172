#include "gamma_data.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <unordered_map>

#include "data_blob.hpp"
#include "interpolation.hpp"
#include "nuclide_data.hpp"
#include "tables_schema.hpp"

namespace umbra {

// This file reads the generated indexes in the row layout it was written for.
static_assert(schema::kLayoutVersion == 6, "src/gamma_data.cpp reads layout 6 of data/tables_schema.hpp");

namespace {

using schema::GammaContinuumEntry;
using schema::GammaGroupEntry;
using schema::GammaLineEntry;
using schema::GammaNuclideEntry;
using schema::GammaSpectrumEntry;

#include "gamma_index.inc"

const GammaNuclideEntry& gamma_entry(const GammaNuclide& n) { return kGammaNuclides[n.index]; }

// A group's cross section at E: its own table, 0 outside it.
double group_value(const GammaGroupEntry& g, double x) {
  return interpolate_on_grid(blob_span(g.grid, g.size), blob_span(g.values, g.size), x).value_or(0.0);
}

}  // namespace

size_t gamma_nuclide_count() { return std::size(kGammaNuclides); }

GammaNuclide gamma_nuclide_at(size_t i) {
  const auto& e = kGammaNuclides[i];
  return {e.name, i, e.line_count, e.continuum_count};
}

std::optional<GammaNuclide> lookup_gamma_nuclide(std::string_view name) {
  using Index = std::unordered_map<std::string_view, std::uint32_t, NameHash, std::equal_to<>>;
  static const Index index = [] {
    Index m;
    m.reserve(std::size(kGammaNuclides));
    for (std::uint32_t i = 0; i < std::size(kGammaNuclides); ++i) m.emplace(kGammaNuclides[i].name, i);
    return m;
  }();
  auto it = index.find(name);
  if (it == index.end()) return std::nullopt;
  return gamma_nuclide_at(it->second);
}

std::pair<double, double> gamma_line_range(const GammaNuclide& n) {
  const auto& e = gamma_entry(n);
  return {e.lowest, e.highest};
}

std::vector<std::pair<double, double>> get_gamma_lines(std::string_view nuclide, double neutron_energy_ev) {
  std::vector<std::pair<double, double>> out;
  auto n = lookup_gamma_nuclide(nuclide);
  if (!n || n->line_count == 0) return out;
  const auto& e = gamma_entry(*n);
  if (!(neutron_energy_ev >= e.lowest && neutron_energy_ev <= e.highest)) return out;
  // Each reaction's cross section is interpolated once; its lines scale it.
  const GammaLineEntry* lines = kGammaLines + e.first_line;
  std::uint32_t first_group = lines[0].group, last_group = first_group;
  for (size_t i = 0; i < e.line_count; ++i) {
    first_group = std::min(first_group, lines[i].group);
    last_group = std::max(last_group, lines[i].group);
  }
  std::vector<double> group(last_group - first_group + 1);
  for (std::uint32_t g = first_group; g <= last_group; ++g)
    group[g - first_group] = group_value(kGammaGroups[g], neutron_energy_ev);
  const double* photon = umbra_tables_bin + e.line_energies;
  const double* factor = umbra_tables_bin + e.line_factors;
  out.reserve(e.line_count);
  for (size_t i = 0; i < e.line_count; ++i) {
    double sigma = factor[i] * group[lines[i].group - first_group];
    if (!(sigma > 0)) continue;
    if (lines[i].yield_size) {
      auto y = interpolate_on_grid(blob_span(lines[i].yield_energies, lines[i].yield_size),
                                   blob_span(lines[i].yield_values, lines[i].yield_size), neutron_energy_ev);
      sigma *= y.value_or(0.0);
    }
    if (sigma > 0)
      out.emplace_back(lines[i].recoil == 0 ? photon[i] : photon[i] + lines[i].recoil * neutron_energy_ev,
                       sigma);
  }
  return out;
}

double GammaContinuumView::production_at(double neutron_energy_ev) const {
  double table = interpolate_on_grid(neutron_energies, production, neutron_energy_ev).value_or(0.0);
  if (group == schema::kNoGroup || !(table > 0)) return table;
  return table * group_value(kGammaGroups[group], neutron_energy_ev);
}

std::vector<GammaContinuumView> gamma_continua(const GammaNuclide& n) {
  const auto& e = gamma_entry(n);
  std::vector<GammaContinuumView> out;
  for (size_t c = 0; c < e.continuum_count; ++c) {
    const auto& t = kGammaContinua[e.first_continuum + c];
    GammaContinuumView v{blob_span(t.grid, t.size), blob_span(t.production, t.size), t.group, {}};
    for (size_t k = 0; k < t.spectrum_count; ++k) {
      const auto& s = kGammaSpectra[t.first_spectrum + k];
      v.spectra.push_back(
          {s.incident, blob_span(s.energies, s.size), blob_span(s.density, s.size), t.first_spectrum + k});
    }
    out.push_back(std::move(v));
  }
  return out;
}

namespace {
// Left and right limits of a tabulated spectrum at ascending energies e, linear between its points
// (the spectra are integrated by the trapezoidal rule, and linear interpolation keeps every
// integral), 0 outside its grid; at a repeated energy (a step) the two limits differ.
struct SpectrumCursor {
  std::span<const double> x, y;
  size_t lo = 0, hi = 0;  // first point >= e, first point > e

  std::pair<double, double> at(double e) {
    const size_t n = x.size();
    while (lo < n && x[lo] < e) ++lo;
    hi = std::max(hi, lo);
    while (hi < n && x[hi] <= e) ++hi;
    if (lo != hi) return {lo == 0 ? 0.0 : y[lo], hi == n ? 0.0 : y[hi - 1]};
    if (lo == 0 || lo == n) return {0.0, 0.0};
    double v = y[lo - 1] + (e - x[lo - 1]) / (x[lo] - x[lo - 1]) * (y[lo] - y[lo - 1]);
    return {v, v};
  }
};
}  // namespace

std::vector<GammaContinuum> get_gamma_continuum(std::string_view nuclide, double neutron_energy_ev) {
  std::vector<GammaContinuum> out;
  auto n = lookup_gamma_nuclide(nuclide);
  if (!n || n->continuum_count == 0) return out;
  for (const auto& table : gamma_continua(*n)) {
    double sigma = table.production_at(neutron_energy_ev);
    if (!(sigma > 0) || table.spectra.empty()) continue;
    const auto& sp = table.spectra;
    size_t m = sp.size();
    auto copy = [&](const GammaSpectrumView& s) {
      return GammaContinuum{
          {s.photon_energies.begin(), s.photon_energies.end()}, {s.density.begin(), s.density.end()}, sigma};
    };
    if (m == 1 || neutron_energy_ev < sp.front().incident_energy) {
      out.push_back(copy(sp.front()));
      continue;
    }
    if (neutron_energy_ev > sp.back().incident_energy) {
      out.push_back(copy(sp.back()));
      continue;
    }
    // Bracketing pair as the interpolation rule finds an interval.
    size_t i = 0;
    while (i + 1 < m && sp[i + 1].incident_energy <= neutron_energy_ev) ++i;
    size_t v = std::min(i, m - 2);
    const auto& a = sp[v];
    const auto& b = sp[v + 1];
    if (a.incident_energy == b.incident_energy) {  // a step at the last incident energy: its upper side
      out.push_back(copy(b));
      continue;
    }
    double w = (neutron_energy_ev - a.incident_energy) / (b.incident_energy - a.incident_energy);
    // The blend is linear in the incident energy on the union of the two photon grids, with a
    // step wherever either spectrum has one (or ends inside the other): every blend of two
    // normalised spectra integrates to 1 by the trapezoidal rule.
    std::vector<double> grid;
    grid.reserve(a.photon_energies.size() + b.photon_energies.size());
    std::merge(a.photon_energies.begin(), a.photon_energies.end(), b.photon_energies.begin(),
               b.photon_energies.end(), std::back_inserter(grid));
    GammaContinuum c{{}, {}, sigma};
    c.photon_energies.reserve(grid.size() + 4);
    c.density.reserve(grid.size() + 4);
    SpectrumCursor ca{a.photon_energies, a.density}, cb{b.photon_energies, b.density};
    for (size_t k = 0; k < grid.size(); ++k) {
      double e = grid[k];
      if (k > 0 && grid[k - 1] == e) continue;
      auto [al, ar] = ca.at(e);
      auto [bl, br] = cb.at(e);
      double left = al + (bl - al) * w, right = ar + (br - ar) * w;
      const bool first = k == 0, last = k + 1 == grid.size() || grid.back() == e;
      if (first) {
        c.photon_energies.push_back(e);
        c.density.push_back(right);
      } else if (last) {
        c.photon_energies.push_back(e);
        c.density.push_back(left);
      } else {
        c.photon_energies.push_back(e);
        c.density.push_back(left);
        if (right != left) {
          c.photon_energies.push_back(e);
          c.density.push_back(right);
        }
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace umbra
