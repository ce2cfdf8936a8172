#pragma once
//! Element symbols, atomic masses and natural isotopic compositions.

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.hpp"

namespace umbra {

//! One natural-abundance entry: nuclide name and atom fraction.
struct NuclideFraction {
  std::string_view nuclide;
  double fraction;
};

//! Symbols by atomic number; entry 0 is empty, 1..118 are "H".."Og".
std::span<const std::string_view> element_symbols();

//! Atomic mass in u (g/mol) of a nuclide of the atomic-mass table.
Result<double> atomic_mass(std::string_view nuclide);

//! True when the name is a key of the atomic-mass table.
bool is_nuclide_name(std::string_view name);

//! True when the name is one of the 118 element symbols (case-sensitive).
bool is_element_symbol(std::string_view name);

//! True when AME2020 knows the isotope of `symbol` with mass number `a` (whether or not the module
//! holds data for it).
bool is_known_isotope(std::string_view symbol, long a);

//! A copy of the element's natural isotopic composition (atom fractions, ascending mass number).
Result<std::vector<std::pair<std::string, double>>> natural_abundances(std::string_view element);

//! The same list as a view (no copy per call) into a process-wide copy made on first use; empty for
//! unknown elements.
std::span<const NuclideFraction> natural_abundance_view(std::string_view element);

//! The element symbol of a plain nuclide name ("U235" -> "U"); other input is returned unchanged.
std::string nuclide_to_element(std::string_view nuclide);

//! Exact-byte hash for maps keyed by names with heterogeneous lookup.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace umbra
