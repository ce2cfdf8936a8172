/*
 * Turns a composition into normalised nuclide mass fractions and builds materials from it,
 * directly or by mixing two others. Construction goes through `Material::new_`, which resolves the
 * fractions and then looks up the tables of each nuclide in one shared state. The two mixing
 * functions only work out component weights and a density; `combine` merges the nuclides and
 * passes the result back through `new_`. A composition that cannot be resolved still yields a
 * material holding the error, so mixing checks both inputs first.
 */
#include "material.hpp"

#include <cmath>
#include <map>

#include "nuclide_data.hpp"

namespace umbra {

namespace {

bool positive_finite(double f) { return f > 0 && std::isfinite(f); }

// Mixing fractions: each >= 0 and finite, their sum > 0.
bool valid_mix_fractions(double fa, double fb) {
  return fa >= 0 && fb >= 0 && std::isfinite(fa) && std::isfinite(fb) && fa + fb > 0;
}

// Sums wa·x over a's list and wb·x over b's into one composition ordered by nuclide name. A
// component with weight 0 contributes no entries.
Result<Material> combine(const Material& a, const Material& b, double wa, double wb, double density) {
  // The map adds up nuclides that both materials contain and fixes the name order. Both fraction
  // lists are dereferenced unchecked below, so callers must have ruled out an error in either.
  std::map<std::string, double> sums;
  for (const auto& [mat, w] : {std::pair{&a, wa}, std::pair{&b, wb}}) {
    if (w == 0) continue;
    for (const auto& [nuclide, x] : *mat->mass_fractions()) sums[nuclide] += w * x;
  }
  NuclideList composition;
  for (const auto& [nuclide, x] : sums)
    if (x > 0) composition.emplace_back(nuclide, x);  // a product that underflowed adds nothing
  return Material::new_(std::move(composition), "mass", density);
}

}  // namespace

Result<NuclideList> resolve_mass_fractions(const NuclideList& composition, std::string_view fraction) {
  for (const auto& [key, f] : composition)
    if (!positive_finite(f)) return fail(err::InvalidComposition{});
  bool mass_mode = fraction == "mass";
  if (!mass_mode && fraction != "atom") return fail(err::InvalidComposition{});

  NuclideList values;
  for (const auto& [key, f] : composition) {
    // The weights of one entry are relative masses. With weights 2 and 16 and f = 0.5, mass mode
    // shares f out as 0.056 and 0.444, while atom mode gives 1 and 8, so heavier formulas count
    // for more.
    auto weights = expand_entry(key);
    if (!weights) return std::unexpected(std::move(weights.error()));
    double total = 0.0;
    for (const auto& [nuclide, w] : *weights) total += w;
    // A formula whose counts are all zero ("H0") names no matter at all.
    if (!(total > 0)) return fail(err::InvalidComposition{});
    for (auto& [nuclide, w] : *weights) {
      double share = f * w / total;
      values.emplace_back(std::move(nuclide), mass_mode ? share : total * share);
    }
  }
  double sum = 0.0;
  for (const auto& [nuclide, v] : values) sum += v;
  if (!mass_mode && !(sum > 0)) return fail(err::InvalidComposition{});
  for (auto& [nuclide, v] : values) v /= sum;
  return merge_nuclides(std::move(values));
}

Result<Material> Material::new_(NuclideList composition, std::string fraction, double density) {
  if (!(density > 0)) return fail(err::InvalidDensity{density});
  if (composition.empty()) return fail(err::InvalidComposition{});
  for (const auto& [key, f] : composition)
    if (!positive_finite(f)) return fail(err::InvalidComposition{});
  auto state =
      std::make_shared<State>(State{std::move(composition), std::move(fraction), density, NuclideList{}, {}});
  // Resolved inside the shared state because each `NuclideRef` below keeps a view of a name in
  // this list; the list must stay in place as long as the references do.
  state->fractions = resolve_mass_fractions(state->composition, state->fraction);
  if (state->fractions) {
    state->nuclides.reserve(state->fractions->size());
    for (const auto& [nuclide, w] : *state->fractions) {
      std::string element = nuclide_to_element(nuclide);
      // Looked up before the reference is built, since `element` is moved from there.
      auto photon = find_table(TableSet::PhotonRemovalXs, element);
      state->nuclides.push_back(NuclideRef{nuclide, w, find_table(TableSet::NeutronRemovalXs, nuclide),
                                           std::move(element), photon, atomic_mass(nuclide)});
    }
  }
  return Material(std::move(state));
}

// With fractions 1 and 3 and densities 2 and 6, the weights are 0.25 and 0.75 and the density is 1
// / (0.125 + 0.125) = 4.
Result<Material> Material::mass_mix(const Material& a, const Material& b, double frac_a, double frac_b) {
  if (!valid_mix_fractions(frac_a, frac_b)) return fail(err::InvalidComposition{});
  if (!a.mass_fractions()) return std::unexpected(a.mass_fractions().error());
  if (!b.mass_fractions()) return std::unexpected(b.mass_fractions().error());
  double h = frac_a + frac_b;
  double wa = frac_a / h, wb = frac_b / h;
  // Volumes add: 1/ρ = wa/ρa + wb/ρb.
  double density = 1.0 / (wa / a.density() + wb / b.density());
  return combine(a, b, wa, wb, density);
}

// With equal fractions and densities 2 and 6, the partial densities are 1 and 3, so the mixture
// has density 4 and mass weights 0.25 and 0.75.
Result<Material> Material::volume_mix(const Material& a, const Material& b, double frac_a, double frac_b) {
  if (!valid_mix_fractions(frac_a, frac_b)) return fail(err::InvalidComposition{});
  if (!a.mass_fractions()) return std::unexpected(a.mass_fractions().error());
  if (!b.mass_fractions()) return std::unexpected(b.mass_fractions().error());
  double h = frac_a + frac_b;
  // Mass per unit volume of the mixture contributed by each component.
  double pa = (frac_a / h) * a.density();
  double pb = (frac_b / h) * b.density();
  double rho = pa + pb;
  return combine(a, b, pa / rho, pb / rho, rho);
}

}  // namespace umbra
