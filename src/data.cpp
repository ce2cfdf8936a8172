#include "data.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "data_blob.hpp"
#include "interpolation.hpp"
#include "nuclide_data.hpp"
#include "tables_schema.hpp"

namespace umbra {

// This file reads the generated indexes in the row layout it was written for.
static_assert(schema::kLayoutVersion == 6, "src/data.cpp reads layout 6 of data/tables_schema.hpp");

namespace {

using schema::NeutronGroupEntry;
using schema::NeutronStructureEntry;
using schema::TableEntry;

#include "tables_index.inc"

std::span<const TableEntry> entries(TableSet set) {
  switch (set) {
    case TableSet::NeutronRemovalXs:
      return kNeutronRemovalXs;
    case TableSet::PhotonRemovalXs:
      return kPhotonRemovalXs;
    case TableSet::NeutronDoseCoefficients:
      return kNeutronDoseCoefficients;
    case TableSet::PhotonDoseCoefficients:
      return kPhotonDoseCoefficients;
    case TableSet::GpBuildup:
      return kGpBuildup;
    case TableSet::NeutronResponses:
      return kNeutronResponses;
    case TableSet::PhotonResponses:
      return kPhotonResponses;
    case TableSet::PhotonCoherentXs:
      return kPhotonCoherentXs;
    case TableSet::PhotonIncoherentXs:
      return kPhotonIncoherentXs;
    case TableSet::PhotonPhotoelectricXs:
      return kPhotonPhotoelectricXs;
    case TableSet::PhotonPairXs:
      return kPhotonPairXs;
    case TableSet::IncoherentScatteringFunction:
      return kIncoherentScatteringFunction;
    case TableSet::CoherentFormFactor:
      return kCoherentFormFactor;
    case TableSet::SubshellPhotoelectricXs:
      return kSubshellPhotoelectricXs;
    case TableSet::FluorescenceLines:
      return kFluorescenceLines;
    case TableSet::NeutronTotalXs:
      return kNeutronTotalXs;
  }
  return {};
}

// Logarithms of a table, computed once, on the first use of that table (not of every table:
// the neutron tables resolve whole resonance regions and most of them are never read in one
// process): log(E) then log(V); values <= 0 have no logarithm and are never read through it.
struct LogTable {
  std::once_flag once;
  std::unique_ptr<double[]> data;
  std::vector<std::uint32_t> starts;
  GridIndex index;
};

const LogTable& log_table(TableSet set, size_t i) {
  static const std::array<std::unique_ptr<LogTable[]>, kTableSets.size()> tables = [] {
    std::array<std::unique_ptr<LogTable[]>, kTableSets.size()> out;
    for (auto s : kTableSets) out[static_cast<size_t>(s)] = std::make_unique<LogTable[]>(entries(s).size());
    return out;
  }();
  const TableEntry& e = entries(set)[i];
  LogTable& t = tables[static_cast<size_t>(set)][i];
  std::call_once(t.once, [&] {
    t.data = std::make_unique<double[]>(2 * size_t{e.size});
    for (std::uint32_t k = 0; k < e.size; ++k) t.data[k] = std::log(umbra_tables_bin[e.energies + k]);
    for (std::uint32_t k = 0; k < e.size; ++k) {
      double v = umbra_tables_bin[e.values + k];
      t.data[e.size + k] = v > 0 ? std::log(v) : 0.0;
    }
    t.index = build_grid_index({t.data.get(), size_t{e.size}}, t.starts);
  });
  return t;
}

EnergyTable view(const TableEntry& e) {
  return {e.name, {umbra_tables_bin + e.energies, e.size}, {umbra_tables_bin + e.values, e.size}};
}

EnergyTable view(TableSet set, size_t i) {
  const TableEntry& e = entries(set)[i];
  EnergyTable t = view(e);
  const LogTable& logs = log_table(set, i);
  t.log_energies = {logs.data.get(), size_t{e.size}};
  t.log_values = {logs.data.get() + e.size, size_t{e.size}};
  t.index = logs.index;
  return t;
}

// Full Unicode upper-casing as far as it can produce a geometry name: ASCII letters, and the
// few non-ASCII characters whose upper case is ASCII (dotless i, long s, ß and the Latin
// ligatures). Every other character upper-cases to something that matches no name, so it is
// kept as it is.
std::string upper_geometry(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    auto next = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (c == 0xC3 && next(1) == 0x9F) {  // U+00DF ß
      out += "SS", i += 1;
    } else if (c == 0xC4 && next(1) == 0xB1) {  // U+0131 ı
      out += 'I', i += 1;
    } else if (c == 0xC5 && next(1) == 0xBF) {  // U+017F ſ
      out += 'S', i += 1;
    } else if (c == 0xEF && next(1) == 0xAC && next(2) <= 0x86 && next(2) >= 0x80) {  // U+FB00..FB06
      static constexpr const char* ligatures[] = {"FF", "FI", "FL", "FFI", "FFL", "ST", "ST"};
      out += ligatures[next(2) - 0x80], i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<double> lookup(const EnergyTable& t, double energy, std::string_view label) {
  if (auto v = interpolate_on_grid(t.energies, t.values, energy)) return *v;
  return fail(err::EnergyOutOfRange{std::string(label), energy, t.energies.front(), t.energies.back()});
}

}  // namespace

size_t table_count(TableSet set) { return entries(set).size(); }

EnergyTable table_at(TableSet set, size_t i) { return view(set, i); }

std::optional<EnergyTable> find_table(TableSet set, std::string_view name) {
  // Name -> index maps, built once on first use (hashing is faster than bisecting 557 names).
  using Index = std::unordered_map<std::string_view, std::uint32_t, NameHash, std::equal_to<>>;
  static const std::array<Index, kTableSets.size()> indexes = [] {
    std::array<Index, kTableSets.size()> out;
    for (auto set : kTableSets) {
      auto list = entries(set);
      auto& index = out[static_cast<size_t>(set)];
      index.reserve(list.size());
      for (std::uint32_t i = 0; i < list.size(); ++i) index.emplace(list[i].name, i);
    }
    return out;
  }();
  const auto& index = indexes[static_cast<size_t>(set)];
  auto it = index.find(name);
  if (it == index.end()) return std::nullopt;
  return view(set, it->second);
}

Result<double> get_removal_cross_section(std::string_view nuclide, double energy_ev) {
  auto t = find_table(TableSet::NeutronRemovalXs, nuclide);
  if (!t) return fail(err::UnknownNuclide{std::string(nuclide)});
  return lookup(*t, energy_ev, nuclide);
}

Result<double> get_photon_removal_xs(std::string_view element, double energy_ev) {
  auto t = find_table(TableSet::PhotonRemovalXs, element);
  if (!t) return fail(err::UnknownElement{std::string(element)});
  return lookup(*t, energy_ev, element);
}

const EnergyTable* dose_table(Particle particle, std::string_view geometry) {
  // Every dose-coefficient table, then every response table, of each particle.
  using Named = std::vector<EnergyTable>;
  static const std::array<Named, 2> tables = [] {
    std::array<Named, 2> out;
    for (auto p : {Particle::Neutron, Particle::Photon}) {
      auto& list = out[p == Particle::Neutron ? 0 : 1];
      for (auto set : p == Particle::Neutron
                          ? std::array{TableSet::NeutronDoseCoefficients, TableSet::NeutronResponses}
                          : std::array{TableSet::PhotonDoseCoefficients, TableSet::PhotonResponses})
        for (size_t i = 0; i < table_count(set); ++i) list.push_back(view(set, i));
    }
    return out;
  }();
  for (const auto& t : tables[particle == Particle::Neutron ? 0 : 1])
    if (t.name == geometry) return &t;
  return nullptr;
}

Result<double> get_dose_coefficient(Particle particle, std::string_view geometry, double energy_ev) {
  return get_dose_coefficient(particle, geometry, energy_ev, energy_ev > 0 ? std::log(energy_ev) : 0.0);
}

Result<double> get_dose_coefficient(Particle particle, std::string_view geometry, double energy_ev,
                                    double log_e) {
  // An exact table name (the usual case) needs no hashing: a dose table's exact name comes first in
  // the full rule below too, and no response name upper-cases to a dose table's name.
  const EnergyTable* t = dose_table(particle, geometry);
  std::optional<EnergyTable> found;
  if (!t) {
    auto set =
        particle == Particle::Neutron ? TableSet::NeutronDoseCoefficients : TableSet::PhotonDoseCoefficients;
    // The upper-cased name is only needed when the argument is not already a table name.
    found = find_table(set, geometry);
    if (!found) found = find_table(set, upper_geometry(geometry));
    if (!found)
      found = find_table(
          particle == Particle::Neutron ? TableSet::NeutronResponses : TableSet::PhotonResponses, geometry);
    if (!found && particle == Particle::Neutron && geometry == "air_kerma")
      return fail(err::InvalidResponse{"air kerma is a photon quantity: there is no air_kerma for neutrons"});
    if (!found) return fail(err::UnknownDoseGeometry{std::string(geometry)});
    t = &*found;
  }
  // log_e is read only where every operand is > 0.
  if (auto v = interpolate_on_grid(t->energies, t->values, t->log_energies, t->log_values, energy_ev, log_e,
                                   &t->index))
    return *v;
  return fail(err::EnergyOutOfRange{std::string(particle_name(particle)) + " dose " + std::string(geometry),
                                    energy_ev, t->energies.front(), t->energies.back()});
}

const NeutronGroupStructure& neutron_group_structure() {
  static const NeutronGroupStructure s = [] {
    const NeutronStructureEntry& e = kNeutronGroupStructure[0];
    return NeutronGroupStructure{{umbra_tables_bin + e.bounds, size_t{e.groups} + 1},
                                 static_cast<int>(e.groups),
                                 static_cast<int>(e.legendre_order),
                                 static_cast<int>(e.first_thermal),
                                 static_cast<int>(e.edge_groups),
                                 static_cast<int>(e.edge_near),
                                 {umbra_tables_bin + e.sigma0, e.sigma0_count}};
  }();
  return s;
}

std::optional<NeutronGroupNuclide> find_neutron_groups(std::string_view nuclide) {
  const auto* begin = std::begin(kNeutronGroups);
  const auto* end = std::end(kNeutronGroups);
  const auto* it = std::lower_bound(
      begin, end, nuclide, [](const NeutronGroupEntry& e, std::string_view n) { return e.name < n; });
  if (it == end || it->name != nuclide) return std::nullopt;
  const NeutronGroupStructure& s = neutron_group_structure();
  const size_t groups = static_cast<size_t>(s.groups);
  return NeutronGroupNuclide{
      it->name,
      {umbra_tables_bin + it->total, groups},
      {umbra_tables_bin + it->correction, groups},
      {umbra_tables_bin + it->bands, groups * (s.legendre_order + 1)},
      {umbra_tables_bin + it->transfer, it->transfer_size},
      {umbra_tables_bin + it->edges,
       static_cast<size_t>(s.edge_groups) * (s.edge_near * (s.legendre_order + 1) + 1)},
      {umbra_tables_bin + it->shielding, size_t{it->shielding_groups} * s.sigma0.size() * 2},
      static_cast<int>(it->shielding_first),
      static_cast<int>(it->shielding_groups)};
}

}  // namespace umbra
