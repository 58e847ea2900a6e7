// Partition of a shared per-tile address window into passes.
#include "zarn/memory/address_window.h"

#include <fmt/format.h>

#include <algorithm>

namespace zarn::placement {

// Packs requirements into passes by greedy first fit, keeping their input order. Each pass accepts
// every pending requirement that still fits on its tile and defers the rest. The result lists, for
// each pass, the positions of the requirements it accepted.
Result<std::vector<std::vector<std::size_t>>> partition_address_window(std::span<const WindowRequirement> requirements,
                                                                       std::uint16_t tile_count, std::uint32_t base,
                                                                       std::uint32_t limit, std::uint32_t alignment) {
  // A power of two has one bit set: 8 & 7 is 0 and passes, while 12 & 11 is 8 and fails. Zero also
  // gives 0, so it is rejected by the first test.
  const bool valid_alignment = alignment != 0 && (alignment & (alignment - 1)) == 0;
  if (tile_count == 0 || base >= limit || !valid_alignment) {
    return memory_error("invalid per-tile address-window requirements");
  }
  for (const WindowRequirement& requirement : requirements) {
    if (requirement.tile >= tile_count) return memory_error("invalid per-tile address-window requirements");
  }

  std::vector<std::vector<std::size_t>> passes;
  std::vector<std::size_t> pending(requirements.size());
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  std::vector<std::uint32_t> cursor(tile_count);
  // Every pass accepts at least one requirement or returns an error, so the loop ends. Empty input
  // yields no passes.
  while (!pending.empty()) {
    std::fill(cursor.begin(), cursor.end(), base);
    std::vector<std::size_t> accepted;
    std::vector<std::size_t> deferred;
    for (const std::size_t position : pending) {
      const WindowRequirement& requirement = requirements[position];
      std::uint32_t end = cursor[requirement.tile];
      // Each region is added, then aligned: from 0 with alignment 16, regions {10, 20} end at 16,
      // then 48.
      for (const std::uint32_t region : requirement.regions) {
        const auto unaligned = checked::add<std::uint32_t>(end, region);
        if (!unaligned) return memory_error("address-window allocation overflow");
        const auto aligned = align_up(*unaligned, alignment);
        if (!aligned) return memory_error("address-window allocation overflow");
        end = *aligned;
      }
      // A deferred requirement leaves its tile's cursor unchanged, so a smaller one later in the
      // pass may still fit.
      if (end > limit) {
        deferred.push_back(position);
      } else {
        accepted.push_back(position);
        cursor[requirement.tile] = end;
      }
    }
    if (accepted.empty()) {
      // Every tile starts the pass empty, so a requirement that fits nowhere
      // here can never fit: it alone needs more than the whole window.
      return memory_error(fmt::format("one operation requires more than {} bytes in tile {} address window",
                                      limit - base, requirements[deferred.front()].tile));
    }
    passes.push_back(std::move(accepted));
    pending = std::move(deferred);
  }
  return passes;
}

}  // namespace zarn::placement
