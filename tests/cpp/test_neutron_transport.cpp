// Neutron transport with the compiled-in multigroup library: slowing down in hydrogen against its
// closed form, a mixture's constants as the sum of its nuclides', and the balance of a solve.

#include <gtest/gtest.h>

#include <cmath>

#include "transport/neutron_constants.hpp"
#include "transport/neutron_transport.hpp"

using namespace umbra;
using namespace umbra::transport;

namespace {

std::vector<types::Layer> one_shell(const Material& m, double r) { return {types::Layer{m, r}}; }

}  // namespace

TEST(NeutronTransport, SlowingDownInHydrogenGivesOneCollisionPerUnitLethargy) {
  // In a large sphere of hydrogen (A ≈ 1: ξ = 1) below the source energy and above the thermal
  // groups, with leakage and capture negligible, the collision density per unit lethargy
  // integrated over the volume is one per source neutron: Σ_t,g ∫ φ_g dV = Δu_g (the flux
  // weighted within a group as 1/E, as the library's constants are).
  const Material h = *Material::new_({{"H1", 1.0}}, "mass", 1.0);
  NeutronSettings settings;
  settings.directions = 8;
  settings.cell_depth = 0.5;
  const auto t = neutron_transport(one_shell(h, 150.0), {{2.0e6, 1.0}}, settings);
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->converged);
  EXPECT_LE(t->balance, 1e-6);
  const auto c = *neutron_composition(h);
  const auto medium = neutron_medium(c);
  const int G = static_cast<int>(t->bounds.size()) - 1;
  const int cells = static_cast<int>(t->mesh.size()) - 1;
  int checked = 0;
  for (int g = 0; g < G; ++g) {
    if (!(t->bounds[g] <= 1.0e6 && t->bounds[g + 1] >= 10.0)) continue;
    double integral = 0.0;
    for (int i = 0; i < cells; ++i) {
      const double a = t->mesh[i], b = t->mesh[i + 1];
      integral +=
          t->cell_flux[static_cast<size_t>(g) * cells + i] * 4.0 * M_PI * (b * b * b - a * a * a) / 3.0;
    }
    const double du = std::log(t->bounds[g] / t->bounds[g + 1]);
    EXPECT_NEAR(medium->total[g] * integral / du, 1.0, 0.002)
        << "group " << g << " at " << t->bounds[g] << " eV";
    ++checked;
  }
  EXPECT_GT(checked, 40);
}

TEST(NeutronTransport, SelfShieldingFollowsTheBackground) {
  // Iron's 24 keV window group: a trace of Fe56 in water keeps the infinitely dilute total per
  // atom; pure Fe56 (no background) shields itself, its group total well below that. Groups
  // without resonances are the plain sums of the nuclides.
  const NeutronGroupStructure& st = neutron_group_structure();
  int window = 0;
  while (!(st.bounds[window + 1] < 24.4e3 && st.bounds[window] >= 24.4e3)) ++window;
  const auto trace = *neutron_composition(*Material::new_({{"H2O", 1.0}, {"Fe56", 1e-7}}, "mass", 1.0));
  const auto pure = *neutron_composition(*Material::new_({{"Fe56", 1.0}}, "mass", 7.874));
  const auto per_atom = [](const NeutronComposition& c, double sigma, const char* name) {
    for (const auto& n : c.nuclides)
      if (n.groups.name == name) return sigma / n.density;
    return 0.0;
  };
  const auto& fe = pure.nuclides.front();
  const double dilute = fe.groups.total[window];
  const auto m_pure = neutron_medium(pure);
  EXPECT_LT(per_atom(pure, m_pure->total[window], "Fe56"), 0.6 * dilute);
  // in the trace mixture, water's own total plus the trace at its dilute value
  const auto m_trace = neutron_medium(trace);
  const auto water = *neutron_composition(*Material::new_({{"H2O", 1.0}}, "mass", 1.0));
  const auto m_water = neutron_medium(water);
  double fe_density = 0.0;
  for (const auto& n : trace.nuclides)
    if (n.groups.name == "Fe56") fe_density = n.density;
  EXPECT_NEAR((m_trace->total[window] - m_water->total[window] * (1.0 - 1e-7)) / fe_density, dilute,
              0.01 * dilute);
  // a smooth group (14 MeV) is the plain sum
  double sum = 0.0;
  for (const auto& n : pure.nuclides) sum += n.density * n.groups.total[2];
  EXPECT_DOUBLE_EQ(m_pure->total[2], sum);
  // the cache gives the same object for an equal composition
  EXPECT_EQ(neutron_medium(*neutron_composition(*Material::new_({{"Fe56", 1.0}}, "mass", 7.874))).get(),
            m_pure.get());
}
