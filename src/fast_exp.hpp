#pragma once
//! exp(x) inlined, for the inner loops of the volume integrals: within 2 ulp of the library's
//! exp (tests/cpp/test_fast_exp.cpp checks it), several times its throughput in a loop of
//! independent arguments. Not for results promised bit for bit against the library.
//!
//! x = (64k + j)·ln2/64 + r with |r| ≤ ln2/128; exp(x) = 2^k · 2^(j/64) · exp(r), exp(r) − 1 by
//! its Taylor polynomial of degree 5 (truncation below 4e-17), ln2/64 split in two parts so that
//! the reduction is exact (Cody and Waite).

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace umbra {

namespace fast_exp_detail {
//! 2^(j/64), j = 0..63, from the library's exp2 (each within half an ulp of the exact power).
inline const std::array<double, 64>& powers() {
  static const std::array<double, 64> table = [] {
    std::array<double, 64> t{};
    for (int j = 0; j < 64; ++j) t[static_cast<size_t>(j)] = std::exp2(j / 64.0);
    return t;
  }();
  return table;
}
}  // namespace fast_exp_detail

inline double fast_exp(double x) {
  // Outside the normal range of the result, and NaN: the library.
  if (!(x > -708.0 && x < 709.0)) return std::exp(x);
  constexpr double kInvStep = 92.332482616893656768;  // 64 / ln 2
  constexpr double kStepHi = 0x1.62e42fefa0000p-7;    // ln 2 / 64, leading bits (k · kStepHi is exact)
  constexpr double kStepLo = 0x1.cf79abc9e3b3ap-46;   // ln 2 / 64 − kStepHi
  constexpr double kRound = 0x1.8p52;                 // adding and subtracting it rounds to an integer
  const double kd = (x * kInvStep + kRound) - kRound;
  const auto ki = static_cast<std::int64_t>(kd);
  const double r = (x - kd * kStepHi) - kd * kStepLo;
  const double p = r + (r * r) * (0.5 + r * (1.0 / 6 + r * (1.0 / 24 + r * (1.0 / 120))));
  const double t = fast_exp_detail::powers()[static_cast<size_t>(ki & 63)];
  const std::int64_t e = ki >> 6;  // floor(ki / 64)
  const double scale = std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
  return (t + t * p) * scale;
}

}  // namespace umbra
