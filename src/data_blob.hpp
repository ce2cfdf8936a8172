#pragma once
//! The embedded blob (data/tables.bin, see data_blob.cpp): float64 arrays that the generated table
//! indexes address by offset, counted in doubles from its start.

#include <bit>
#include <cstdint>
#include <span>

extern "C" const double umbra_tables_bin[];
extern "C" const std::uint64_t umbra_tables_bin_size;  //!< in bytes

namespace umbra {

static_assert(std::endian::native == std::endian::little, "the embedded tables are little-endian");

//! `size` doubles of the blob from `offset`.
inline std::span<const double> blob_span(std::uint32_t offset, std::uint32_t size) {
  return {umbra_tables_bin + offset, size};
}

}  // namespace umbra
