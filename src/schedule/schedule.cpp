// The compiled program before lowering: layouts, phases, kernel commands and allocations.
#include "zarn/schedule/schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "zarn/support/checked.h"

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
  std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>> ranges;
  std::set<std::pair<std::size_t, std::uint16_t>> targets;
  for (const Transfer& t : transfers) {
    if (t.source_tile == t.destination_tile || t.bytes == 0) return configuration_error("invalid exchange transfer");
    if (t.staging_address) {
      if (*t.staging_address % 4 != 0) return configuration_error("exchange staging address is not word aligned");
      const auto end = checked::add(*t.staging_address, t.bytes);
      if (!end) return memory_error("exchange staging address overflow");
      ranges.emplace_back(t.destination_tile, *t.staging_address, *end);
    }
    if (!targets.emplace(t.tensor.value, t.destination_tile).second) {
      return configuration_error("multiple sends target one tensor region in an epoch");
    }
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& [tile_a, start_a, end_a] = ranges[i - 1];
    const auto& [tile_b, start_b, end_b] = ranges[i];
    if (tile_a == tile_b && end_a > start_b) return memory_error("direct exchange staging regions overlap on one tile");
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
