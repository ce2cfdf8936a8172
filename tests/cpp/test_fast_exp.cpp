#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "fast_exp.hpp"

namespace umbra {
namespace {

// Distance in units in the last place between two positive doubles.
double ulps(double a, double b) { return std::fabs(a - b) / (std::nextafter(b, HUGE_VAL) - b); }

TEST(FastExp, WithinTwoUlpOfTheLibraryOverTheNormalRange) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> wide(-707.9, 708.9), narrow(-50.0, 5.0);
  double worst = 0.0;
  for (int i = 0; i < 2'000'000; ++i) {
    const double x = i % 2 ? wide(rng) : narrow(rng);
    worst = std::fmax(worst, ulps(fast_exp(x), std::exp(x)));
  }
  EXPECT_LE(worst, 2.0);
  // exact points and the edges of the reduction
  for (double x : {0.0, -0.0, 1.0, -1.0, std::log(2.0), 0.5 * std::log(2.0) / 64, -707.99, 708.99})
    EXPECT_LE(ulps(fast_exp(x), std::exp(x)), 2.0) << x;
  EXPECT_EQ(fast_exp(0.0), 1.0);
}

TEST(FastExp, OutsideTheNormalRangeIsTheLibrarys) {
  for (double x : {-708.0, -745.0, -746.0, -1e300, 709.0, 710.0, HUGE_VAL, -HUGE_VAL})
    EXPECT_EQ(fast_exp(x), std::exp(x)) << x;
  EXPECT_TRUE(std::isnan(fast_exp(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace umbra
