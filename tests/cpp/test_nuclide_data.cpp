// Element symbols, atomic masses (AME2020) and natural abundances (NIST isotopic compositions).
#include <gtest/gtest.h>

#include <thread>

#include "error.hpp"
#include "nuclide_data.hpp"

using namespace umbra;

TEST(NuclideData, ElementSymbols) {
  auto symbols = element_symbols();
  ASSERT_EQ(symbols.size(), 119u);
  EXPECT_EQ(symbols[0], "");
  EXPECT_EQ(symbols[1], "H");
  EXPECT_EQ(symbols[26], "Fe");
  EXPECT_EQ(symbols[92], "U");
  EXPECT_EQ(symbols[118], "Og");
  for (auto [name, want] : std::vector<std::pair<std::string, bool>>{{"Fe", true},
                                                                     {"Og", true},
                                                                     {"Tc", true},
                                                                     {"Po", true},
                                                                     {"FE", false},
                                                                     {"fe", false},
                                                                     {"", false},
                                                                     {"Fe56", false},
                                                                     {"Xx", false}})
    EXPECT_EQ(is_element_symbol(name), want) << name;
}

TEST(NuclideData, NuclideNames) {
  for (auto [name, want] : std::vector<std::pair<std::string, bool>>{{"Fe56", true},
                                                                     {"H3", true},
                                                                     {"Cm246", true},
                                                                     {"Pa231", true},
                                                                     {"Fe60", false},
                                                                     {"Ag110_m1", false},
                                                                     {"n1", false},
                                                                     {"fe56", false},
                                                                     {"", false},
                                                                     {"Fe", false}})
    EXPECT_EQ(is_nuclide_name(name), want) << name;
}

TEST(NuclideData, AtomicMassesAME2020) {
  // AME2020 atomic masses (Wang et al., Chinese Phys. C 45 (2021) 030003), micro-u -> u,
  // rounded to six decimals.
  const std::vector<std::pair<const char*, double>> rows = {
      {"H1", 1.007825},      {"H2", 2.014102},      {"C12", 12.0},        {"O16", 15.994915},
      {"Fe56", 55.934936},   {"Pb208", 207.976652}, {"U235", 235.043928}, {"U238", 238.050787},
      {"Cm246", 246.067222}, {"H3", 3.016049},
  };
  for (auto [name, mass] : rows) {
    auto m = atomic_mass(name);
    ASSERT_TRUE(m.has_value()) << name;
    EXPECT_EQ(*m, mass) << name;
  }
  for (const char* bad : {"c12", "Ag110_m1", "n1", "", "Fe60"}) {
    auto m = atomic_mass(bad);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(message(m.error()), std::string("unknown nuclide: ") + bad);
  }
}

TEST(NuclideData, NaturalAbundances) {
  using List = std::vector<std::pair<std::string, double>>;
  // NIST Atomic Weights and Isotopic Compositions (IUPAC representative compositions).
  EXPECT_EQ(*natural_abundances("H"), (List{{"H1", 0.999885}, {"H2", 0.000115}}));
  EXPECT_EQ(*natural_abundances("He"), (List{{"He3", 1.34e-06}, {"He4", 0.99999866}}));
  EXPECT_EQ(*natural_abundances("Li"), (List{{"Li6", 0.0759}, {"Li7", 0.9241}}));
  EXPECT_EQ(*natural_abundances("B"), (List{{"B10", 0.199}, {"B11", 0.801}}));
  EXPECT_EQ(*natural_abundances("O"), (List{{"O16", 0.99757}, {"O17", 0.00038}, {"O18", 0.00205}}));
  EXPECT_EQ(*natural_abundances("U"), (List{{"U234", 5.4e-05}, {"U235", 0.007204}, {"U238", 0.992742}}));
  EXPECT_EQ(*natural_abundances("Th"), (List{{"Th232", 1.0}}));
  EXPECT_EQ(natural_abundances("Sn")->size(), 10u);
  for (const char* bad : {"Tc", "Pm", "Pa", "Pu", "fe", "", "Xx"}) {
    auto a = natural_abundances(bad);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(message(a.error()), std::string("unknown element: ") + bad);
  }
}

TEST(NuclideData, TableShape) {
  int elements = 0, nuclides = 0, single = 0;
  for (auto symbol : element_symbols()) {
    auto a = natural_abundances(symbol);
    if (!a) continue;
    ++elements;
    nuclides += static_cast<int>(a->size());
    single += a->size() == 1;
    double sum = 0;
    for (const auto& [name, f] : *a) {
      sum += f;
      EXPECT_TRUE(is_nuclide_name(name)) << name;
      EXPECT_EQ(nuclide_to_element(name), symbol);
    }
    EXPECT_NEAR(sum, 1.0, 1e-6) << symbol;
  }
  EXPECT_EQ(elements, 83);
  EXPECT_EQ(nuclides, 287);
  EXPECT_EQ(single, 21);
}

TEST(NuclideData, NuclideToElement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"U235", "U"},
      {"Fe56", "Fe"},
      {"Fe", "Fe"},
      {"Ag110_m1", "Ag110_m1"},
      {"fe56", "fe56"},
      {"235U", "235U"},
      {"Fe56x", "Fe56x"},
      {"Xx12", "Xx"},
      {"", ""},
      {"U4294967296", "U4294967296"},
      {"U4294967295", "U"},
      {"U-1", "U-1"},
      {"Fe\xc3\xa9"
       "56",
       "Fe\xc3\xa9"
       "56"},
      {"H+1", "H+1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(nuclide_to_element(in), want) << in;
}

TEST(NuclideData, ConcurrentFirstUseSeesOneTable) {
  // Function-local statics: every thread that races to the first lookup sees the same result.
  std::vector<std::thread> threads;
  std::vector<double> masses(8);
  std::vector<int> elements(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      masses[i] = atomic_mass("U238").value_or(-1);
      elements[i] = is_element_symbol("Og") + is_nuclide_name("Fe56");
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(masses[i], 238.050787);
    EXPECT_EQ(elements[i], 2);
  }
}
