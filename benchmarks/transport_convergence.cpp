// Convergence of the photon transport build-up in its numerical settings: Gauss-Legendre order,
// radial cell depth, groups per decade and the quadrature points of the group constants, each
// varied alone from a fine reference (S32, 0.025 mfp cells, 40 groups per decade, 8 energy x 16
// angle points), with the module's defaults against the reference. AP dose build-up at the surface
// of a sphere with a point source at its centre. Takes about twenty minutes:
//   cmake -S . -B build/bench -DUMBRA_BUILD_PYTHON=OFF -DUMBRA_BUILD_BENCHMARKS=ON
//   cmake --build build/bench && build/bench/transport_convergence
#include <cstdio>
#include <cstdlib>
#include <string>

#include "physics.hpp"
#include "transport/photon_transport.hpp"
using namespace umbra;
using namespace umbra::transport;
// Ordinary concrete: the NIST "Concrete, Portland" mass fractions, 2.3 g/cm³.
Material mat(std::string m) {
  return m == "water"  ? *Material::new_({{"H", 2}, {"O", 1}}, "atom", 1.0)
         : m == "lead" ? *Material::new_({{"Pb", 1}}, "mass", 11.35)
         : m == "iron" ? *Material::new_({{"Fe", 1}}, "mass", 7.874)
                       : *Material::new_({{"H", 0.01},
                                          {"C", 0.001},
                                          {"O", 0.529107},
                                          {"Na", 0.016},
                                          {"Mg", 0.002},
                                          {"Al", 0.033872},
                                          {"Si", 0.337021},
                                          {"K", 0.013},
                                          {"Ca", 0.044},
                                          {"Fe", 0.014}},
                                         "mass", 2.3);
}
double bdose(std::string m, double e, double mfp, TransportSettings s) {
  Material M = mat(m);
  std::vector<types::Layer> probe = {{M, 1.0}};
  double mu = *layer_macro_xs(probe[0], Particle::Photon, e);
  std::vector<types::Layer> L = {{M, mfp / mu}};
  auto r = photon_transport(L, {{e, 1.0}}, s);
  GroupStructure gs{r->bounds};
  auto h = group_response(
      [&](double x) {
        auto v = get_dose_coefficient(Particle::Photon, "AP", x);
        return v ? *v : 0.0;
      },
      gs);
  double d = 0;
  for (size_t g = 0; g < h.size(); ++g) d += h[g] * r->group_flux[g];
  double hu = *get_dose_coefficient(Particle::Photon, "AP", e);
  auto unc = calculate_uncollided_flux(L, Particle::Photon, BuildupModel{buildup::None{}}, e);
  return (hu * r->uncollided() + d) / (hu * unc->flux);
}
int main() {
  struct Case {
    const char* m;
    double e, mfp;
  } cases[] = {
      {"water", 1e6, 6}, {"concrete", 3e6, 6}, {"iron", 1e5, 3}, {"lead", 6.62e5, 6}, {"lead", 1e5, 3}};
  for (auto c : cases) {
    printf("%s %g MeV %g mfp\n", c.m, c.e / 1e6, c.mfp);
    TransportSettings ref;
    ref.directions = 32;
    ref.cell_depth = 0.025;
    ref.per_decade = 40;
    ref.constants.energy_points = 8;
    ref.constants.angle_points = 16;
    double bref = bdose(c.m, c.e, c.mfp, ref);
    TransportSettings def;
    printf("  reference (S32, 0.025 mfp, 40/decade, 8x16 kernel points) B=%.4f  default B=%.4f (%+.2f%%)\n",
           bref, bdose(c.m, c.e, c.mfp, def), 100 * (bdose(c.m, c.e, c.mfp, def) / bref - 1));
    for (int n : {8, 12, 16, 24}) {
      auto s = ref;
      s.directions = n;
      printf("  S%-3d %+.2f%%\n", n, 100 * (bdose(c.m, c.e, c.mfp, s) / bref - 1));
    }
    for (double d : {0.4, 0.2, 0.1, 0.05}) {
      auto s = ref;
      s.cell_depth = d;
      printf("  cell %.2f %+.2f%%\n", d, 100 * (bdose(c.m, c.e, c.mfp, s) / bref - 1));
    }
    for (int p : {10, 20}) {
      auto s = ref;
      s.per_decade = p;
      printf("  %d/decade %+.2f%%\n", p, 100 * (bdose(c.m, c.e, c.mfp, s) / bref - 1));
    }
    for (int p : {2, 4}) {
      auto s = ref;
      s.constants.energy_points = p;
      printf("  energy points %d %+.2f%%\n", p, 100 * (bdose(c.m, c.e, c.mfp, s) / bref - 1));
    }
    for (int p : {4, 8}) {
      auto s = ref;
      s.constants.angle_points = p;
      printf("  angle points %d %+.2f%%\n", p, 100 * (bdose(c.m, c.e, c.mfp, s) / bref - 1));
    }
    fflush(stdout);
  }
}
