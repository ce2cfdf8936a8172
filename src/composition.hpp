#pragma once
//! Composition keys (nuclides, elements, chemical formulas) expanded to nuclide mass weights.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace umbra {

//! (nuclide name, value) pairs: mass weights in g/mol per formula unit, or mass fractions.
using NuclideList = std::vector<std::pair<std::string, double>>;

//! (element symbol, count) pairs in the order of the formula text.
using ParsedFormula = std::vector<std::pair<std::string, double>>;

//! Parses a chemical formula such as "H2O" or "C6H12O6" (no parentheses, charges or spaces).
Result<ParsedFormula> parse_formula(std::string_view formula);

//! One composition key as nuclides weighted by their mass per formula unit of the key.
Result<NuclideList> expand_entry(std::string_view key);

//! One element by natural abundance: (nuclide, atomic mass × atom fraction).
Result<NuclideList> expand_element(std::string_view symbol);

//! Sums equal names and sorts by name in byte order.
NuclideList merge_nuclides(NuclideList list);

}  // namespace umbra
