#include "decay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "data_blob.hpp"
#include "format.hpp"
#include "tables_schema.hpp"

namespace umbra {

// This file reads the generated indexes in the row layout it was written for.
static_assert(schema::kLayoutVersion == 6, "src/decay.cpp reads layout 6 of data/tables_schema.hpp");

namespace {

using schema::DecayModeEntry;
using schema::DecayNeutronEntry;
using schema::DecayNuclideEntry;
using schema::kFlagPhotonContinuum;
using schema::kFlagStable;
using schema::kNoDaughter;

#include "decay_index.inc"

DecayNuclide view(size_t i) {
  const DecayNuclideEntry& e = kDecayNuclides[i];
  const double* energies = umbra_tables_bin + e.energies;
  const double* yields = umbra_tables_bin + e.yields;
  return {e.name,
          i,
          e.half_life,
          (e.flags & kFlagStable) != 0,
          (e.flags & kFlagPhotonContinuum) != 0,
          {energies, e.gamma_count},
          {yields, e.gamma_count},
          {energies + e.gamma_count, e.xray_count},
          {yields + e.gamma_count, e.xray_count}};
}

std::optional<size_t> find_index(std::string_view key) {
  auto it = std::lower_bound(std::begin(kDecayNuclides), std::end(kDecayNuclides), key,
                             [](const DecayNuclideEntry& e, std::string_view k) { return e.name < k; });
  if (it == std::end(kDecayNuclides) || it->name != key) return std::nullopt;
  return static_cast<size_t>(it - std::begin(kDecayNuclides));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decays of every descendant per decay of the head, summed over the branches that reach it.
void follow(size_t i, double weight, double head_half_life, int depth,
            std::vector<std::pair<size_t, double>>& out) {
  auto it = std::find_if(out.begin(), out.end(), [&](const auto& m) { return m.first == i; });
  if (it == out.end())
    out.emplace_back(i, weight);
  else
    it->second += weight;
  if (depth > 32) return;  // decay chains are a few steps long; this only guards malformed data
  const DecayNuclideEntry& e = kDecayNuclides[i];
  for (std::uint32_t k = 0; k < e.mode_count; ++k) {
    const DecayModeEntry& m = kDecayModes[e.first_mode + k];
    if (m.daughter == kNoDaughter || !(m.branching > 0)) continue;
    const DecayNuclideEntry& d = kDecayNuclides[m.daughter];
    if ((d.flags & kFlagStable) || !(d.half_life > 0) ||
        !(d.half_life <= head_half_life * kEquilibriumHalfLifeRatio) ||
        !(d.half_life <= kEquilibriumMaxHalfLife))
      continue;
    follow(m.daughter, weight * m.branching, head_half_life, depth + 1, out);
  }
}

// The spontaneous-fission neutron row of a decay-table row, if it has one.
const DecayNeutronEntry* neutron_entry(size_t nuclide) {
  for (const DecayNeutronEntry& e : kDecayNeutrons)
    if (e.size > 0 && e.nuclide == nuclide) return &e;
  return nullptr;
}

// The fraction of a nuclide's decays that are spontaneous fissions.
double fission_branching(size_t nuclide) {
  const DecayNuclideEntry& e = kDecayNuclides[nuclide];
  double sum = 0.0;
  for (std::uint32_t k = 0; k < e.mode_count; ++k) {
    const DecayModeEntry& m = kDecayModes[e.first_mode + k];
    if (m.label == "SF") sum += m.branching;
  }
  return sum;
}

}  // namespace

size_t decay_nuclide_count() { return std::size(kDecayNuclides); }

DecayNuclide decay_nuclide_at(size_t i) { return view(i); }

std::optional<DecayNuclide> find_decay_nuclide(std::string_view key) {
  auto i = find_index(key);
  if (!i) return std::nullopt;
  return view(*i);
}

std::vector<DecayMode> decay_modes(const DecayNuclide& n) {
  const DecayNuclideEntry& e = kDecayNuclides[n.index];
  std::vector<DecayMode> out;
  out.reserve(e.mode_count);
  for (std::uint32_t k = 0; k < e.mode_count; ++k) {
    const DecayModeEntry& m = kDecayModes[e.first_mode + k];
    out.push_back({m.label, m.daughter_name, m.branching});
  }
  return out;
}

std::optional<std::string> decay_key(std::string_view name) {
  if (find_index(name)) return std::string(name);
  // symbol: one or two letters, upper-cased then lower-cased ("cs", "CS" -> "Cs")
  size_t i = 0;
  while (i < name.size() && i < 2 && is_alpha(name[i])) ++i;
  if (i == 0) return std::nullopt;
  std::string key;
  key += to_upper(name[0]);
  if (i == 2) key += to_lower(name[1]);
  if (i < name.size() && name[i] == '-') ++i;
  // mass number: 1-3 digits, no leading zero
  size_t start = i;
  while (i < name.size() && is_digit(name[i])) ++i;
  if (i == start || i - start > 3 || name[start] == '0') return std::nullopt;
  key.append(name.substr(start, i - start));
  if (i == name.size()) return key;
  // metastable state: "m", "mN", "_mN", "-mN" (N 1-9)
  if (name[i] == '_' || name[i] == '-') ++i;
  if (i >= name.size() || (name[i] != 'm' && name[i] != 'M')) return std::nullopt;
  ++i;
  char level = '1';
  if (i < name.size()) {
    if (i + 1 != name.size() || !is_digit(name[i]) || name[i] == '0') return std::nullopt;
    level = name[i];
  }
  key += "_m";
  key += level;
  return key;
}

Result<DecayNuclide> lookup_decay_nuclide(std::string_view name) {
  auto key = decay_key(name);
  if (key)
    if (auto i = find_index(*key)) return view(*i);
  return fail(err::UnknownNuclide{std::string(name)});
}

std::vector<ChainMember> decay_chain(const DecayNuclide& head, bool daughters) {
  if (head.stable) return {};
  std::vector<std::pair<size_t, double>> members;
  if (daughters)
    follow(head.index, 1.0, head.half_life > 0 ? head.half_life : HUGE_VAL, 0, members);
  else
    members.emplace_back(head.index, 1.0);
  std::vector<ChainMember> out;
  out.reserve(members.size());
  for (const auto& [i, weight] : members) out.push_back({kDecayNuclides[i].name, i, weight});
  return out;
}

Result<DecayNeutrons> decay_neutrons(std::string_view name, const DecayOptions& options) {
  auto found = lookup_decay_nuclide(name);
  if (!found) return std::unexpected(std::move(found.error()));
  const DecayNuclide& head = *found;
  auto none = [&](std::string reason) {
    return fail(err::NoDecayNeutrons{std::string(head.name), std::move(reason)});
  };
  if (head.stable) return none("stable nuclide");
  DecayNeutrons out{head, decay_chain(head, options.daughters), {}, 0.0};
  size_t available = 0;
  for (const ChainMember& member : out.chain) {
    const DecayNeutronEntry* e = neutron_entry(member.index);
    if (!e) continue;
    available += e->size;
    const double per_decay = member.decays_per_decay * fission_branching(member.index);
    const double* energies = umbra_tables_bin + e->energies;
    const double* yields = umbra_tables_bin + e->yields;
    for (std::uint32_t k = 0; k < e->size; ++k) {
      double w = yields[k] * per_decay;
      if (energies[k] >= options.min_energy_ev && w >= options.min_intensity)
        out.lines.emplace_back(energies[k], w);
    }
  }
  if (out.lines.empty()) {
    if (available > 0)
      return none("no line at or above " + display(options.min_energy_ev) + " eV and " +
                  display(options.min_intensity) + " neutrons per decay");
    return none(
        "its decay data have no spontaneous-fission neutron spectrum (of the decay sublibrary only "
        "Cf252 has one)");
  }
  std::stable_sort(out.lines.begin(), out.lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [e, w] : out.lines) out.neutrons_per_decay += w;
  return out;
}

Result<DecayPhotons> decay_photons(std::string_view name, const DecayOptions& options) {
  auto found = lookup_decay_nuclide(name);
  if (!found) return std::unexpected(std::move(found.error()));
  const DecayNuclide& head = *found;
  auto none = [&](std::string reason) {
    return fail(err::NoDecayPhotons{std::string(head.name), std::move(reason)});
  };
  if (head.stable) return none("stable nuclide");

  DecayPhotons out{head, decay_chain(head, options.daughters), {}, 0.0};
  out.lines.reserve(64);
  size_t available = 0;
  bool continuum = false;
  for (const ChainMember& member : out.chain) {
    DecayNuclide n = view(member.index);
    available += n.gamma_energies.size() + (options.xrays ? n.xray_energies.size() : 0);
    continuum = continuum || n.photon_continuum;
    auto add = [&](std::span<const double> energies, std::span<const double> yields) {
      for (size_t k = 0; k < energies.size(); ++k) {
        double per_decay = yields[k] * member.decays_per_decay;
        if (energies[k] >= options.min_energy_ev && per_decay >= options.min_intensity)
          out.lines.emplace_back(energies[k], per_decay);
      }
    };
    add(n.gamma_energies, n.gamma_yields);
    if (options.xrays) add(n.xray_energies, n.xray_yields);
  }
  if (out.lines.empty()) {
    if (available > 0)
      return none("no line at or above " + display(options.min_energy_ev) + " eV and " +
                  display(options.min_intensity) + " photons per decay");
    if (continuum) return none("its photons are given as a continuous spectrum only");
    return none("its decay data have no photon lines");
  }
  std::stable_sort(out.lines.begin(), out.lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [e, w] : out.lines) out.photons_per_decay += w;
  return out;
}

}  // namespace umbra
