#pragma once
//! Adaptive quadrature over a box of one to three dimensions. One dimension: Gauss–Kronrod (7/15
//! points), bisecting the interval of largest error. Two or three: the Genz–Malik degree-7 cubature
//! with its embedded degree-5 rule for the error, halving the box of largest error across the axis
//! where the integrand's fourth difference is largest (Genz and Malik, J. Comput. Appl. Math. 6,
//! 1980; Berntsen, Espelid and Genz, ACM TOMS 17, 1991). Both stop when the summed error estimate
//! meets a relative tolerance. The integrand gives K components; the first steers the refinement,
//! the others are integrated on the same nodes.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "../stop.hpp"

namespace umbra::geometry {

//! Gauss–Kronrod 15-point abscissae on [-1, 1] (non-negative half, descending) and weights; the
//! odd entries are the 7-point Gauss abscissae (Piessens et al., QUADPACK, 1983).
inline constexpr std::array<double, 8> kGkNodes = {
    0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
    0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
    0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
    0.207784955007898467600689403773245, 0.0};
inline constexpr std::array<double, 8> kKronrodWeights = {
    0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
    0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
    0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
    0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
inline constexpr std::array<double, 4> kGaussWeights = {
    0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
    0.381830050505118944950369775488975, 0.417959183673469387755102040816327};

//! The integrals of the K components and the estimated absolute error of the first.
template <size_t K>
struct Estimate {
  std::array<double, K> value{};
  double error = 0.0;
};

//! What a whole integration spent, and whether it had to stop short of its tolerance.
struct QuadratureBudget {
  size_t max_evaluations = 1'000'000;
  size_t evaluations = 0;
  bool exhausted = false;  //!< the evaluation cap, or the interval or region limit, was reached
  bool stopped = false;    //!< a stop request was seen
  StopCheck stop;
};

//! The most intervals the one-dimensional rule keeps, and the most boxes a cubature keeps (about
//! 30 MiB); beyond, they stop refining and say so.
inline constexpr size_t kMaxIntervals = 200;
inline constexpr size_t kMaxRegions = 250'000;
//! The narrowest half-width a cubature splits a region to, as a fraction of the box's width.
inline constexpr double kMinHalfWidth = 1e-12;

//! One evaluation of f at the point u into `out`, counted against the budget, which polls the
//! stop request every few thousand evaluations.
template <size_t K, class F>
void sample(F& f, const double* u, std::array<double, K>& out, QuadratureBudget& budget) {
  ++budget.evaluations;
  if (budget.evaluations % 4096 == 0 && stop_requested(budget.stop)) budget.stopped = true;
  f(u, out);
}

//! Adaptive Gauss–Kronrod quadrature of f over [lo, hi] (one dimension): the interval of largest
//! error is bisected until the summed error estimate meets the relative tolerance.
template <size_t K, class F>
Estimate<K> gauss_kronrod(F& f, double lo, double hi, double rel_tol, QuadratureBudget& budget) {
  struct Piece {
    double a, b;
    Estimate<K> e;
  };
  auto rule = [&](double a, double b) {
    const double centre = 0.5 * (a + b), half = 0.5 * (b - a);
    std::array<std::array<double, K>, 15> v;
    double x = centre;
    sample(f, &x, v[7], budget);
    for (int k = 0; k < 7; ++k) {
      x = centre - half * kGkNodes[k];
      sample(f, &x, v[k], budget);
      x = centre + half * kGkNodes[k];
      sample(f, &x, v[14 - k], budget);
    }
    Estimate<K> out;
    double gauss = 0.0;
    for (int k = 0; k < 15; ++k) {
      const int m = k < 8 ? k : 14 - k;
      const double w = kKronrodWeights[m];
      for (size_t c = 0; c < K; ++c) out.value[c] += w * v[k][c];
      if (m % 2 == 1) gauss += kGaussWeights[m / 2] * v[k][0];
    }
    // QUADPACK's scaling of |Kronrod − Gauss| by the spread of the integrand about its mean.
    const double mean = 0.5 * out.value[0];
    double spread = 0.0;
    for (int k = 0; k < 15; ++k) spread += kKronrodWeights[k < 8 ? k : 14 - k] * std::fabs(v[k][0] - mean);
    double err = std::fabs(out.value[0] - gauss) * half;
    spread *= half;
    if (spread != 0.0 && err != 0.0) err = spread * std::fmin(1.0, std::pow(200.0 * err / spread, 1.5));
    for (double& c : out.value) c *= half;
    out.error = err;
    return out;
  };

  std::array<Piece, kMaxIntervals> pieces;
  size_t n = 1;
  pieces[0] = {lo, hi, rule(lo, hi)};
  for (;;) {
    Estimate<K> total;
    size_t worst = 0;
    for (size_t i = 0; i < n; ++i) {
      for (size_t c = 0; c < K; ++c) total.value[c] += pieces[i].e.value[c];
      total.error += pieces[i].e.error;
      if (pieces[i].e.error > pieces[worst].e.error) worst = i;
    }
    if (total.error <= rel_tol * std::fabs(total.value[0]) || budget.stopped || std::isnan(total.value[0]))
      return total;
    if (budget.evaluations >= budget.max_evaluations || n == kMaxIntervals) {
      budget.exhausted = true;
      return total;
    }
    const Piece p = pieces[worst];
    const double mid = 0.5 * (p.a + p.b);
    if (!(mid > p.a && mid < p.b)) {  // the interval cannot be split further
      budget.exhausted = true;
      return total;
    }
    pieces[worst] = {p.a, mid, rule(p.a, mid)};
    pieces[n++] = {mid, p.b, rule(mid, p.b)};
  }
}

//! The Genz–Malik rule's abscissae (fractions of the half-widths) and weights (Genz and Malik 1980).
inline constexpr double kGmLambda2 = 0.35856858280031809199;  // sqrt(9/70)
inline constexpr double kGmLambda4 = 0.94868329805051379960;  // sqrt(9/10)
inline constexpr double kGmLambda5 = 0.68824720161168529772;  // sqrt(9/19)

//! Adaptive Genz–Malik cubature of f over the box [lo, hi] of `dims` (2 or 3) dimensions.
template <size_t K, class F>
Estimate<K> cubature(F& f, int dims, const double* lo, const double* hi, double rel_tol,
                     QuadratureBudget& budget) {
  const double n = dims;
  const double w1 = (12824.0 - 9120.0 * n + 400.0 * n * n) / 19683.0, w2 = 980.0 / 6561.0,
               w3 = (1820.0 - 400.0 * n) / 19683.0, w4 = 200.0 / 19683.0,
               w5 = 6859.0 / 19683.0 / static_cast<double>(1 << dims);
  const double e1 = (729.0 - 950.0 * n + 50.0 * n * n) / 729.0, e2 = 245.0 / 486.0,
               e3 = (265.0 - 100.0 * n) / 1458.0, e4 = 25.0 / 729.0;
  const double ratio = (kGmLambda2 * kGmLambda2) / (kGmLambda4 * kGmLambda4);
  struct Region {
    std::array<double, 3> centre, half;
    Estimate<K> e;
    int split;  // the axis to halve next
    bool operator<(const Region& o) const { return e.error < o.e.error; }
  };
  std::array<double, K> v{};
  std::array<double, 3> u{};
  auto at = [&](const std::array<double, 3>& x) -> const std::array<double, K>& {
    sample(f, x.data(), v, budget);
    return v;
  };
  auto rule = [&](Region& r) {
    std::array<double, K> s1{}, s2{}, s3{}, s4{}, s5{};
    u = r.centre;
    s1 = at(u);
    double worst = -1.0;
    for (int i = 0; i < dims; ++i) {
      std::array<double, K> a2{}, a3{};
      for (double sign : {-1.0, 1.0}) {
        u = r.centre;
        u[i] += sign * kGmLambda2 * r.half[i];
        const auto& f2 = at(u);
        for (size_t c = 0; c < K; ++c) a2[c] += f2[c];
        u[i] = r.centre[i] + sign * kGmLambda4 * r.half[i];
        const auto& f3 = at(u);
        for (size_t c = 0; c < K; ++c) a3[c] += f3[c];
      }
      for (size_t c = 0; c < K; ++c) s2[c] += a2[c], s3[c] += a3[c];
      const double diff = std::fabs(a2[0] - 2.0 * s1[0] - ratio * (a3[0] - 2.0 * s1[0]));
      if (diff > worst) worst = diff, r.split = i;
    }
    for (int i = 0; i < dims; ++i)
      for (int j = i + 1; j < dims; ++j)
        for (double si : {-1.0, 1.0})
          for (double sj : {-1.0, 1.0}) {
            u = r.centre;
            u[i] += si * kGmLambda4 * r.half[i];
            u[j] += sj * kGmLambda4 * r.half[j];
            const auto& f4 = at(u);
            for (size_t c = 0; c < K; ++c) s4[c] += f4[c];
          }
    for (int corner = 0; corner < (1 << dims); ++corner) {
      u = r.centre;
      for (int i = 0; i < dims; ++i) u[i] += (corner >> i & 1 ? 1.0 : -1.0) * kGmLambda5 * r.half[i];
      const auto& f5 = at(u);
      for (size_t c = 0; c < K; ++c) s5[c] += f5[c];
    }
    double volume = 1.0;
    for (int i = 0; i < dims; ++i) volume *= 2.0 * r.half[i];
    for (size_t c = 0; c < K; ++c)
      r.e.value[c] = volume * (w1 * s1[c] + w2 * s2[c] + w3 * s3[c] + w4 * s4[c] + w5 * s5[c]);
    const double fifth = volume * (e1 * s1[0] + e2 * s2[0] + e3 * s3[0] + e4 * s4[0]);
    r.e.error = std::fabs(r.e.value[0] - fifth);
  };

  // The regions as a max-heap on their error.
  std::vector<Region> regions;
  auto fresh_total = [&] {
    // Summed afresh: the running totals drift through many updates (a large transient error
    // leaves a residue that can hide or fake convergence).
    Estimate<K> sum;
    for (const Region& r : regions) {
      for (size_t c = 0; c < K; ++c) sum.value[c] += r.e.value[c];
      sum.error += r.e.error;
    }
    return sum;
  };
  Region whole{};
  for (int i = 0; i < dims; ++i) {
    whole.centre[i] = 0.5 * (lo[i] + hi[i]);
    whole.half[i] = 0.5 * (hi[i] - lo[i]);
  }
  rule(whole);
  Estimate<K> total = whole.e;
  regions.push_back(whole);
  auto met = [&](const Estimate<K>& t) {
    return t.error <= rel_tol * std::fabs(t.value[0]) || std::isnan(t.value[0]);
  };
  for (;;) {
    if (budget.stopped) break;
    if (met(total)) {
      total = fresh_total();
      if (met(total)) break;
    }
    if (budget.evaluations >= budget.max_evaluations || regions.size() >= kMaxRegions) {
      budget.exhausted = true;
      break;
    }
    std::pop_heap(regions.begin(), regions.end());
    Region r = regions.back();
    const int axis = r.split;
    const double half = 0.5 * r.half[axis];
    // A region narrower than the doubles resolve near its centre is not split: its nodes would
    // coincide (and land on whatever singular point the refinement was closing in on).
    if (!(half > kMinHalfWidth * (hi[axis] - lo[axis])) || !(r.centre[axis] - half < r.centre[axis])) {
      std::push_heap(regions.begin(), regions.end());
      budget.exhausted = true;
      break;
    }
    regions.pop_back();
    r.half[axis] = half;
    Region left = r, right = r;
    left.centre[axis] -= half;
    right.centre[axis] += half;
    rule(left);
    rule(right);
    for (size_t c = 0; c < K; ++c) total.value[c] += left.e.value[c] + right.e.value[c] - r.e.value[c];
    total.error += left.e.error + right.e.error - r.e.error;
    regions.push_back(left);
    std::push_heap(regions.begin(), regions.end());
    regions.push_back(right);
    std::push_heap(regions.begin(), regions.end());
  }
  return fresh_total();
}

}  // namespace umbra::geometry
