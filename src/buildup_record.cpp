#include "buildup_record.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "quantity_key.hpp"

namespace umbra {

bool RecordValues::keys(RecordTable table, std::vector<std::string>& out) {
  out.clear();
  for (const auto& [key, value] : (*this)[table]) out.push_back(key);
  return true;
}

bool RecordValues::contains(RecordTable table, const std::string& key, bool& out) {
  out = (*this)[table].contains(key);
  return true;
}

bool RecordValues::get(RecordTable table, const std::string& key, std::optional<double>& out) {
  const auto& t = (*this)[table];
  auto it = t.find(key);
  out = it == t.end() ? std::nullopt : std::optional<double>(it->second);
  return true;
}

bool RecordValues::set(RecordTable table, const std::string& key, double value) {
  (*this)[table][key] = value;
  return true;
}

bool synthesize_dose_totals(RecordAccess& record) {
  using enum RecordTable;
  std::array<std::string_view, kDoseGeometries.size() + kResponses.size()> quantities{};
  std::copy(kDoseGeometries.begin(), kDoseGeometries.end(), quantities.begin());
  std::copy(kResponses.begin(), kResponses.end(), quantities.begin() + kDoseGeometries.size());
  for (std::string_view g : quantities) {
    const std::string n = format_quantity_key({QuantityKind::Dose, g, key_particle::kNeutron});
    const std::string p = format_quantity_key({QuantityKind::Dose, g, key_particle::kCoupledPhoton});
    const std::string t = format_quantity_key({QuantityKind::Dose, g, key_particle::kTotal});
    bool has_n = false, has_p = false;
    if (!record.contains(Mc, n, has_n) || (has_n && !record.contains(Mc, p, has_p))) return false;
    if (!has_n || !has_p) continue;
    // A part gone by the time it is read (the accessor's values may change under it) counts 0.
    std::optional<double> mc_n, mc_p, sd_n, sd_p, pk_n;
    if (!record.get(Mc, n, mc_n) || !record.get(Mc, p, mc_p) || !record.get(McStdDev, n, sd_n) ||
        !record.get(McStdDev, p, sd_p))
      return false;
    const double neutron = mc_n.value_or(0.0), photon = mc_p.value_or(0.0);
    const double s_n = sd_n.value_or(0.0), s_p = sd_p.value_or(0.0);
    if (!record.set(Mc, t, neutron + photon) || !record.set(McStdDev, t, std::sqrt(s_n * s_n + s_p * s_p)))
      return false;
    if (!record.get(Pk, n, pk_n)) return false;
    if (!pk_n) continue;
    const double reference = *pk_n;
    if (!record.set(Pk, t, reference)) return false;
    if (reference > 0 && (!record.set(Buildup, t, (neutron + photon) / reference) ||
                          !record.set(Pk, p, reference) || !record.set(Buildup, p, photon / reference)))
      return false;
  }
  return true;
}

}  // namespace umbra
