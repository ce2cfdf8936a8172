#pragma once
//! Analytic build-up forms (Shin-Ishii, power saturator, thin-plate-spline RBF), their fitting,
//! and the build-up fit over named axes.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "buildup_record.hpp"
#include "error.hpp"
#include "stop.hpp"

namespace umbra {

namespace form {
//! B(x) = A e^(-a1 x) + (1 - A) e^(-a2 x).
struct ShinIshii {
  double amplitude, alpha1, alpha2;
};
//! B(x) = A max(x, 1e-12)^b (1 - e^(-c x)).
struct PowerSaturator {
  double amplitude, exponent, rate;
};
//! Smoothing thin-plate-spline interpolant (of ln B when log_space) with an affine tail.
struct Rbf {
  std::vector<double> centres;  //!< n_centres x n_dims, row-major, scaled
  std::vector<double> weights;  //!< per centre
  std::vector<double> poly;     //!< constant, then one coefficient per axis
  std::vector<double> scale;    //!< per-axis divisor (>= 1)
  size_t n_centres = 0;
  size_t n_dims = 0;
  bool log_space = true;
};
}  // namespace form

//! A fitted build-up form.
struct FitForm {
  std::variant<form::ShinIshii, form::PowerSaturator, form::Rbf> form;
  //! Value at the query's axis values (the one-axis forms read only the first).
  double predict(std::span<const double> x) const;
};

//! Derivative-free Nelder-Mead minimiser (reflection 1, expansion 2, inside contraction 0.5,
//! shrink 0.5, at most 1000 iterations): the best vertex and its value. A stop request ends the
//! iterations early (the caller then discards the result).
std::pair<std::vector<double>, double> nelder_mead(const std::function<double(std::span<const double>)>& f,
                                                   std::vector<double> start, std::span<const double> steps,
                                                   const StopCheck& stop = {});

//! Weighted least-squares fits (multi-start Nelder-Mead) of the one-axis forms. After a stop
//! request the returned form is meaningless.
FitForm fit_shin_ishii(std::span<const double> x, std::span<const double> y, std::span<const double> sigma,
                       const StopCheck& stop = {});
FitForm fit_power_saturator(std::span<const double> x, std::span<const double> y,
                            std::span<const double> sigma, const StopCheck& stop = {});
//! Smoothing thin-plate-spline RBF of ln y over n points of d axes (x row-major n x d): the n²
//! kernel matrix, reduced to the null space of the linear polynomial and factored by Cholesky,
//! so memory grows as n² and time as n³ (see kMaxRbfPoints).
FitForm fit_rbf(std::span<const double> x, size_t n, size_t d, std::span<const double> y,
                std::span<const double> sigma, const StopCheck& stop = {});

//! The most points a fit over several axes takes: 4,000 points need a 128 MB system and a few
//! seconds to solve, and both grow fast beyond (n² memory, n³ time).
inline constexpr size_t kMaxRbfPoints = 4000;

//! The data of a build-up fit: per quantity key, the build-up values of the points and their σ.
using FitData = std::vector<std::pair<std::string, std::pair<std::vector<double>, std::vector<double>>>>;

//! σ of a record's build-up value mc / pk: its Monte Carlo standard deviation over pk, at least
//! 1e-10, when pk is present and > 0 (a missing standard deviation counts 0.01); 0.01 otherwise.
double fit_sigma(std::optional<double> pk, std::optional<double> std_dev);

//! The data of a fit over `records`, one per point: every key of the first record's build-up table
//! (in byte order) that each record's build-up table holds, with the records' build-up values and
//! their fit_sigma. A quantity whose build-up value is missing or 0 in any record (a tally that gave
//! nothing) is left out and read no further. InvalidFitData for a build-up value that is not finite,
//! and when no quantity is left. After an accessor's failure the outcome is meaningless.
Result<FitData> select_fit_data(std::span<RecordAccess* const> records);

//! An axis value outside the simulated range.
struct Extrapolation {
  size_t axis;
  double value, low, high;
};

//! Build-up factors fitted per quantity over named axes.
class BuildupFit {
 public:
  //! values: point-major axis values; data: quantity -> (build-up values, standard deviations).
  //! Nothing when a stop was requested before the fits were done.
  static std::optional<BuildupFit> new_(std::vector<std::string> axis_names, std::span<const double> values,
                                        size_t n_points, size_t n_dims, FitData data,
                                        const StopCheck& stop = {});

  //! The predicted build-up factor of a quantity (composites: the sum of their components).
  std::optional<double> predict(std::string_view quantity, std::span<const double> x) const;
  //! The axes on which x lies outside the simulated range, in axis order.
  std::vector<Extrapolation> is_extrapolated(std::span<const double> x) const;

  //! Everything a fit holds, enough to rebuild it exactly (for saving and copying).
  struct Parts {
    std::vector<std::string> axis_names;
    std::vector<std::pair<double, double>> axis_ranges;
    std::vector<std::pair<std::string, FitForm>> fits;                         //!< sorted by key
    std::vector<std::pair<std::string, std::vector<std::string>>> composites;  //!< sorted by key
    size_t n_dims = 0;
  };
  Parts parts() const;
  //! The fit of `parts`, or nothing when they do not agree (axis counts, form sizes, composite
  //! components without a fit).
  static std::optional<BuildupFit> from_parts(Parts parts);

  const std::vector<std::string>& axis_names() const { return axis_names_; }
  const std::vector<std::pair<double, double>>& axis_ranges() const { return axis_ranges_; }
  size_t n_dims() const { return n_dims_; }
  bool has_fit(const std::string& key) const { return fits_.contains(key); }
  bool is_composite(const std::string& key) const { return composites_.contains(key); }

 private:
  std::vector<std::string> axis_names_;
  std::vector<std::pair<double, double>> axis_ranges_;
  std::unordered_map<std::string, FitForm> fits_;
  std::unordered_map<std::string, std::vector<std::string>> composites_;
  size_t n_dims_ = 0;
};

}  // namespace umbra
