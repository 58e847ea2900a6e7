// The compiled program before lowering: layouts, phases, kernel commands and allocations.
#include "zarn/schedule/schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

void hash_combine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

bool operator==(const KernelCommand& a, const KernelCommand& b) {
  return a.tile == b.tile && a.output == b.output && a.inputs == b.inputs && a.arguments == b.arguments &&
         same_shared_value(a.specialization, b.specialization) && a.metadata == b.metadata;
}

bool operator==(const ComputePhase& a, const ComputePhase& b) {
  if (a.op != b.op || a.commands.size() != b.commands.size()) return false;
  for (std::size_t i = 0; i < a.commands.size(); ++i) {
    if (!same_shared_value(a.commands[i], b.commands[i])) return false;
  }
  return true;
}

Result<void> validate_transfers(const std::vector<Transfer>& transfers) {
  // Errors are reported as a walk in list order meets them: the first
  // malformed transfer, or the first to repeat an earlier one's target,
  // whichever comes first (a repeat that is malformed too is malformed).
  // Targets seen so far sit in an open-addressed set of (tensor, tile) pairs
  // sized once, so the walk finds a repeat in one step and allocates once.
  constexpr std::uint32_t kFree = 0xffffffffU;  // a tile is 16 bits: this marks a free slot
  struct Target {
    std::size_t tensor = 0;
    std::uint32_t tile = kFree;
  };
  std::size_t size = 16;
  while (size / 2 < transfers.size()) size *= 2;
  std::vector<Target> seen(size);
  const std::size_t mask = size - 1;
  struct Range {
    std::uint16_t tile = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
  };
  std::vector<Range> ranges;
  std::size_t tiles = 0;  // one more than the largest tile with a staging range
  for (const Transfer& t : transfers) {
    if (t.source_tile == t.destination_tile || t.bytes == 0) return configuration_error("invalid exchange transfer");
    if (t.staging_address) {
      if (*t.staging_address % 4 != 0) return configuration_error("exchange staging address is not word aligned");
      const auto end = checked::add(*t.staging_address, t.bytes);
      if (!end) return memory_error("exchange staging address overflow");
      ranges.push_back(Range{t.destination_tile, *t.staging_address, *end});
      tiles = std::max(tiles, std::size_t{t.destination_tile} + 1);
    }
    const std::uint64_t hash = (static_cast<std::uint64_t>(t.tensor.value) * 0x9E3779B97F4A7C15ULL) ^
                               (std::uint64_t{t.destination_tile} * 0xC2B2AE3D27D4EB4FULL);
    for (std::size_t slot = static_cast<std::size_t>(hash >> 20U) & mask;; slot = (slot + 1) & mask) {
      Target& target = seen[slot];
      if (target.tile == kFree) {
        target = Target{t.tensor.value, t.destination_tile};
        break;
      }
      if (target.tensor == t.tensor.value && target.tile == t.destination_tile) {
        return configuration_error("multiple sends target one tensor region in an epoch");
      }
    }
  }
  // Staging ranges overlap on a tile when two neighbours do once the tile's
  // ranges are sorted by (start, end): counted out into per-tile buckets
  // first, so only each tile's few ranges are sorted.
  if (ranges.size() < 2) return {};
  std::vector<std::uint32_t> bucket(tiles + 1, 0);
  for (const Range& r : ranges) ++bucket[std::size_t{r.tile} + 1];
  for (std::size_t tile = 1; tile <= tiles; ++tile) bucket[tile] += bucket[tile - 1];
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted(ranges.size());
  {
    std::vector<std::uint32_t> fill(bucket.begin(), bucket.end() - 1);
    for (const Range& r : ranges) sorted[fill[r.tile]++] = {r.start, r.end};
  }
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    const auto first = sorted.begin() + bucket[tile];
    const auto last = sorted.begin() + bucket[tile + 1];
    std::sort(first, last);
    for (auto it = first; it != last && it + 1 != last; ++it) {
      if (it->second > (it + 1)->first) return memory_error("direct exchange staging regions overlap on one tile");
    }
  }
  return {};
}

const char* sharding_name(Sharding s) noexcept {
  switch (s) {
    case Sharding::Replicated:
      return "Replicated";
    case Sharding::Rows:
      return "Rows";
    case Sharding::Columns:
      return "Columns";
    case Sharding::Heads:
      return "Heads";
  }
  return "Unknown";
}

}  // namespace zarn

std::size_t std::hash<zarn::SpecializationKey>::operator()(const zarn::SpecializationKey& key) const noexcept {
  std::size_t seed = std::hash<std::string>{}(key.operation);
  for (const std::size_t d : key.shape) zarn::hash_combine(seed, d);
  zarn::hash_combine(seed, key.worker_count);
  zarn::hash_combine(seed, std::hash<std::string>{}(key.role));
  zarn::hash_combine(seed, key.alignment);
  zarn::hash_combine(seed, key.abi.is_pace() ? 1U : 0U);
  if (key.abi.is_pace()) {
    const auto& p = key.abi.pace();
    for (const auto v : p.operand_bytes) zarn::hash_combine(seed, v);
    for (const auto v : p.access_tail_bytes) zarn::hash_combine(seed, v);
    zarn::hash_combine(seed, p.interleaved_right ? 1U : 0U);
  }
  return seed;
}
