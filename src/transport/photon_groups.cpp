#include "transport/photon_groups.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "data.hpp"
#include "nuclide_data.hpp"

namespace umbra::transport {

int GroupStructure::group_of(double energy) const {
  if (!(energy <= bounds.front() && energy >= bounds.back())) return -1;
  // First bound below or at the energy, counted from the top.
  const auto it = std::upper_bound(bounds.begin(), bounds.end(), energy, std::greater<>());
  const int g = static_cast<int>(it - bounds.begin()) - 1;
  return std::clamp(g, 0, size() - 1);
}

double k_edge(int z) {
  const auto symbols = element_symbols();
  if (z < 1 || z >= static_cast<int>(symbols.size())) return 0.0;
  const auto t = find_table(TableSet::PhotonPhotoelectricXs, symbols[z]);
  if (!t) return 0.0;
  for (size_t i = t->values.size() - 1; i > 0; --i)
    if (t->values[i] > t->values[i - 1]) return t->energies[i];
  return 0.0;
}

GroupStructure make_photon_groups(int per_decade) {
  const double step = 1.0 / per_decade, quarter = 0.25 * step;
  // The ends and the edges keep their energies exactly; lattice points near them are left out.
  std::vector<double> fixed = {kPhotonFloor, kPhotonTop};
  const auto symbols = element_symbols();
  for (int z = 1; z < static_cast<int>(symbols.size()); ++z) {
    const double e = k_edge(z);
    if (e > kPhotonFloor && e < kPhotonTop) fixed.push_back(e);
  }
  GroupStructure s;
  s.bounds = fixed;
  const double lo = std::log10(kPhotonFloor), hi = std::log10(kPhotonTop);
  for (int j = static_cast<int>(std::ceil(lo * per_decade)); j * step <= hi; ++j) {
    const double x = j * step;
    const bool near = std::any_of(fixed.begin(), fixed.end(),
                                  [&](double f) { return std::fabs(std::log10(f) - x) < quarter; });
    if (!near) s.bounds.push_back(std::pow(10.0, x));
  }
  std::sort(s.bounds.begin(), s.bounds.end(), std::greater<>());
  s.bounds.erase(std::unique(s.bounds.begin(), s.bounds.end()), s.bounds.end());
  return s;
}

const GroupStructure& photon_groups() {
  static const GroupStructure s = make_photon_groups(kPhotonGroupsPerDecade);
  return s;
}

}  // namespace umbra::transport
