#pragma once
//! Build-up records of Monte Carlo runs: four value tables keyed by quantity (see quantity_key),
//! the rule by which they follow the source strength, and the coupled dose totals made from their
//! parts.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

//! Access to the value tables of one build-up record, value by value. The record rules read and
//! write through it, so that tables kept elsewhere (the Python dicts of the bindings) convert only
//! the values a rule needs, at the moment it needs them. A false return is the accessor's own
//! failure, which it keeps: the rule then stops at once and its outcome is meaningless.
class RecordAccess {
 public:
  virtual ~RecordAccess() = default;
  //! The keys of `table`, in any order.
  virtual bool keys(RecordTable table, std::vector<std::string>& out) = 0;
  //! Whether `table` holds `key`.
  virtual bool contains(RecordTable table, const std::string& key, bool& out) = 0;
  //! The value at `key`, or empty when `table` does not hold it.
  virtual bool get(RecordTable table, const std::string& key, std::optional<double>& out) = 0;
  //! Stores `value` at `key`.
  virtual bool set(RecordTable table, const std::string& key, double value) = 0;
};

//! A build-up record's tables as plain values.
class RecordValues final : public RecordAccess {
 public:
  std::array<std::map<std::string, double>, kRecordTables> tables;

  std::map<std::string, double>& operator[](RecordTable t) { return tables[static_cast<size_t>(t)]; }
  const std::map<std::string, double>& operator[](RecordTable t) const {
    return tables[static_cast<size_t>(t)];
  }

  bool keys(RecordTable table, std::vector<std::string>& out) override;
  bool contains(RecordTable table, const std::string& key, bool& out) override;
  bool get(RecordTable table, const std::string& key, std::optional<double>& out) override;
  bool set(RecordTable table, const std::string& key, double value) override;
};

//! Adds the dose total "dose-{g}-total" for each geometry g (in kDoseGeometries order, then the
//! responses of kResponses, of which H*(10) has neutron and coupled-photon parts) whose
//! neutron and coupled-photon Monte Carlo doses are both in mc: mc is their sum, mc_std_dev their
//! standard deviations added in quadrature (a missing one counts 0). The neutron's point-kernel dose,
//! when pk holds it, is the reference of the total (its pk) and, when > 0, of the coupled photon too,
//! whose photons the neutrons make: the build-up factors of both are then their mc over it.
//! Calling it again recomputes the same entries. False when the accessor failed.
bool synthesize_dose_totals(RecordAccess& record);

}  // namespace umbra
