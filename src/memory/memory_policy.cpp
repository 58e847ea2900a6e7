// Memory policies and the named SRAM map of the Tovek tile.
#include "zarn/memory/memory_policy.h"

#include <algorithm>

#include "zarn/support/try.h"

namespace zarn {
namespace {
/// The highest allocatable limit of the Tovek SRAM map.
constexpr std::uint32_t kTovekSramLimit = 0xE8000;
}  // namespace

bool unique_tovek_regions(std::span<const TovekMemoryRegion> regions) noexcept {
  if (regions.empty()) return false;
  for (std::size_t i = 1; i < regions.size(); ++i) {
    if (std::find(regions.begin(), regions.begin() + static_cast<std::ptrdiff_t>(i), regions[i]) !=
        regions.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

MemoryPolicy MemoryPolicy::contiguous(std::uint32_t base, std::uint32_t limit) {
  MemoryPolicy policy;
  policy.resident = {MemoryArena::high(base, limit)};
  policy.transient = {MemoryArena::low(base, limit)};
  return policy;
}

Result<MemoryPolicy> MemoryPolicy::tovek(std::uint32_t allocatable_base, std::uint32_t allocatable_limit,
                                         std::span<const TovekMemoryRegion> resident_regions,
                                         std::span<const TovekMemoryRegion> transient_regions) {
  if (allocatable_base >= TOVEK_INTERLEAVED_MEMORY_BASE || allocatable_limit <= TOVEK_INTERLEAVED_MEMORY_LIMIT ||
      allocatable_limit > kTovekSramLimit || !unique_tovek_regions(resident_regions) ||
      !unique_tovek_regions(transient_regions)) {
    return memory_error("invalid allocatable TOVEK SRAM bounds");
  }
  MemoryPolicy policy;
  for (const TovekMemoryRegion region : resident_regions) {
    policy.resident.push_back(arena(region, allocatable_base, allocatable_limit, MemoryPlacement::High));
  }
  for (const TovekMemoryRegion region : transient_regions) {
    policy.transient.push_back(arena(region, allocatable_base, allocatable_limit, MemoryPlacement::Low));
  }
  ZARN_TRY(policy.validate());
  return policy;
}

Result<void> MemoryPolicy::validate() const {
  const auto valid = [](const MemoryArena& a) { return a.base < a.limit; };
  if (resident.empty() || transient.empty() || !std::all_of(resident.begin(), resident.end(), valid) ||
      !std::all_of(transient.begin(), transient.end(), valid)) {
    return memory_error("invalid tile-memory policy");
  }
  return {};
}

MemoryPolicy MemoryPolicy::with_projected_resident_bytes(std::vector<std::uint64_t> bytes) const {
  MemoryPolicy copy = *this;
  copy.projected_resident_bytes = std::make_shared<const std::vector<std::uint64_t>>(std::move(bytes));
  return copy;
}

}  // namespace zarn
