// Photon transport in the shells with the compiled-in photoatomic data: the group structure, the
// group constants against the tables they come from, balance and invariance of the solve.

#include <gtest/gtest.h>

#include <cmath>

#include "buildup_gp.hpp"
#include "constants.hpp"
#include "interpolation.hpp"
#include "transport/photon_transport.hpp"
#include "transport/slab_buildup.hpp"
#include "transport/transport_result.hpp"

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
  // (Two materials made alike: the shells are one, the mesh the same.)
  const auto two = photon_transport(shells({{water(), 12.345}, {water(), 17.655}}), mono);
  ASSERT_TRUE(two);
  EXPECT_DOUBLE_EQ(two->scattered(), one->scattered());
  EXPECT_DOUBLE_EQ(two->uncollided(), one->uncollided());
}

TEST(PhotonTransport, OuterVoidCarriesTheSurfaceFluxAlongRays) {
  // Beyond an outer void the scattered flux falls as 1/D² far away (the leakage spread over 4πD²),
  // and a vanishing void leaves the surface flux as it is.
  const SpectrumLines mono = {{6.62e5, 1.0}};
  const auto at = [&](double gap) {
    return *photon_transport(gap > 0 ? shells({{lead(), 3.0}, {std::nullopt, gap}}) : shells({{lead(), 3.0}}),
                             mono);
  };
  const auto surface = at(0.0), touching = at(1e-9), far = at(997.0), farther = at(1997.0);
  EXPECT_NEAR(touching.scattered(), surface.scattered(), 1e-6 * surface.scattered());
  const double d1 = 1000.0, d2 = 2000.0;
  EXPECT_NEAR(farther.scattered() * d2 * d2, far.scattered() * d1 * d1, 1e-4 * far.scattered() * d1 * d1);
  EXPECT_NEAR(far.uncollided() * d1 * d1, surface.uncollided() * 9.0, 1e-12 * surface.uncollided() * 9.0);
  // Far away the flux is the current, which is below the surface flux.
  EXPECT_LT(far.scattered() * d1 * d1, surface.scattered() * 9.0);
}

TEST(PhotonTransport, VoidBetweenMaterials) {
  // A vanishing void between water and lead leaves the answer as it is; with a real void the
  // solve balances, the uncollided flux is that of the two shells alone, and splitting the lead
  // beyond the void changes nothing.
  const SpectrumLines mono = {{6.62e5, 1.0}};
  const auto joined = *photon_transport(shells({{water(), 10.0}, {lead(), 3.0}}), mono);
  const auto touching =
      *photon_transport(shells({{water(), 10.0}, {std::nullopt, 1e-9}, {lead(), 3.0}}), mono);
  EXPECT_NEAR(touching.scattered(), joined.scattered(), 1e-7 * joined.scattered());
  const auto apart = *photon_transport(shells({{water(), 10.0}, {std::nullopt, 20.0}, {lead(), 3.0}}), mono);
  const auto split =
      *photon_transport(shells({{water(), 10.0}, {std::nullopt, 20.0}, {lead(), 1.2}, {lead(), 1.8}}), mono);
  EXPECT_TRUE(apart.converged);
  EXPECT_LT(apart.balance, 1e-6);
  const double scale = (33.0 * 33.0) / (13.0 * 13.0);
  EXPECT_NEAR(apart.uncollided() * scale, joined.uncollided(), 1e-12 * joined.uncollided());
  EXPECT_DOUBLE_EQ(split.scattered(), apart.scattered());
  EXPECT_TRUE(std::isnan(
      apart.cell_flux[std::find(apart.mesh.begin(), apart.mesh.end(), 30.0) - apart.mesh.begin() - 1]));
}

TEST(PhotonTransport, RefusesEnergiesOutsideTheGroups) {
  EXPECT_FALSE(photon_transport(shells({{water(), 1.0}}), {{5e7, 1.0}}));
  EXPECT_FALSE(photon_transport(shells({{water(), 1.0}}), {{500.0, 1.0}}));
}

TEST(PhotonTransport, InfiniteMediumExposureBuildupOfTheStandard) {
  // Air-kerma build-up deep inside a large sphere (12 mean free paths: the medium beyond the point
  // scatters back as in an infinite medium) against ANSI/ANS-6.4.3-1991 (its G-P fits, whose mean
  // free paths exclude coherent scattering), water and iron at 1 MeV, 1–4 mfp. The fits reproduce
  // the standard's tabulated factors within a few per cent.
  const auto kerma = find_table(TableSet::PhotonResponses, "air_kerma");
  ASSERT_TRUE(kerma);
  const double e = 1e6;
  for (const auto& [name, material] :
       {std::pair{"water", water()}, std::pair{"iron", *Material::new_({{"Fe", 1}}, "mass", 7.874)}}) {
    const auto c = *photon_composition(material);
    const auto xs = cross_sections(c, e);
    const double mu = xs.total() - xs.coherent;
    const auto r = photon_transport(shells({{material, 12.0 / mu}}), {{e, 1.0}});
    ASSERT_TRUE(r);
    const auto h = group_response(
        [&](double x) { return interpolate_on_grid(kerma->energies, kerma->values, x).value_or(0.0); },
        GroupStructure{r->bounds}, kerma->energies);
    const double h0 = *interpolate_on_grid(kerma->energies, kerma->values, e);
    const auto set = *gp::find_set(name, gp::Response::Exposure);
    const auto k = *gp::coefficients(set, e);
    const int cells = static_cast<int>(r->mesh.size()) - 1, G = static_cast<int>(r->bounds.size()) - 1;
    for (double x : {1.0, 2.0, 4.0}) {
      const double radius = x / mu;
      // The scattered air kerma at the radius, linear between the cell centres around it.
      int i = 0;
      while (i + 2 < cells && 0.5 * (r->mesh[i + 1] + r->mesh[i + 2]) < radius) ++i;
      const double c0 = 0.5 * (r->mesh[i] + r->mesh[i + 1]), c1 = 0.5 * (r->mesh[i + 1] + r->mesh[i + 2]);
      const double f = (radius - c0) / (c1 - c0);
      double scattered = 0.0;
      for (int g = 0; g < G; ++g)
        scattered += h[g] * ((1 - f) * r->cell_flux[g * cells + i] + f * r->cell_flux[g * cells + i + 1]);
      const double geometry = 1.0 / (4.0 * PI * radius * radius);
      const double total = h0 * std::exp(-xs.total() * radius) * geometry + scattered;
      const double b = total / (h0 * std::exp(-mu * radius) * geometry);
      EXPECT_NEAR(b / gp::buildup_factor(k, x), 1.0, 0.03) << name << " " << x;
    }
  }
}

TEST(PhotonTransport, FineGroupsBelowTheStrongestLines) {
  // Each of the strongest lines is a bound with kRefinement bounds below it over one group width;
  // a repeated line counts once; a line on a bound adds only the points below it.
  const GroupStructure& base = photon_groups();
  const auto fine = refine_below_lines(base, {{6.62e5, 0.5}, {6.62e5, 0.5}}, kPhotonGroupsPerDecade);
  EXPECT_EQ(fine.size(), base.size() + kRefinement + 1);
  const int g = fine.group_of(6.62e5);
  EXPECT_EQ(fine.bounds[g], 6.62e5);
  const double one_group_down = 6.62e5 * std::pow(10.0, -1.0 / kPhotonGroupsPerDecade);
  EXPECT_TRUE(std::any_of(fine.bounds.begin(), fine.bounds.end(),
                          [&](double b) { return std::fabs(b / one_group_down - 1.0) < 1e-12; }));
  const auto on_bound = refine_below_lines(base, {{1e6, 1.0}}, kPhotonGroupsPerDecade);
  EXPECT_EQ(on_bound.size(), base.size() + kRefinement - 1);  // 1 MeV and the group's lower bound are there
  SpectrumLines many;
  for (int k = 0; k < 10; ++k) many.push_back({1e5 * (k + 1) + 3e3, k == 7 ? 5.0 : 1.0});
  const auto strongest = refine_below_lines(base, many, kPhotonGroupsPerDecade);
  // The four strongest (8.03e5 first) sit on a bound or within a quarter fine step below one
  // (8.03e5 lies just under the fine groups of 9.03e5); the weaker ones add nothing.
  const double quarter = 0.25 / (kRefinement * kPhotonGroupsPerDecade);
  auto on_or_under_a_bound = [&](double e) {
    return std::any_of(strongest.bounds.begin(), strongest.bounds.end(),
                       [&](double b) { return b >= e && std::log10(b / e) < quarter; });
  };
  for (double e : {8.03e5, 1.003e6, 9.03e5, 7.03e5}) EXPECT_TRUE(on_or_under_a_bound(e)) << e;
  EXPECT_FALSE(on_or_under_a_bound(1.03e5));
  EXPECT_LE(strongest.size(), base.size() + kRefinedLines * (kRefinement + 1));
  // A second line a hair above the first shares its fine groups: the answer moves continuously.
  const auto one_line = *photon_transport(shells({{lead(), 5.0}}), {{6.62e5, 1.0}});
  for (double eps : {1e-11, 1e-6, 1e-3}) {
    const auto pair =
        *photon_transport(shells({{lead(), 5.0}}), {{6.62e5, 0.5}, {6.62e5 * (1.0 + eps), 0.5}});
    EXPECT_EQ(pair.bounds.size(), one_line.bounds.size()) << eps;
    const double moved =
        (pair.scattered() / pair.uncollided()) / (one_line.scattered() / one_line.uncollided());
    EXPECT_NEAR(moved, 1.0, eps + 1e-9) << eps;
  }

  // The refined constants: a split group's parts are built as on the fine structure, and what
  // the unsplit groups scatter into a split group is shared among its parts without loss.
  const auto c = *photon_composition(lead());
  const Quadrature q = gauss_legendre(8);
  const auto refined = refined_medium(c, base, fine, q);
  const auto direct = photon_medium(c, fine, q);
  const auto whole = photon_medium(c, base, q);
  for (int f = g; f < g + kRefinement; ++f)
    EXPECT_DOUBLE_EQ(refined->groups.total[f], direct->groups.total[f]);
  const int parent = base.group_of(6.62e5), above = parent - 3;
  ASSERT_EQ(fine.group_of(base.bounds[above]), above);  // the groups above the line are as they were
  auto inflow = [&](const GroupMedium& m, int target, int from) {
    double s = 0.0;
    for (const auto& b : m.scatter[target])
      if (static_cast<int>(b.from) == from)
        for (double v : b.values()) s += b.scale * v;
    return s;
  };
  double shared = 0.0;
  for (int f = 0; f < fine.size(); ++f)
    if (fine.bounds[f] <= base.bounds[parent] && fine.bounds[f + 1] >= base.bounds[parent + 1])
      shared += inflow(refined->groups, f, above);
  EXPECT_NEAR(shared, inflow(whole->groups, parent, above), 1e-12 * shared);
}

TEST(PhotonTransport, GroupStructureConvergesInDeepLead) {
  // Six mean free paths of lead, where the cross section changes fastest across a group: the
  // build-up of the fixed structure is within 1.2 % of one with twice the groups per decade,
  // wherever the line falls in its group.
  for (const auto& [e, t] : {std::pair{3e5, 1.36}, {6.62e5, 4.96}, {7e5, 5.1}, {1.25e6, 9.18}}) {
    double b[2];
    int i = 0;
    for (int per_decade : {kPhotonGroupsPerDecade, 2 * kPhotonGroupsPerDecade}) {
      TransportSettings s;
      s.per_decade = per_decade;
      const auto r = *photon_transport(shells({{lead(), t}}), {{e, 1.0}}, s);
      b[i++] = 1.0 + r.scattered() / r.uncollided();
    }
    EXPECT_NEAR(b[0] / b[1], 1.0, 0.012) << e;
  }
}

TEST(PhotonTransport, SlabBuildupBetweenItsSlantsAndSourceDepths) {
  // The factor of a ray between the grid's points, against the solve of that ray's own sphere:
  // 10 cm of iron and 2 cm of lead (3.3 + 2.4 mfp at 1.25 MeV), slants 1 to 3; then behind the
  // iron alone, from within a water source (up to 60 cm of it, 3.8 mfp).
  const Material iron = *Material::new_({{"Fe", 1}}, "mass", 7.874);
  const Source source{Mono{1.25e6}, Particle::Photon};
  const buildup::Transport model{16, 0.1, true};
  const std::string_view ap = "AP";
  struct Case {
    std::vector<types::Layer> slabs;
    std::optional<Material> own;
    double l_max;
    std::vector<std::pair<double, double>> rays;  // (s, l)
  };
  const std::vector<Case> cases = {
      {shells({{iron, 10.0}, {lead(), 2.0}}),
       std::nullopt,
       0.0,
       {{1.0, 0}, {1.13, 0}, {1.61, 0}, {2.37, 0}, {3.0, 0}}},
      {shells({{iron, 10.0}}), water(), 60.0, {{1.0, 0.0}, {1.3, 7.0}, {1.9, 23.0}, {2.6, 41.0}}},
  };
  for (const Case& c : cases) {
    const auto grid = *SlabBuildup::solve(c.slabs, c.own, source, "AP", model, 1.0, 3.0, c.l_max, {});
    for (const auto& [s, l] : c.rays) {
      std::vector<types::Layer> ray;
      if (l > 0.0) ray.push_back({c.own, l});
      for (const auto& slab : c.slabs) ray.push_back({slab.material, slab.thickness * s});
      const auto exact = *transport_result(ray, source, &ap, model, {});
      const auto bare = *calculate_flux(ray, source, BuildupModel{buildup::None{}}, {});
      const auto [b_flux, b_dose] = grid.at(s, l);
      EXPECT_NEAR(b_dose / exact.buildup_factor, 1.0, 1e-3) << s << " " << l;
      EXPECT_NEAR(b_flux / (exact.flux / bare.flux), 1.0, 3e-3) << s << " " << l;
    }
  }
}
