// NumPy's .npy files of float32 values: the host interpreter's inputs and outputs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/support/error.h"

namespace zarn {

/// A C-ordered array of float32 values.
struct NpyArray {
  std::vector<std::size_t> shape;
  std::vector<float> values;

  friend bool operator==(const NpyArray&, const NpyArray&) = default;
};

/// Parses a .npy file (format 1.0 to 3.0) holding little-endian float32 values
/// in C order; float64 values are narrowed to float32. Anything else is an error.
[[nodiscard]] Result<NpyArray> parse_npy(std::string_view bytes);

/// The .npy file (format 1.0) of an array; its element count must match its shape.
[[nodiscard]] std::string write_npy(const NpyArray& array);

}  // namespace zarn
