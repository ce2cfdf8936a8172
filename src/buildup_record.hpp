#pragma once
//! Build-up records of Monte Carlo runs: four value tables keyed by quantity (see quantity_key)
//! and the rule by which they follow the source strength.

#include <cstddef>

namespace umbra {

//! The value tables of a build-up record, in their fixed order.
enum class RecordTable { Mc, McStdDev, Pk, Buildup };
inline constexpr size_t kRecordTables = 4;

//! Whether a table holds values per source particle, which scale with the source strength (mc,
//! mc_std_dev and pk), rather than the dimensionless build-up factor mc / pk, which does not.
constexpr bool scales_with_strength(RecordTable table) { return table != RecordTable::Buildup; }

//! A value of `table` for a source `factor` times as strong (see strength_factor).
constexpr double scaled_value(RecordTable table, double value, double factor) {
  return scales_with_strength(table) ? value * factor : value;
}

}  // namespace umbra
