// Kernel names and launch constants shared by several planners.
//
// A planner that emits a command and a pass that later finds it again (a
// scale patch, a composition step) must agree on the kernel's name exactly;
// both spell it through these constants.
#pragma once

#include <cstdint>

namespace zarn {

/// Worker threads every kernel command of the fused planners runs with.
inline constexpr std::uint8_t kPlannerWorkerCount = 6;

/// Expands 8-bit float weights (1 sign, 4 exponent, 3 mantissa bits) to 16
/// bits on the computing tile; its second argument is the weight scale.
inline constexpr char kExpandF8WeightsKernel[] = "expand_f8_f143_to_f16";
/// Copies 64-bit words, split over the workers.
inline constexpr char kCopyU64Kernel[] = "copy_u64";

}  // namespace zarn
