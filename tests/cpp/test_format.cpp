// Number and name formats of messages and reprs.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "format.hpp"

using namespace umbra;

namespace {
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(Format, DisplayForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1"},
      {2.5, "2.5"},
      {1e-5, "0.00001"},
      {3e7, "30000000"},
      {-2.5, "-2.5"},
      {-2.0, "-2"},
      {0.0, "0"},
      {2e7, "20000000"},
      {0.1, "0.1"},
      {7.874, "7.874"},
      {1e21, "1000000000000000000000"},
      // Large magnitudes: the shortest round-trip digits, not the exact binary value.
      {-1e23, "-100000000000000000000000"},
      {0x1p60, "1152921504606847000"},
      {9007199254740992.0, "9007199254740992"},
      {1e16 + 2, "10000000000000002"},
      {-std::numeric_limits<double>::max(), "-17976931348623157" + std::string(292, '0')},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(display(v), want) << v;
}

TEST(Format, DebugForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},     {1e-5, "1e-5"},     {2.5e-7, "2.5e-7"},
      {1e16, "1e16"},   {1.5e16, "1.5e16"}, {9999999999999998.0, "9999999999999998.0"},
      {1e-4, "0.0001"}, {0.5, "0.5"},       {-3.0, "-3.0"},
      {0.0, "0.0"},     {-1e-7, "-1e-7"},   {1e300, "1e300"},
      {kNaN, "NaN"},    {kInf, "inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(debug(v), want) << v;
}

TEST(Format, ShortScientificForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {7.957747154594767e-6, "7.958e-6"},
      {1.0, "1.000e0"},
      {2500.0, "2.500e3"},
      {-0.5, "-5.000e-1"},
      {0.0, "0.000e0"},
      {1e100, "1.000e100"},
      // exact binary halves round to even
      {1.0625, "1.062e0"},
      {1.0634999999999999, "1.063e0"},
      {1.1875, "1.188e0"},
      {2.0625e3 / 1e3, "2.062e0"},
      {kNaN, "NaN"},
      {kInf, "inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(short_sci(v), want) << v;
}

TEST(Format, FixedForm) {
  const std::vector<std::tuple<double, int, std::string>> cases = {
      {10.38349, 3, "10.383"}, {2.0, 3, "2.000"}, {0.0, 3, "0.000"},
      {-1.0625, 3, "-1.062"},  // an exact binary half: to even
      {0.5, 0, "0"},           {kNaN, 3, "NaN"},  {-kInf, 3, "-inf"},
  };
  for (const auto& [v, decimals, want] : cases) EXPECT_EQ(fixed(v, decimals), want) << v;
  // The largest double in full (309 exact digits) with 20 decimals: no buffer limit.
  std::string big = fixed(std::numeric_limits<double>::max(), 20);
  EXPECT_EQ(big.size(), 309u + 1 + 20);
  EXPECT_EQ(big.substr(0, 17), "17976931348623157");
  EXPECT_EQ(big.substr(309), "." + std::string(20, '0'));
}

TEST(Format, DisplayFormRoundTripsWithoutExponent) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string s = display(v);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    double back = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_TRUE(r.ec == std::errc() && r.ptr == s.data() + s.size()) << s;
    ASSERT_EQ(back, v) << s;
    std::string d = debug(v);
    r = std::from_chars(d.data(), d.data() + d.size(), back);
    ASSERT_EQ(back, v) << d;
  }
}

TEST(Format, ShortScientificRoundsHalfToEvenOnExactValues) {
  // k + 0.5 units of the last place, for integers k exactly representable with their half:
  // the result must pick the even neighbour.
  for (int k = 1000; k < 9999; k += 7) {
    double v = (k + 0.5) / 1024.0 * 1024.0;  // exact
    std::string s = short_sci(v);            // v = d.ddd5e3
    int kept = std::stoi(s.substr(0, 1) + s.substr(2, 3));
    int want = (k % 2 == 0) ? k : k + 1;
    ASSERT_EQ(kept, want) << v << " -> " << s;
  }
}

TEST(Format, QuotedNamesAndLists) {
  EXPECT_EQ(umbra::quoted("Fe"), "\"Fe\"");
  EXPECT_EQ(umbra::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(umbra::quoted("x\ny\tz\r"), "\"x\\ny\\tz\\r\"");
  EXPECT_EQ(umbra::quoted(std::string("a\0b", 3)), "\"a\\0b\"");
  EXPECT_EQ(umbra::quoted("\x1b\x7f"), "\"\\u{1b}\\u{7f}\"");
  EXPECT_EQ(umbra::quoted("\xc2\x85\xc3\xa9"), "\"\\u{85}\xc3\xa9\"");  // NEL escaped, é kept
  std::vector<std::string> names = {"AP", "a\"b"};
  EXPECT_EQ(bracketed_list(names), "[\"AP\", \"a\\\"b\"]");
  EXPECT_EQ(bracketed_list(std::vector<std::string>{}), "[]");
}
