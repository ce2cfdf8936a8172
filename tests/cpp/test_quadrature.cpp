// The adaptive quadrature rules of the slab shields: exactness of the Genz–Malik rule on
// polynomials of its degree, convergence with an honest error estimate, and the evaluation cap.

#include <gtest/gtest.h>

#include <cmath>

#include "../../src/geometry/quadrature.hpp"

using umbra::geometry::cubature;
using umbra::geometry::Estimate;
using umbra::geometry::gauss_kronrod;
using umbra::geometry::QuadratureBudget;

namespace {

// ∫ x^p over [a, b].
double moment(double a, double b, int p) { return (std::pow(b, p + 1) - std::pow(a, p + 1)) / (p + 1); }

}  // namespace

TEST(Quadrature, GenzMalikIsExactForEveryMonomialOfDegreeSeven) {
  const double lo[3] = {-1.0, 0.5, -0.25}, hi[3] = {2.0, 1.5, 0.75};
  for (int dims : {2, 3})
    for (int i = 0; i <= 7; ++i)
      for (int j = 0; i + j <= 7; ++j)
        for (int k = 0; i + j + k <= 7; k += (dims == 3 ? 1 : 8)) {
          auto f = [&](const double* u, std::array<double, 1>& out) {
            out[0] = std::pow(u[0], i) * std::pow(u[1], j) * (dims == 3 ? std::pow(u[2], k) : 1.0);
          };
          QuadratureBudget budget;
          budget.max_evaluations = 1;  // the first rule only
          const auto e = cubature<1>(f, dims, lo, hi, 1e-300, budget);
          double exact = moment(lo[0], hi[0], i) * moment(lo[1], hi[1], j);
          if (dims == 3) exact *= moment(lo[2], hi[2], k);
          EXPECT_NEAR(e.value[0], exact, 1e-13 * (1.0 + std::fabs(exact))) << dims << " " << i << j << k;
        }
}

TEST(Quadrature, AdaptiveRulesConvergeWithinTheirEstimates) {
  // exp(x + y + z) over [0, 1]³: (e − 1)³; sqrt(x) over [0, 1] (a singular derivative): 2/3.
  const double lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
  auto smooth = [](const double* u, std::array<double, 2>& out) {
    out[0] = std::exp(u[0] + u[1] + u[2]);
    out[1] = 2.0 * out[0];  // a second component on the same nodes
  };
  QuadratureBudget budget;
  const auto e = cubature<2>(smooth, 3, lo, hi, 1e-10, budget);
  const double exact = std::pow(std::exp(1.0) - 1.0, 3);
  EXPECT_FALSE(budget.exhausted);
  EXPECT_LE(std::fabs(e.value[0] - exact), std::fmax(e.error, 1e-15 * exact));
  EXPECT_LE(e.error, 1e-10 * exact);
  EXPECT_DOUBLE_EQ(e.value[1], 2.0 * e.value[0]);

  auto root = [](const double* u, std::array<double, 1>& out) { out[0] = std::sqrt(u[0]); };
  QuadratureBudget b1;
  const auto r = gauss_kronrod<1>(root, 0.0, 1.0, 1e-9, b1);
  EXPECT_FALSE(b1.exhausted);
  EXPECT_LE(std::fabs(r.value[0] - 2.0 / 3.0), r.error + 1e-16);
  EXPECT_LE(r.error, 1e-9 * 2.0 / 3.0);
}

TEST(Quadrature, TheCapStopsTheRefinementAndSaysSo) {
  const double lo[2] = {0, 0}, hi[2] = {1, 1};
  // A corner singularity no tolerance of 1e-12 is reached for in 5,000 evaluations.
  auto f = [](const double* u, std::array<double, 1>& out) { out[0] = 1.0 / std::sqrt(u[0] + u[1]); };
  QuadratureBudget budget;
  budget.max_evaluations = 5000;
  const auto e = cubature<1>(f, 2, lo, hi, 1e-12, budget);
  EXPECT_TRUE(budget.exhausted);
  EXPECT_LT(budget.evaluations, 5000u + 2 * 17);
  const double exact = 8.0 / 3.0 * (std::sqrt(2.0) - 1.0);  // ∫∫ (x + y)^(-1/2) over the unit square
  EXPECT_GT(e.error, 1e-12 * exact);
  EXPECT_LT(std::fabs(e.value[0] - exact), 1e-3);
}
