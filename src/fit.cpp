#include "fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "format.hpp"
#include "quantity_key.hpp"

namespace umbra {

namespace {

constexpr double kBad = 1e30;

double shin_ishii(const form::ShinIshii& f, double x) {
  return f.amplitude * std::exp(-f.alpha1 * x) + (1.0 - f.amplitude) * std::exp(-f.alpha2 * x);
}

double power_saturator(const form::PowerSaturator& f, double x) {
  return f.amplitude * std::pow(std::fmax(x, 1e-12), f.exponent) * (1.0 - std::exp(-f.rate * x));
}

// r² ln r, and 0 for r below 1e-12 (a query on a centre takes nothing from it).
double thin_plate(double r) { return r >= 1e-12 ? r * r * std::log(r) : 0.0; }

double distance(const double* a, const double* b, size_t d) {
  double s = 0.0;
  for (size_t j = 0; j < d; ++j) s += (a[j] - b[j]) * (a[j] - b[j]);
  return std::sqrt(s);
}

// Weighted sum of squares; +inf as soon as it is not finite (a finite sum of any size is kept).
template <class F>
double chi2(F model, std::span<const double> x, std::span<const double> y, std::span<const double> sigma) {
  double s = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    double r = (model(x[i]) - y[i]) / sigma[i];
    s += r * r;
    if (!std::isfinite(s)) return std::numeric_limits<double>::infinity();
  }
  return s;
}

// target[j] -= factor * pivot[j] for j < count: the inner loop of the factorisation, also built
// for AVX2 where the processor has it (no fused multiply-add: results are the same to the bit).
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void subtract_row(double* target, const double* pivot, double factor, size_t count) {
  for (size_t j = 0; j < count; ++j) target[j] -= factor * pivot[j];
}

// Four subtract_row calls in one pass over the target, each element's four updates in order (the
// results of the four calls to the bit, a quarter of the memory traffic).
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void subtract_rows4(double* target, const double* const pivot[4], const double factor[4], size_t count) {
  const double *p0 = pivot[0], *p1 = pivot[1], *p2 = pivot[2], *p3 = pivot[3];
  const double f0 = factor[0], f1 = factor[1], f2 = factor[2], f3 = factor[3];
  for (size_t j = 0; j < count; ++j)
    target[j] = (((target[j] - f0 * p0[j]) - f1 * p1[j]) - f2 * p2[j]) - f3 * p3[j];
}

// Runs the minimiser from every start row; keeps the first strictly better finite result.
std::vector<double> multi_start(const std::function<double(std::span<const double>)>& objective,
                                const std::vector<std::vector<double>>& starts, std::span<const double> steps,
                                const StopCheck& stop) {
  std::vector<double> best = starts.front();
  double best_value = std::numeric_limits<double>::infinity();
  for (const auto& row : starts) {
    if (stop_requested(stop)) break;
    auto [vertex, value] = nelder_mead(objective, row, steps, stop);
    double v = objective(vertex);
    if (std::isfinite(v) && v < best_value) {
      best = vertex;
      best_value = v;
    }
  }
  return best;
}

}  // namespace

double FitForm::predict(std::span<const double> x) const {
  if (const auto* f = std::get_if<form::ShinIshii>(&form)) return shin_ishii(*f, x[0]);
  if (const auto* f = std::get_if<form::PowerSaturator>(&form)) return power_saturator(*f, x[0]);
  const auto& r = std::get<form::Rbf>(form);
  std::vector<double> q(r.n_dims);
  for (size_t j = 0; j < r.n_dims; ++j) q[j] = x[j] / r.scale[j];
  double s = r.poly[0];
  for (size_t j = 0; j < r.n_dims; ++j) s += r.poly[1 + j] * q[j];
  for (size_t i = 0; i < r.n_centres; ++i)
    s += r.weights[i] * thin_plate(distance(q.data(), r.centres.data() + i * r.n_dims, r.n_dims));
  return r.log_space ? std::exp(s) : s;
}

std::pair<std::vector<double>, double> nelder_mead(const std::function<double(std::span<const double>)>& f,
                                                   std::vector<double> start, std::span<const double> steps,
                                                   const StopCheck& stop) {
  const size_t n = start.size();
  std::vector<std::vector<double>> v(n + 1, start);
  for (size_t k = 1; k <= n; ++k) v[k][k - 1] += steps[k - 1];
  std::vector<double> fv(n + 1);
  for (size_t k = 0; k <= n; ++k) fv[k] = f(v[k]);
  std::vector<size_t> order(n + 1);
  std::vector<double> c(n), xr(n), xe(n), xc(n);
  for (int iter = 0; iter < 1000; ++iter) {
    if (stop_requested(stop)) break;
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return fv[a] < fv[b]; });
    std::vector<std::vector<double>> sv(n + 1);
    std::vector<double> sf(n + 1);
    for (size_t k = 0; k <= n; ++k) sv[k] = std::move(v[order[k]]), sf[k] = fv[order[k]];
    v = std::move(sv);
    fv = std::move(sf);
    if (std::fabs(fv[n] - fv[0]) < 1e-10 * (std::fabs(fv[0]) + 1.0)) break;
    for (size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (size_t k = 0; k < n; ++k) s += v[k][j];
      c[j] = s / static_cast<double>(n);
    }
    for (size_t j = 0; j < n; ++j) xr[j] = c[j] + 1.0 * (c[j] - v[n][j]);
    double fr = f(xr);
    if (fv[0] <= fr && fr < fv[n - 1]) {
      v[n] = xr, fv[n] = fr;
    } else if (fr < fv[0]) {
      for (size_t j = 0; j < n; ++j) xe[j] = c[j] + 2.0 * (xr[j] - c[j]);
      double fe = f(xe);
      if (fe < fr)
        v[n] = xe, fv[n] = fe;
      else
        v[n] = xr, fv[n] = fr;
    } else {
      for (size_t j = 0; j < n; ++j) xc[j] = c[j] + 0.5 * (v[n][j] - c[j]);
      double fc = f(xc);
      if (fc < fv[n]) {
        v[n] = xc, fv[n] = fc;
      } else {
        for (size_t k = 1; k <= n; ++k) {
          for (size_t j = 0; j < n; ++j) v[k][j] = v[0][j] + 0.5 * (v[k][j] - v[0][j]);
          fv[k] = f(v[k]);
        }
      }
    }
  }
  size_t best = 0;
  for (size_t k = 1; k <= n; ++k)
    if (fv[k] < fv[best]) best = k;
  return {v[best], fv[best]};
}

FitForm fit_shin_ishii(std::span<const double> x, std::span<const double> y, std::span<const double> sigma,
                       const StopCheck& stop) {
  double x_max = x.empty() ? 0.0 : *std::max_element(x.begin(), x.end());
  std::vector<double> grid(100);
  for (int k = 0; k < 100; ++k) grid[k] = (k / 99.0) * 3.0 * x_max;
  auto objective = [&](std::span<const double> p) {
    form::ShinIshii f{p[0], p[1], p[2]};
    double s = chi2([&](double xi) { return shin_ishii(f, xi); }, x, y, sigma);
    if (!std::isfinite(s)) return kBad;
    double penalty = 0.0;
    for (double g : grid) {
      double b = shin_ishii(f, g);
      if (b < 0) penalty += b * b;
    }
    double total = s + 1000.0 * penalty;
    return std::isfinite(total) ? total : kBad;
  };
  static const std::vector<std::vector<double>> starts = {
      {0.5, 0.1, 0.1}, {0.5, -0.1, 0.1}, {0.5, -0.3, 0.3},  {0.7, -0.1, -0.05},
      {0.7, 0.3, 0.5}, {0.8, -0.2, 0.4}, {0.5, -0.05, 0.0}, {0.3, 0.0, 0.2},
  };
  static const double steps[] = {0.2, 0.3, 0.3};
  auto p = multi_start(objective, starts, steps, stop);
  return FitForm{form::ShinIshii{p[0], p[1], p[2]}};
}

FitForm fit_power_saturator(std::span<const double> x, std::span<const double> y,
                            std::span<const double> sigma, const StopCheck& stop) {
  double y_max = y.empty() ? 1e-12 : *std::max_element(y.begin(), y.end());
  double x_max = x.empty() ? 1e-12 : *std::max_element(x.begin(), x.end());
  double k = std::fmax(y_max, 1e-12) / std::fmax(x_max, 1e-12);
  auto objective = [&](std::span<const double> p) {
    if (!(p[0] > 0 && p[1] >= 0 && p[2] > 0 && std::isfinite(p[0]) && std::isfinite(p[1]) &&
          std::isfinite(p[2])))
      return kBad;
    form::PowerSaturator f{p[0], p[1], p[2]};
    double s = chi2([&](double xi) { return power_saturator(f, xi); }, x, y, sigma);
    return std::isfinite(s) ? s : kBad;
  };
  const std::vector<std::vector<double>> starts = {
      {k, 1.0, 1.0}, {k, 1.5, 0.5}, {k, 0.5, 2.0}, {2 * k, 1.2, 1.0}, {0.5 * k, 0.8, 3.0}, {k, 2.0, 0.3},
  };
  const double steps[] = {0.5 * k, 0.3, 0.5};
  auto p = multi_start(objective, starts, steps, stop);
  return FitForm{form::PowerSaturator{p[0], p[1], p[2]}};
}

FitForm fit_rbf(std::span<const double> x, size_t n, size_t d, std::span<const double> y,
                std::span<const double> sigma, const StopCheck& stop) {
  form::Rbf r;
  r.n_centres = n;
  r.n_dims = d;
  r.scale.assign(d, 1.0);
  for (size_t j = 0; j < d; ++j)
    for (size_t i = 0; i < n; ++i) r.scale[j] = std::fmax(r.scale[j], std::fabs(x[i * d + j]));
  r.centres.resize(n * d);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < d; ++j) r.centres[i * d + j] = x[i * d + j] / r.scale[j];
  std::vector<double> t(n);
  for (size_t i = 0; i < n; ++i) t[i] = std::log(std::fmax(y[i], 1e-30));

  // The system [K P; Pᵀ 0] [w; c] = [t; 0], K the kernel matrix with the smoothing on its
  // diagonal, P the linear polynomial (1, x) at the centres, is solved in the null space of Pᵀ:
  // with P = QR (Householder), w = Q₂z where Q₂ spans that null space, Q₂ᵀKQ₂ z = Q₂ᵀt, and
  // Rc = Q₁ᵀ(t − Kw). The thin-plate kernel is conditionally positive definite of order 2, so
  // Q₂ᵀKQ₂ is positive definite and Cholesky's factorisation (a third of the elimination's work,
  // none of its pivoting) solves it.
  const size_t m = d + 1;
  std::vector<double> k(n * n, 0.0), p(n * m);
  auto K = [&](size_t i, size_t j) -> double& { return k[i * n + j]; };
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < i; ++j)  // distances are symmetric to the bit
      K(i, j) = K(j, i) = thin_plate(distance(&r.centres[i * d], &r.centres[j * d], d));
    double rel = y[i] > 1e-30 ? sigma[i] / y[i] : 0.05;
    K(i, i) += rel * rel;  // smoothing by the point's relative variance
    p[i * m] = 1.0;
    for (size_t j = 0; j < d; ++j) p[i * m + 1 + j] = r.centres[i * d + j];
  }
  std::vector<double> g(t);  // becomes Qᵀt
  // Householder reflections H_c = I − β_c v_c v_cᵀ (v_c zero above row c) taking P to R; each
  // is applied to P's later columns, to t, and on both sides to K (a symmetric rank-2 update).
  bool abandoned = false;
  std::vector<std::vector<double>> vs;
  std::vector<double> betas, diag, u(n), q(n);
  double largest = 0.0;
  for (size_t c = 0; c < m && !abandoned; ++c) {
    double norm = 0.0;
    for (size_t i = c; i < n; ++i) norm += p[i * m + c] * p[i * m + c];
    norm = std::sqrt(norm);
    largest = std::fmax(largest, norm);
    // A column (nearly) in the span of the others: the centres do not fix a linear polynomial.
    if (!(norm > 1e-10 * largest)) {
      abandoned = true;
      break;
    }
    const double alpha = p[c * m + c] > 0 ? -norm : norm;
    std::vector<double> v(n, 0.0);
    v[c] = p[c * m + c] - alpha;
    for (size_t i = c + 1; i < n; ++i) v[i] = p[i * m + c];
    double vv = 0.0;
    for (size_t i = c; i < n; ++i) vv += v[i] * v[i];
    const double beta = vv > 0 ? 2.0 / vv : 0.0;
    for (size_t j = c; j < m; ++j) {
      double s2 = 0.0;
      for (size_t i = c; i < n; ++i) s2 += v[i] * p[i * m + j];
      for (size_t i = c; i < n; ++i) p[i * m + j] -= beta * s2 * v[i];
    }
    double vg = 0.0;
    for (size_t i = c; i < n; ++i) vg += v[i] * g[i];
    for (size_t i = c; i < n; ++i) g[i] -= beta * vg * v[i];
    // K ← H K H = K − v qᵀ − q vᵀ with u = Kv, q = βu − (β²(vᵀu)/2) v.
    for (size_t i = 0; i < n; ++i) {
      double s2 = 0.0;
      for (size_t j = c; j < n; ++j) s2 += K(i, j) * v[j];
      u[i] = s2;
    }
    double vu = 0.0;
    for (size_t i = c; i < n; ++i) vu += v[i] * u[i];
    for (size_t i = 0; i < n; ++i) q[i] = beta * u[i] - (0.5 * beta * beta * vu) * v[i];
    for (size_t i = 0; i < n; ++i) {
      double* row = &k[i * n];
      const double vi = v[i], qi = q[i];
      for (size_t j = 0; j < n; ++j) row[j] -= vi * q[j] + qi * v[j];
    }
    diag.push_back(p[c * m + c]);
    vs.push_back(std::move(v));
    betas.push_back(beta);
  }
  // Cholesky's factorisation UᵀU of the trailing block B = Q₂ᵀKQ₂ (rows and columns m..n−1 of
  // K now), U over B's upper triangle, row by row.
  const size_t nz = n > m ? n - m : 0;
  auto B = [&](size_t i, size_t j) -> double& { return k[(m + i) * n + m + j]; };
  // Panels of four rows: each is factored among itself, then the rows below take the four
  // updates in one pass.
  constexpr size_t kPanel = 4;
  for (size_t c0 = 0; c0 < nz && !abandoned; c0 += kPanel) {
    if (stop_requested(stop)) break;
    const size_t c1 = std::min(nz, c0 + kPanel);
    for (size_t c = c0; c < c1 && !abandoned; ++c) {
      const double pivot = B(c, c);
      if (!(pivot >= 1e-15)) {
        abandoned = true;
        break;
      }
      const double root = std::sqrt(pivot);
      double* urow = &B(c, 0);
      for (size_t j = c; j < nz; ++j) urow[j] /= root;
      for (size_t i = c + 1; i < c1; ++i) subtract_row(&B(i, i), urow + i, urow[i], nz - i);
    }
    if (abandoned) break;
    for (size_t i = c1; i < nz; ++i) {
      if (c1 - c0 == kPanel) {
        const double* rows[kPanel];
        double factors[kPanel];
        for (size_t r2 = 0; r2 < kPanel; ++r2) {
          rows[r2] = &B(c0 + r2, i);
          factors[r2] = B(c0 + r2, i);
        }
        subtract_rows4(&B(i, i), rows, factors, nz - i);
      } else {
        for (size_t c = c0; c < c1; ++c) subtract_row(&B(i, i), &B(c, i), B(c, i), nz - i);
      }
    }
  }
  std::vector<double> z(nz, 0.0), w(n, 0.0), coeffs(m, 0.0);
  if (!abandoned) {
    for (size_t i = 0; i < nz; ++i) {  // Uᵀy = Q₂ᵀt
      double s2 = g[m + i];
      for (size_t j = 0; j < i; ++j) s2 -= B(j, i) * z[j];
      z[i] = s2 / B(i, i);
    }
    for (size_t i = nz; i-- > 0;) {  // Uz = y
      double s2 = z[i];
      for (size_t j = i + 1; j < nz; ++j) s2 -= B(i, j) * z[j];
      z[i] = s2 / B(i, i);
    }
    // w = Q [0; z]
    for (size_t i = 0; i < nz; ++i) w[m + i] = z[i];
    for (size_t c = m; c-- > 0;) {
      const auto& v = vs[c];
      double vw = 0.0;
      for (size_t i = c; i < n; ++i) vw += v[i] * w[i];
      for (size_t i = c; i < n; ++i) w[i] -= betas[c] * vw * v[i];
    }
    // Rc = Q₁ᵀt − (QᵀKQ)₁₂ z
    for (size_t c = m; c-- > 0;) {
      double s2 = g[c];
      for (size_t j = 0; j < nz; ++j) s2 -= k[c * n + m + j] * z[j];
      for (size_t j = c + 1; j < m; ++j) s2 -= p[c * m + j] * coeffs[j];
      coeffs[c] = s2 / diag[c];
    }
  }
  std::vector<double> solution(n + m, 0.0);
  if (abandoned) {
    // A singular system (for example repeated points without smoothing): the constant term is the
    // mean of the targets, so the prediction is the geometric mean of the data.
    double mean = 0.0;
    for (double v : t) mean += v;
    solution[n] = n ? mean / static_cast<double>(n) : 0.0;
  } else {
    std::copy(w.begin(), w.end(), solution.begin());
    std::copy(coeffs.begin(), coeffs.end(), solution.begin() + static_cast<std::ptrdiff_t>(n));
  }
  r.weights.assign(solution.begin(), solution.begin() + static_cast<std::ptrdiff_t>(n));
  r.poly.assign(solution.begin() + static_cast<std::ptrdiff_t>(n), solution.end());
  r.log_space = true;
  return FitForm{std::move(r)};
}

double fit_sigma(std::optional<double> pk, std::optional<double> std_dev) {
  if (pk && *pk > 0) return std::fmax(std_dev.value_or(0.01) / *pk, 1e-10);
  return 0.01;
}

Result<FitData> select_fit_data(std::span<RecordAccess* const> records) {
  using enum RecordTable;
  std::vector<std::string> candidates;
  if (!records.empty() && !records[0]->keys(Buildup, candidates)) return FitData{};  // the accessor's failure
  std::sort(candidates.begin(), candidates.end());
  FitData data;
  for (const auto& q : candidates) {
    bool everywhere = true;
    for (size_t i = 0; i < records.size() && everywhere; ++i)
      if (!records[i]->contains(Buildup, q, everywhere)) return FitData{};
    if (!everywhere) continue;
    std::vector<double> values, sigmas;
    bool kept = true;
    for (size_t i = 0; i < records.size() && kept; ++i) {
      std::optional<double> b, pk, sd;
      if (!records[i]->get(Buildup, q, b)) return FitData{};
      kept = b && *b != 0.0;
      if (!kept) break;
      if (!std::isfinite(*b))
        return fail(err::InvalidFitData{"Build-up value of '" + q + "' in result " + std::to_string(i) +
                                        " is not finite: " + display(*b)});
      if (!records[i]->get(Pk, q, pk) || !records[i]->get(McStdDev, q, sd)) return FitData{};
      values.push_back(*b);
      sigmas.push_back(fit_sigma(pk, sd));
    }
    if (kept) data.emplace_back(q, std::make_pair(std::move(values), std::move(sigmas)));
  }
  if (data.empty())
    return fail(err::InvalidFitData{
        "BuildupFit has no quantity with all-points non-zero build-up values. Either MC tallies returned 0 "
        "(re-run with more particles or use variance reduction), or the points dropped per quantity differ "
        "(this implementation requires the same kept-set across quantities)."});
  return data;
}

std::optional<BuildupFit> BuildupFit::new_(std::vector<std::string> axis_names,
                                           std::span<const double> values, size_t n_points, size_t n_dims,
                                           FitData data, const StopCheck& stop) {
  BuildupFit fit;
  fit.n_dims_ = n_dims;
  fit.axis_names_ = std::move(axis_names);
  fit.axis_ranges_.assign(
      n_dims, {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
  for (size_t p = 0; p < n_points; ++p)
    for (size_t j = 0; j < n_dims; ++j) {
      double v = values[p * n_dims + j];
      auto& [low, high] = fit.axis_ranges_[j];
      if (v < low) low = v;
      if (v > high) high = v;
    }
  for (auto& [key, series] : data) {
    const auto& [y, sigma] = series;
    FitForm form;
    if (n_dims == 1 && key_particle_of(key) == key_particle::kCoupledPhoton)
      form = fit_power_saturator(values.first(n_points), y, sigma, stop);
    else if (n_dims == 1)
      form = fit_shin_ishii(values.first(n_points), y, sigma, stop);
    else
      form = fit_rbf(values, n_points, n_dims, y, sigma, stop);
    if (stop_requested(stop)) return std::nullopt;
    fit.fits_.emplace(key, std::move(form));
  }
  // A dose total whose neutron and coupled-photon parts are both fitted is their sum.
  for (const auto& [key, series] : data) {
    auto total = parse_quantity_key(key);
    if (!total || total->kind != QuantityKind::Dose || total->particle != key_particle::kTotal) continue;
    std::string n = format_quantity_key({QuantityKind::Dose, total->geometry, key_particle::kNeutron});
    std::string p = format_quantity_key({QuantityKind::Dose, total->geometry, key_particle::kCoupledPhoton});
    if (fit.fits_.contains(n) && fit.fits_.contains(p)) {
      fit.fits_.erase(key);
      fit.composites_[key] = {n, p};
    }
  }
  return fit;
}

BuildupFit::Parts BuildupFit::parts() const {
  Parts p{axis_names_,
          axis_ranges_,
          {fits_.begin(), fits_.end()},
          {composites_.begin(), composites_.end()},
          n_dims_};
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(p.fits.begin(), p.fits.end(), by_key);
  std::sort(p.composites.begin(), p.composites.end(), by_key);
  return p;
}

std::optional<BuildupFit> BuildupFit::from_parts(Parts parts) {
  const size_t d = parts.n_dims;
  if (d == 0 || parts.axis_names.size() != d || parts.axis_ranges.size() != d) return std::nullopt;
  BuildupFit fit;
  for (auto& [key, form] : parts.fits) {
    if (const auto* r = std::get_if<form::Rbf>(&form.form)) {
      if (r->n_dims != d || r->centres.size() != r->n_centres * d || r->weights.size() != r->n_centres ||
          r->poly.size() != d + 1 || r->scale.size() != d)
        return std::nullopt;
    }
    if (!fit.fits_.emplace(std::move(key), std::move(form)).second) return std::nullopt;
  }
  for (auto& [key, components] : parts.composites) {
    for (const auto& c : components)
      if (!fit.fits_.contains(c)) return std::nullopt;
    if (fit.fits_.contains(key) || !fit.composites_.emplace(std::move(key), std::move(components)).second)
      return std::nullopt;
  }
  fit.axis_names_ = std::move(parts.axis_names);
  fit.axis_ranges_ = std::move(parts.axis_ranges);
  fit.n_dims_ = d;
  return fit;
}

std::optional<double> BuildupFit::predict(std::string_view quantity, std::span<const double> x) const {
  std::string key(quantity);
  if (auto it = composites_.find(key); it != composites_.end()) {
    double sum = 0.0;
    for (const auto& part : it->second) {
      auto f = fits_.find(part);
      if (f == fits_.end()) return std::nullopt;
      sum += f->second.predict(x);
    }
    return sum;
  }
  if (auto it = fits_.find(key); it != fits_.end()) return it->second.predict(x);
  return std::nullopt;
}

std::vector<Extrapolation> BuildupFit::is_extrapolated(std::span<const double> x) const {
  std::vector<Extrapolation> out;
  for (size_t j = 0; j < n_dims_; ++j) {
    auto [low, high] = axis_ranges_[j];
    if (x[j] < low || x[j] > high) out.push_back({j, x[j], low, high});
  }
  return out;
}

}  // namespace umbra
