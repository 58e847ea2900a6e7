// Compact builders for allocations, kernel commands and small schedules in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarn/memory/allocation.h"
#include "zarn/schedule/schedule.h"

namespace zarn::testing {

/// A `Home` allocation unless another kind is given.
inline Allocation alloc(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                        std::size_t live_from, std::size_t live_until, AllocationKind kind = AllocationKind::home()) {
  return Allocation{TensorId(tensor), tile, address, size, live_from, live_until, kind};
}

/// A resident `Home` allocation (live from 0, never ending).
inline Allocation resident(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return alloc(tensor, tile, address, size, 0, kLiveForever);
}

/// A shared specialization key with a generic ABI.
inline SpecializationRef key(std::string operation, std::string role = "body", std::vector<std::size_t> shape = {},
                             std::uint8_t worker_count = 6, std::uint32_t alignment = 16,
                             KernelAbi abi = KernelAbi::generic()) {
  return std::make_shared<const SpecializationKey>(
      SpecializationKey{std::move(operation), std::move(shape), worker_count, std::move(role), alignment, abi});
}

/// A shared kernel command.
inline KernelCommandRef command(std::uint16_t tile, std::size_t output, std::vector<std::size_t> inputs,
                                SpecializationRef specialization, std::map<std::string, std::string> metadata = {}) {
  CommandInputs input_ids;
  for (const std::size_t i : inputs) input_ids.emplace_back(i);
  return std::make_shared<const KernelCommand>(
      KernelCommand{tile, TensorId(output), std::move(input_ids), {}, std::move(specialization), std::move(metadata)});
}

inline Phase exchange_phase(std::vector<Transfer> transfers = {}) { return ExchangePhase{std::move(transfers)}; }

inline Phase compute_phase(std::size_t op, std::vector<KernelCommandRef> commands = {}) {
  return ComputePhase{OpId(op), std::move(commands)};
}

/// A schedule of `tile_count` tiles with the given phases and allocations.
inline Schedule schedule_of(std::uint16_t tile_count, std::vector<Phase> phases = {},
                            std::vector<Allocation> allocations = {}) {
  Schedule s;
  s.phases = std::move(phases);
  s.allocations = AllocationStore(std::move(allocations));
  s.tile_count = tile_count;
  return s;
}

}  // namespace zarn::testing
