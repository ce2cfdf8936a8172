// Fit forms, the Nelder-Mead minimiser and the build-up fit core.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fit.hpp"

using namespace umbra;

TEST(FitForms, WorkedValues) {
  std::vector<double> one = {1.0}, zero = {0.0};
  FitForm si{form::ShinIshii{0.5, -0.1, 0.1}};
  EXPECT_NEAR(si.predict(one), std::cosh(0.1), 1e-15);
  FitForm any{form::ShinIshii{3.7, 2.0, -1.0}};
  EXPECT_EQ(any.predict(zero), 1.0);
  FitForm ps{form::PowerSaturator{2.0, 1.0, 1.0}};
  EXPECT_NEAR(ps.predict(one), 2 * (1 - std::exp(-1.0)), 1e-15);
  EXPECT_EQ(ps.predict(zero), 0.0);
  form::Rbf r;
  r.scale = {2.0};
  r.centres = {0.5};
  r.weights = {0.3};
  r.poly = {0.1, 0.2};
  r.n_centres = 1;
  r.n_dims = 1;
  FitForm rbf{r};
  std::vector<double> x3 = {3.0}, x4 = {4.0}, x1 = {1.0};
  EXPECT_NEAR(rbf.predict(x3), std::exp(0.4), 1e-14);
  EXPECT_NEAR(rbf.predict(x4), 2.1677482, 1e-7);
  EXPECT_NEAR(rbf.predict(x1), std::exp(0.1 + 0.2 * 0.5), 1e-14);  // on the centre: no kernel term
}

TEST(FitForms, NelderMeadFindsAQuadraticMinimum) {
  auto f = [](std::span<const double> p) {
    return (p[0] - 1) * (p[0] - 1) + 10 * (p[1] + 2) * (p[1] + 2) + (p[2] - 0.5) * (p[2] - 0.5);
  };
  std::vector<double> steps = {0.5, 0.5, 0.5};
  auto [best, value] = nelder_mead(f, {0.0, 0.0, 0.0}, steps);
  EXPECT_NEAR(best[0], 1.0, 1e-3);
  EXPECT_NEAR(best[1], -2.0, 1e-3);
  EXPECT_NEAR(best[2], 0.5, 1e-3);
  EXPECT_LT(value, 1e-6);
}

TEST(FitForms, ShinIshiiAndPowerSaturatorRecoverParameters) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> x, y, s, yp, sp;
  for (int i = 1; i <= 20; ++i) {
    double t = 0.5 * i;
    double b = 1.3 * std::exp(-(-0.12) * t) + (1 - 1.3) * std::exp(-0.4 * t);
    double p = 0.8 * std::pow(t, 1.2) * (1 - std::exp(-0.7 * t));
    x.push_back(t);
    y.push_back(b * (1 + 0.002 * noise(rng)));
    s.push_back(0.002 * b);
    yp.push_back(p * (1 + 0.002 * noise(rng)));
    sp.push_back(0.002 * p);
  }
  FitForm si = fit_shin_ishii(x, y, s);
  FitForm ps = fit_power_saturator(x, yp, sp);
  for (double t : {0.7, 3.3, 9.0}) {
    std::vector<double> q = {t};
    double b = 1.3 * std::exp(0.12 * t) + (1 - 1.3) * std::exp(-0.4 * t);
    double p = 0.8 * std::pow(t, 1.2) * (1 - std::exp(-0.7 * t));
    EXPECT_NEAR(si.predict(q) / b, 1.0, 0.01) << t;
    EXPECT_NEAR(ps.predict(q) / p, 1.0, 0.01) << t;
  }
}

TEST(FitForms, RbfScalingSmoothingAndSingularSystems) {
  // Two axes, small magnitudes (no rescaling) and large ones (divided by the largest).
  std::vector<double> x = {0.1, 10, 0.5, 20, 0.9, 40, 0.3, 30};
  std::vector<double> y = {1.1, 1.4, 2.0, 1.6}, s = {1e-6, 1e-6, 1e-6, 1e-6};
  FitForm f = fit_rbf(x, 4, 2, y, s);
  const auto& r = std::get<form::Rbf>(f.form);
  EXPECT_EQ(r.scale, (std::vector<double>{1.0, 40.0}));
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(f.predict(std::span(x).subspan(2 * i, 2)) / y[i], 1.0, 1e-4);
  // A point with y <= 1e-30 is modelled as ln(1e-30) with relative uncertainty 0.05.
  std::vector<double> x1 = {1, 2, 3}, y1 = {1e-40, 2, 3}, s1 = {1, 0.001, 0.001};
  FitForm g = fit_rbf(x1, 3, 1, y1, s1);
  EXPECT_LT(g.predict(std::vector<double>{1.0}), 1e-20);
  // Identical points without smoothing make the system singular: the fit predicts the geometric
  // mean of the data everywhere.
  std::vector<double> xs = {1, 1}, ys = {2, 8}, ss = {0, 0};
  FitForm h = fit_rbf(xs, 2, 1, ys, ss);
  EXPECT_NEAR(h.predict(std::vector<double>{5.0}), 4.0, 1e-12);
}

TEST(BuildupFitCore, CompositesRangesAndForms) {
  std::vector<double> t = {1, 2, 3, 4, 5};
  std::vector<double> sig(5, 0.01);
  auto series = [&](double a) {
    std::vector<double> v;
    for (double x : t) v.push_back(1 + a * x);
    return std::make_pair(v, sig);
  };
  auto fitted = BuildupFit::new_({"t"}, t, 5, 1,
                                 {{"dose-AP-neutron", series(0.3)},
                                  {"dose-AP-coupled-photon", series(0.1)},
                                  {"dose-AP-total", series(0.4)},
                                  {"dose-PA-neutron", series(0.2)},
                                  {"dose-PA-total", series(0.2)},
                                  {"dose-total", series(0.1)}});
  ASSERT_TRUE(fitted.has_value());
  const BuildupFit& fit = *fitted;
  std::vector<double> q = {2.5};
  EXPECT_DOUBLE_EQ(*fit.predict("dose-AP-total", q),
                   *fit.predict("dose-AP-neutron", q) + *fit.predict("dose-AP-coupled-photon", q));
  EXPECT_TRUE(fit.is_composite("dose-AP-total") && !fit.has_fit("dose-AP-total"));
  EXPECT_TRUE(fit.has_fit("dose-PA-total") && !fit.is_composite("dose-PA-total"));
  EXPECT_TRUE(fit.has_fit("dose-total"));
  EXPECT_FALSE(fit.predict("flux-neutron", q).has_value());
  EXPECT_EQ(fit.axis_ranges()[0], std::make_pair(1.0, 5.0));
  for (double v : {1.0, 5.0, std::nan("")}) EXPECT_TRUE(fit.is_extrapolated(std::vector<double>{v}).empty());
  auto below = fit.is_extrapolated(std::vector<double>{0.5});
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below[0].value, 0.5);
  EXPECT_EQ(fit.is_extrapolated(std::vector<double>{7.0})[0].high, 5.0);
  // The coupled photon gets a power saturator in one dimension, an RBF in two.
  std::vector<double> two = {1, 1, 2, 1, 3, 2, 4, 2};
  auto fitted2 =
      BuildupFit::new_({"a", "b"}, two, 4, 2,
                       {{"dose-AP-coupled-photon", {{1.1, 1.2, 1.3, 1.4}, {0.01, 0.01, 0.01, 0.01}}},
                        {"dose--neutron", {{1, 1, 1, 1}, {0.1, 0.1, 0.1, 0.1}}},
                        {"dose--coupled-photon", {{1, 1, 1, 1}, {0.1, 0.1, 0.1, 0.1}}},
                        {"dose--total", {{2, 2, 2, 2}, {0.1, 0.1, 0.1, 0.1}}}});
  ASSERT_TRUE(fitted2.has_value());
  const BuildupFit& fit2 = *fitted2;
  EXPECT_TRUE(fit2.is_composite("dose--total"));
  EXPECT_NEAR(*fit2.predict("dose-AP-coupled-photon", std::vector<double>{2, 1}), 1.2, 1e-3);
}

TEST(BuildupFitCore, PartsRebuildTheSameFitAndDisagreementsAreRefused) {
  std::vector<double> two = {1, 1, 2, 1, 3, 2, 4, 2, 2, 3};
  auto fitted =
      BuildupFit::new_({"a", "b"}, two, 5, 2,
                       {{"dose-AP-neutron", {{1.1, 1.2, 1.4, 1.5, 1.3}, {0.01, 0.01, 0.01, 0.01, 0.01}}},
                        {"dose-AP-coupled-photon", {{1, 2, 3, 4, 2}, {0.1, 0.1, 0.1, 0.1, 0.1}}},
                        {"dose-AP-total", {{2, 3, 4, 5, 3}, {0.1, 0.1, 0.1, 0.1, 0.1}}}});
  ASSERT_TRUE(fitted.has_value());
  auto parts = fitted->parts();
  EXPECT_EQ(parts.fits.size(), 2u);
  EXPECT_EQ(parts.fits[0].first, "dose-AP-coupled-photon");  // sorted by key
  ASSERT_EQ(parts.composites.size(), 1u);
  auto rebuilt = BuildupFit::from_parts(parts);
  ASSERT_TRUE(rebuilt.has_value());
  for (std::vector<double> x : {std::vector<double>{1.5, 1.5}, {3.7, 0.2}, {9, 9}})
    for (const char* q : {"dose-AP-neutron", "dose-AP-coupled-photon", "dose-AP-total"})
      EXPECT_EQ(*rebuilt->predict(q, x), *fitted->predict(q, x));
  EXPECT_EQ(rebuilt->axis_ranges(), fitted->axis_ranges());
  EXPECT_TRUE(rebuilt->is_composite("dose-AP-total"));

  auto broken = parts;
  std::get<form::Rbf>(broken.fits[0].second.form).weights.pop_back();
  EXPECT_FALSE(BuildupFit::from_parts(broken).has_value());
  broken = parts;
  broken.axis_names.pop_back();
  EXPECT_FALSE(BuildupFit::from_parts(broken).has_value());
  broken = parts;
  broken.composites[0].second.push_back("dose-AP-missing");
  EXPECT_FALSE(BuildupFit::from_parts(broken).has_value());
  broken = parts;
  broken.fits.push_back(broken.fits[0]);  // a key twice
  EXPECT_FALSE(BuildupFit::from_parts(broken).has_value());
}
