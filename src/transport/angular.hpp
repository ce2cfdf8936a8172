#pragma once
//! The angular discretisation of one-dimensional spherical transport: Gauss–Legendre directions,
//! their angular cells, the angular-redistribution coefficients, and the exact azimuthal
//! redistribution of a scattered photon among the angular cells.

#include <vector>

namespace umbra::transport {

//! A direction set of n cosines μ on (−1, 1), ascending, with weights summing to 2, and what the
//! spherical sweep needs of it.
struct Quadrature {
  std::vector<double> mu;      //!< direction cosines, ascending
  std::vector<double> weight;  //!< weights, summing to 2
  //! Angular cell edges: edge[0] = −1, edge[k + 1] = edge[k] + weight[k], edge[n] = 1. Direction k
  //! stands for the photons whose cosine lies in [edge[k], edge[k + 1]].
  std::vector<double> edge;
  //! Angular-redistribution coefficients at the cell edges: alpha[0] = 0,
  //! alpha[k + 1] = alpha[k] − μ_k w_k (so alpha[n] = 0 and every alpha ≥ 0).
  std::vector<double> alpha;
  //! Weights of the angular closure ψ_k = τ_k ψ_{k+½} + (1 − τ_k) ψ_{k−½}:
  //! τ_k = (μ_k − edge[k]) / (edge[k + 1] − edge[k]) (Morel and Montry, Transp. Theory Stat. Phys.
  //! 13 (1984) 615), which keeps the flat flux exact.
  std::vector<double> tau;

  int size() const { return static_cast<int>(mu.size()); }
};

//! The Gauss–Legendre set of order n (n even, 2 ≤ n ≤ 256).
Quadrature gauss_legendre(int n);

//! Probability that a photon moving with direction cosine mu_in, scattered through the angle of
//! cosine mu0 with a uniformly distributed azimuth, moves on with a direction cosine ≤ c:
//! the new cosine is mu_in·mu0 + s·cos φ with s = √((1 − mu_in²)(1 − mu0²)), φ uniform on [0, π].
double redirected_below(double mu_in, double mu0, double c);

}  // namespace umbra::transport
