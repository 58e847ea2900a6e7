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
  // malformed transfer, unless an earlier one already repeats a target.
  // Targets are found repeated by sorting, not by a tree of them.
  struct Target {
    std::size_t tensor;
    std::uint16_t tile;
    std::size_t index;
    bool operator<(const Target& o) const {
      return std::tie(tensor, tile, index) < std::tie(o.tensor, o.tile, o.index);
    }
  };
  std::vector<Target> targets;
  targets.reserve(transfers.size());
  // Staging ranges keyed by (tile, start) in one word, so they sort as the
  // (tile, start, end) triples they stand for.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> ranges;
  std::size_t malformed = transfers.size();  // the first malformed transfer, if any
  Result<void> malformed_result;
  for (std::size_t i = 0; i < transfers.size() && malformed_result; ++i) {
    const Transfer& t = transfers[i];
    Result<void> checked_transfer;
    if (t.source_tile == t.destination_tile || t.bytes == 0) {
      checked_transfer = configuration_error("invalid exchange transfer");
    } else if (t.staging_address) {
      if (*t.staging_address % 4 != 0) {
        checked_transfer = configuration_error("exchange staging address is not word aligned");
      } else if (const auto end = checked::add(*t.staging_address, t.bytes)) {
        ranges.emplace_back((std::uint64_t{t.destination_tile} << 32U) | *t.staging_address, *end);
      } else {
        checked_transfer = memory_error("exchange staging address overflow");
      }
    }
    if (!checked_transfer) {
      malformed = i;
      malformed_result = checked_transfer;
    }
    targets.push_back(Target{t.tensor.value, t.destination_tile, i});
  }
  std::sort(targets.begin(), targets.end());
  std::optional<std::size_t> repeat;
  for (std::size_t k = 1; k < targets.size(); ++k) {
    const Target& a = targets[k - 1];
    const Target& b = targets[k];
    if (a.tensor == b.tensor && a.tile == b.tile && (!repeat || b.index < *repeat)) repeat = b.index;
  }
  // A transfer repeating a target is reported only after its own checks pass.
  if (repeat && *repeat < malformed) return configuration_error("multiple sends target one tensor region in an epoch");
  ZARN_TRY(malformed_result);
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& [key_a, end_a] = ranges[i - 1];
    const auto& [key_b, end_b] = ranges[i];
    if ((key_a >> 32U) == (key_b >> 32U) && end_a > static_cast<std::uint32_t>(key_b)) {
      return memory_error("direct exchange staging regions overlap on one tile");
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
