// GEMM kernel names by element type, first-or-later inner block and shard height.
#include "zarn/gemm/gemm_types.h"

#include <array>
#include <cstddef>

namespace zarn {
namespace {

// Indexed by [type][initialize ? 0 : 1][small_rows ? 0 : 1]; the names are the
// kernel library's symbols, so they are spelled out rather than assembled.
constexpr std::array<std::array<std::array<std::string_view, 2>, 2>, 4> kKernelNames{{
    {{{"gemm_f16_init_small_rows", "gemm_f16_init_large_rows"},
      {"gemm_f16_accumulate_small_rows", "gemm_f16_accumulate_large_rows"}}},
    {{{"gemm_f16_f8w_init_small_rows", "gemm_f16_f8w_init_large_rows"},
      {"gemm_f16_f8w_accumulate_small_rows", "gemm_f16_f8w_accumulate_large_rows"}}},
    {{{"gemm_f8_init_small_rows", "gemm_f8_init_large_rows"},
      {"gemm_f8_accumulate_small_rows", "gemm_f8_accumulate_large_rows"}}},
    {{{"gemm_f32_init_small_rows", "gemm_f32_init_large_rows"},
      {"gemm_f32_accumulate_small_rows", "gemm_f32_accumulate_large_rows"}}},
}};

}  // namespace

std::string_view kernel_operation(GemmDataType data_type, bool initialize, bool small_rows) noexcept {
  const auto type = static_cast<std::size_t>(data_type.placement_type());
  return kKernelNames[type][initialize ? 0 : 1][small_rows ? 0 : 1];
}

}  // namespace zarn
