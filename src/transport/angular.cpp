#include "transport/angular.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace umbra::transport {

Quadrature gauss_legendre(int n) {
  Quadrature q;
  q.mu.resize(n);
  q.weight.resize(n);
  // Newton's method on P_n from Tricomi's initial estimate, nodes of the upper half mirrored.
  for (int i = 0; i < n / 2; ++i) {
    double x = std::cos(std::numbers::pi * (i + 0.75) / (n + 0.5));
    double dp = 0.0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1.0, p1 = x;
      for (int k = 2; k <= n; ++k) {
        const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      dp = n * (x * p1 - p0) / (x * x - 1.0);
      const double dx = p1 / dp;
      x -= dx;
      if (std::fabs(dx) < 1e-16) break;
    }
    const double w = 2.0 / ((1.0 - x * x) * dp * dp);
    q.mu[n - 1 - i] = x;
    q.mu[i] = -x;
    q.weight[i] = q.weight[n - 1 - i] = w;
  }
  q.edge.resize(n + 1);
  q.alpha.resize(n + 1);
  q.tau.resize(n);
  q.edge[0] = -1.0;
  q.alpha[0] = 0.0;
  for (int k = 0; k < n; ++k) {
    q.edge[k + 1] = q.edge[k] + q.weight[k];
    q.alpha[k + 1] = q.alpha[k] - q.mu[k] * q.weight[k];
  }
  // Exact values where rounding would leave a trace: the set is symmetric.
  q.edge[n / 2] = 0.0;
  q.edge[n] = 1.0;
  q.alpha[n] = 0.0;
  for (int k = 0; k < n; ++k) {
    q.alpha[k + 1] = std::max(q.alpha[k + 1], 0.0);
    q.tau[k] = (q.mu[k] - q.edge[k]) / (q.edge[k + 1] - q.edge[k]);
  }
  return q;
}

double redirected_below(double mu_in, double mu0, double c) {
  const double centre = mu_in * mu0;
  const double s2 = (1.0 - mu_in * mu_in) * (1.0 - mu0 * mu0);
  const double s = s2 > 0.0 ? std::sqrt(s2) : 0.0;
  if (c >= centre + s) return 1.0;
  if (c < centre - s) return 0.0;
  if (s == 0.0) return 1.0;  // c == centre: the one possible cosine
  const double t = std::clamp((c - centre) / s, -1.0, 1.0);
  return 1.0 - std::acos(t) / std::numbers::pi;
}

}  // namespace umbra::transport
