// The compiled program before lowering: layouts, phases, kernel commands and allocations.
#include "zarn/schedule/schedule.h"

namespace zarn {
namespace {

template <typename T>
bool same_value(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

void hash_combine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

bool operator==(const KernelCommand& a, const KernelCommand& b) {
  return a.tile == b.tile && a.output == b.output && a.inputs == b.inputs && a.arguments == b.arguments &&
         same_value(a.specialization, b.specialization) && a.metadata == b.metadata;
}

bool operator==(const ComputePhase& a, const ComputePhase& b) {
  if (a.op != b.op || a.commands.size() != b.commands.size()) return false;
  for (std::size_t i = 0; i < a.commands.size(); ++i) {
    if (!same_value(a.commands[i], b.commands[i])) return false;
  }
  return true;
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
