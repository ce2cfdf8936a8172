// One cross-section lookup (name bisection + energy bisection + log-log interpolation), in ns.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "data.hpp"
#include "gamma_data.hpp"
#include "interpolation.hpp"

using namespace umbra;

template <class F>
double median_ns(F&& body, int per_batch) {
  std::vector<double> batches;
  for (int b = 0; b < 41; ++b) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    auto t1 = std::chrono::steady_clock::now();
    batches.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / per_batch);
  }
  std::nth_element(batches.begin(), batches.begin() + 20, batches.end());
  return batches[20];
}

int main() {
  constexpr int n = 200000;
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> loge(std::log(1e-5), std::log(2e7));
  std::vector<double> energies(n);
  for (auto& e : energies) e = std::exp(loge(rng));

  // The largest neutron table, looked up by name each time.
  size_t largest = 0, points = 0;
  for (size_t i = 0; i < table_count(TableSet::NeutronRemovalXs); ++i) {
    auto t = table_at(TableSet::NeutronRemovalXs, i);
    if (t.energies.size() > points) points = t.energies.size(), largest = i;
  }
  auto name = table_at(TableSet::NeutronRemovalXs, largest).name;
  volatile double sink = 0;
  double named = median_ns(
      [&] {
        double s = 0;
        for (double e : energies) s += get_removal_cross_section(name, e).value_or(0);
        sink = s;
      },
      n);

  // A 4,000-point grid: interpolation alone, and with a name lookup in front.
  std::vector<double> grid(4000), values(4000);
  for (size_t i = 0; i < grid.size(); ++i) {
    grid[i] = 1e-5 * std::pow(2e12, double(i) / 3999);
    values[i] = 1.0 + 0.5 * std::sin(double(i));
  }
  grid.back() = 2e7;
  double interp = median_ns(
      [&] {
        double s = 0;
        for (double e : energies) s += interpolate_on_grid(grid, values, e).value_or(0);
        sink = s;
      },
      n);
  double with_name = median_ns(
      [&] {
        double s = 0;
        for (double e : energies) {
          auto t = find_table(TableSet::NeutronRemovalXs, name);
          s += interpolate_on_grid(grid, values, e).value_or(0) + double(t->energies.size());
        }
        sink = s;
      },
      n);
  // get_gamma_lines for the record with the most lines, at 14 MeV (or inside its grid).
  size_t most = 0;
  for (size_t i = 0; i < gamma_nuclide_count(); ++i)
    if (gamma_nuclide_at(i).line_count > gamma_nuclide_at(most).line_count) most = i;
  GammaNuclide big = gamma_nuclide_at(most);
  auto line_grid = gamma_line_grid(big);
  double e14 = std::clamp(14e6, line_grid.front(), line_grid.back());
  size_t returned = get_gamma_lines(big.name, e14).size();
  double gamma_us = median_ns(
                        [&] {
                          for (int k = 0; k < 100; ++k) sink = double(get_gamma_lines(big.name, e14).size());
                        },
                        100) /
                    1e3;
  (void)sink;
  std::printf("removal lookup, %.*s (%zu points): median %.1f ns\n", int(name.size()), name.data(), points,
              named);
  std::printf("interpolation on a 4000-point grid: median %.1f ns\n", interp);
  std::printf("name lookup + 4000-point interpolation: median %.1f ns (target < 100 ns: ratio %.2f)\n",
              with_name, with_name / 100.0);
  std::printf(
      "get_gamma_lines, %.*s (%zu lines, %zu with production at %.3g eV): median %.2f us (target < 20 us for "
      "500 lines: ratio %.2f)\n",
      int(big.name.size()), big.name.data(), big.line_count, returned, e14, gamma_us,
      gamma_us / (20.0 * double(big.line_count) / 500.0));
}
