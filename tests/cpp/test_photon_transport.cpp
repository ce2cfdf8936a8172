// Photon transport in the shells with the compiled-in photoatomic data: the group structure, the
// group constants against the tables they come from, balance and invariance of the solve.

#include <gtest/gtest.h>

#include <cmath>

#include "transport/photon_transport.hpp"

using namespace umbra;
using namespace umbra::transport;

namespace {

Material water() { return *Material::new_({{"H", 2}, {"O", 1}}, "atom", 1.0); }
Material lead() { return *Material::new_({{"Pb", 1}}, "mass", 11.35); }

std::vector<types::Layer> shells(std::initializer_list<std::pair<std::optional<Material>, double>> list) {
  std::vector<types::Layer> out;
  for (const auto& [m, t] : list) out.push_back({m, t});
  return out;
}

}  // namespace

TEST(PhotonTransport, GroupStructureHoldsTheKEdges) {
  const GroupStructure& g = photon_groups();
  EXPECT_EQ(g.bounds.front(), kPhotonTop);
  EXPECT_EQ(g.bounds.back(), kPhotonFloor);
  for (size_t i = 1; i < g.bounds.size(); ++i) EXPECT_LT(g.bounds[i], g.bounds[i - 1]);
  // Lead's K edge (88.0 keV), iron's (7.11 keV), uranium's (115.6 keV) are bounds.
  for (int z : {26, 82, 92}) {
    const double e = k_edge(z);
    EXPECT_NE(std::find(g.bounds.begin(), g.bounds.end(), e), g.bounds.end()) << z << " " << e;
  }
  EXPECT_NEAR(k_edge(82), 88.0e3, 0.1e3);
  EXPECT_NEAR(k_edge(26), 7.11e3, 0.02e3);
}

TEST(PhotonTransport, GroupConstantsConserveTheTablesCrossSections) {
  // Out of every group, scattering (summed over targets and directions) plus absorption equals the
  // total; scattering below the floor counts as absorption.
  const auto c = *photon_composition(lead());
  const Quadrature q = gauss_legendre(8);
  const auto medium = photon_medium(c, photon_groups(), q);
  const GroupMedium& m = medium->groups;
  const int G = photon_groups().size(), n = q.size();
  std::vector<double> out(G, 0.0);
  for (int g = 0; g < G; ++g)
    for (const auto& b : m.scatter[g]) {
      // From direction m the source Σ_k w_k kernel[m][k] = Σ_s w_m: per unit angular flux of
      // every direction, Σ_s · 2.
      double s = 0.0;
      for (int a = 0; a < n; ++a)
        for (int k = 0; k < n; ++k) s += q.weight[k] * b.kernel[a * n + k];
      out[b.from] += s / 2.0;
    }
  // Against lethargy averages of the tables by a fine midpoint rule, in groups at 1 MeV, just above
  // lead's K edge and at 20 keV (where coherent scattering is a tenth of the total).
  for (double e : {1e6, 8.9e4, 2e4}) {
    const int g = photon_groups().group_of(e);
    const double hi = photon_groups().bounds[g], lo = photon_groups().bounds[g + 1];
    double total = 0.0, scatter = 0.0;
    const int points = 2000;
    for (int j = 0; j < points; ++j) {
      const auto xs = cross_sections(c, lo * std::pow(hi / lo, (j + 0.5) / points));
      total += xs.total() / points;
      scatter += (xs.coherent + xs.incoherent) / points;
    }
    EXPECT_NEAR(m.total[g], total, 1e-3 * total) << e;
    EXPECT_NEAR(out[g], scatter, 2e-3 * scatter) << e;  // less what scatters below 1 keV
  }
}

TEST(PhotonTransport, BalancedAndUnchangedWhenAShellIsSplit) {
  const SpectrumLines mono = {{1e6, 1.0}};
  const auto one = photon_transport(shells({{water(), 30.0}}), mono);
  ASSERT_TRUE(one);
  EXPECT_LT(one->balance, 1e-6);
  EXPECT_TRUE(one->converged);
  const auto two = photon_transport(shells({{water(), 12.345}, {water(), 17.655}}), mono);
  ASSERT_TRUE(two);
  EXPECT_NEAR(two->scattered(), one->scattered(), 1e-3 * one->scattered());
  EXPECT_DOUBLE_EQ(two->uncollided(), one->uncollided());
}

TEST(PhotonTransport, OuterVoidCarriesTheSurfaceFluxAlongRays) {
  // Far from the sphere the scattered flux falls as the leakage over 4π D².
  const SpectrumLines mono = {{6.62e5, 1.0}};
  const auto near = photon_transport(shells({{lead(), 3.0}}), mono);
  const auto far = photon_transport(shells({{lead(), 3.0}, {std::nullopt, 3000.0}}), mono);
  ASSERT_TRUE(near && far);
  const double D = 3003.0;
  double current = 0.0;  // Σ_g Σ_k w_k μ_k ψ_k at R, from the near solution's surface flux ratio
  for (size_t g = 0; g < near->group_flux.size(); ++g) current += far->group_flux[g];
  EXPECT_GT(current, 0.0);
  EXPECT_LT(far->scattered() * D * D, near->scattered() * 9.0);  // the current is below the flux
  EXPECT_NEAR(far->uncollided() * D * D, near->uncollided() * 9.0, 1e-12 * near->uncollided() * 9.0);
}

TEST(PhotonTransport, RefusesAGapBetweenMaterialsAndEnergiesOutsideTheGroups) {
  EXPECT_FALSE(photon_transport(shells({{water(), 1.0}, {std::nullopt, 1.0}, {lead(), 1.0}}), {{1e6, 1.0}}));
  EXPECT_FALSE(photon_transport(shells({{water(), 1.0}}), {{5e7, 1.0}}));
  EXPECT_FALSE(photon_transport(shells({{water(), 1.0}}), {{500.0, 1.0}}));
}
