#include "nuclide_data.hpp"

#include <charconv>
#include <cstdint>
#include <functional>

#include "tables_schema.hpp"

namespace umbra {

// This file reads the generated indexes in the row layout it was written for.
static_assert(schema::kLayoutVersion == 6, "src/nuclide_data.cpp reads layout 6 of data/tables_schema.hpp");

namespace {

using schema::AbundanceRow;
using schema::MassNumberRange;
using schema::MassRow;

#include "nuclide_tables.inc"

template <class V>
using NameMap = std::unordered_map<std::string_view, V, NameHash, std::equal_to<>>;

// The lookup maps are process-wide, built on first use (function-local statics are initialised
// once even under concurrent first calls) and only read afterwards. Their keys view the
// compiled-in string literals.
const NameMap<int>& element_set() {
  static const NameMap<int> map = [] {
    NameMap<int> m;
    auto symbols = element_symbols();
    for (size_t z = 1; z < symbols.size(); ++z) m.emplace(symbols[z], static_cast<int>(z));
    return m;
  }();
  return map;
}

const NameMap<double>& atomic_masses() {
  static const NameMap<double> map = [] {
    NameMap<double> m;
    for (const auto& row : kAtomicMassRows) m.emplace(row.nuclide, row.mass);
    return m;
  }();
  return map;
}

// Element symbol -> its rows in table order (ascending mass number), copied into one vector per
// element; natural_abundance_view hands out views of these vectors.
const NameMap<std::vector<NuclideFraction>>& natural_abundance_map() {
  static const NameMap<std::vector<NuclideFraction>> map = [] {
    NameMap<std::vector<NuclideFraction>> m;
    for (const auto& row : kAbundanceRows) m[row.element].push_back({row.nuclide, row.fraction});
    return m;
  }();
  return map;
}

}  // namespace

std::span<const std::string_view> element_symbols() { return kElementSymbolList; }

bool is_known_isotope(std::string_view symbol, long a) {
  for (const auto& row : kMassNumberRanges)
    if (row.element == symbol) return row.low <= a && a <= row.high;
  return false;
}

Result<double> atomic_mass(std::string_view nuclide) {
  const auto& m = atomic_masses();
  auto it = m.find(nuclide);
  if (it == m.end()) return fail(err::UnknownNuclide{std::string(nuclide)});
  return it->second;
}

bool is_nuclide_name(std::string_view name) { return atomic_masses().contains(name); }

bool is_element_symbol(std::string_view name) { return element_set().contains(name); }

std::span<const NuclideFraction> natural_abundance_view(std::string_view element) {
  const auto& m = natural_abundance_map();
  auto it = m.find(element);
  if (it == m.end()) return {};
  return it->second;
}

Result<std::vector<std::pair<std::string, double>>> natural_abundances(std::string_view element) {
  auto rows = natural_abundance_view(element);
  if (rows.empty()) return fail(err::UnknownElement{std::string(element)});
  std::vector<std::pair<std::string, double>> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.emplace_back(std::string(r.nuclide), r.fraction);
  return out;
}

std::string nuclide_to_element(std::string_view nuclide) {
  size_t n = 0;
  if (!nuclide.empty() && nuclide[0] >= 'A' && nuclide[0] <= 'Z') {
    n = 1;
    while (n < nuclide.size() && nuclide[n] >= 'a' && nuclide[n] <= 'z') ++n;
  }
  if (n == 0 || n == nuclide.size()) return std::string(nuclide);
  auto digits = nuclide.substr(n);
  for (char c : digits)
    if (c < '0' || c > '9') return std::string(nuclide);
  std::uint32_t value = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::string(nuclide);
  return std::string(nuclide.substr(0, n));
}

}  // namespace umbra
