#pragma once
//! exp(−τ) over a block of optical depths at once, for the node sums of the volume integrals:
//! within 2 ulp of the library's exp (tests/cpp/test_exp_batch.cpp), the block's arguments
//! computed side by side in vector registers (AVX2 where the processor has it).

#include <span>

namespace umbra {

//! out[i] = exp(−tau[i]) for every i (out.size() ≥ tau.size()); NaN and arguments whose result is
//! not a normal double take the library's value.
void exp_negated(std::span<const double> tau, std::span<double> out);

}  // namespace umbra
