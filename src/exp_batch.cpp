#include "exp_batch.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace umbra {

// x = −τ = k·ln2 + r with |r| ≤ ln2/2 (ln2 in two parts, so that k·ln2 is exact to the bits that
// matter: Cody and Waite); exp(r) by its Taylor polynomial of degree 13 (truncation below 2e-17
// relative), 2^k put into the exponent bits. k comes from the bits of x/ln2 + 1.5·2^52, whose low
// bits hold k after the rounding; arguments outside [−708, 709] (and NaN) are redone by the
// library afterwards, so the loop itself has no branches and vectorises.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void exp_negated(std::span<const double> tau, std::span<double> out) {
  constexpr double kInvLn2 = 1.4426950408889634074;
  constexpr double kLn2Hi = 0x1.62e42fefa3800p-1;
  constexpr double kLn2Lo = 0x1.ef35793c76730p-45;
  constexpr double kRound = 0x1.8p52;
  constexpr std::uint64_t kBias = std::bit_cast<std::uint64_t>(kRound) - 1023;
  const size_t n = tau.size();
  const double* t = tau.data();
  double* o = out.data();
  size_t rare = 0;  // arguments the library must redo: results not normal doubles, NaN
  for (size_t i = 0; i < n; ++i) {
    const double ti = t[i];
    const double x = -ti;
    const double shifted = x * kInvLn2 + kRound;
    const double kd = shifted - kRound;
    const double r = (x - kd * kLn2Hi) - kd * kLn2Lo;
    double p = 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    const std::uint64_t bits = (std::bit_cast<std::uint64_t>(shifted) - kBias) << 52;
    // Deep beyond any transmission, exp(−τ) < 2^-1075 is 0 (the library's slow path avoided):
    // a mask, not a branch.
    const std::uint64_t keep = std::uint64_t{0} - static_cast<std::uint64_t>(ti <= 745.2);
    o[i] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(p * std::bit_cast<double>(bits)) & keep);
    rare += static_cast<size_t>((ti > 708.0) & (ti <= 745.2)) | static_cast<size_t>(!(ti >= -709.0));
  }
  if (rare)
    for (size_t i = 0; i < n; ++i)
      if ((t[i] > 708.0 && t[i] <= 745.2) || !(t[i] >= -709.0)) o[i] = std::exp(-t[i]);
}

}  // namespace umbra
