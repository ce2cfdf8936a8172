#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "exp_batch.hpp"

namespace umbra {
namespace {

double ulps(double a, double b) {
  return a == b ? 0.0 : std::fabs(a - b) / (std::nextafter(b, HUGE_VAL) - b);
}

TEST(ExpBatch, WithinTwoUlpOfTheLibrary) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> wide(-709.0, 708.0), near(0.0, 60.0);
  std::vector<double> tau(1 << 18), out(tau.size());
  for (size_t i = 0; i < tau.size(); ++i) tau[i] = i % 2 ? wide(rng) : near(rng);
  exp_negated(tau, out);
  double worst = 0.0;
  for (size_t i = 0; i < tau.size(); ++i) worst = std::fmax(worst, ulps(out[i], std::exp(-tau[i])));
  EXPECT_LE(worst, 2.0);
}

TEST(ExpBatch, EdgesAreTheLibrarys) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> tau = {0.0,    -0.0,   708.0,  708.5,    745.0,     746.0, 1e300,
                             -709.0, -709.5, -710.0, HUGE_VAL, -HUGE_VAL, nan};
  std::vector<double> out(tau.size());
  exp_negated(tau, out);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[1], 1.0);
  for (size_t i = 2; i + 1 < tau.size(); ++i) EXPECT_LE(ulps(out[i], std::exp(-tau[i])), 2.0) << tau[i];
  EXPECT_TRUE(std::isnan(out.back()));
}

}  // namespace
}  // namespace umbra
