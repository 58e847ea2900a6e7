// In-place residual add of FP16 row shards, staging remote sources.
#include "zarn/rowwise/residual_add.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "exchange_staging.h"
#include "zarn/exchange/constants.h"
#include "zarn/schedule/kernel_names.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn::rowwise {
namespace {

// Alignment recorded in every add kernel's specialization key.
constexpr std::uint32_t kAddAlignment = 4;
// After each staged source the next free staging byte is rounded up to this, so every staged
// source starts on an 8-byte boundary.
constexpr std::uint32_t kStagingAlignment = 8;
constexpr std::uint64_t kF16Bytes = 2;

}  // namespace

// Each destination shard is paired with the source shard covering the same rows, and every source
// on another tile is staged into the destination tile's exchange window. Then one exchange phase
// and one compute phase are appended. Phases reach the schedule only after every shard passes its
// checks, so an error return appends none. The destination placements come back unchanged because
// the add writes into them.
Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination, std::span<const RowShardPlacement> source) {
  // Only the counts must match: pairing is by row range, not by position.
  if (destination.empty() || destination.size() != source.size()) {
    return configuration_error("row-sharded add requires matching non-empty inputs");
  }
  // The exchange phase takes the current end of the phase list, and the compute phase takes the
  // next index, which also serves as its operation ID.
  const std::size_t exchange_phase = schedule.phases.size();
  const auto compute_phase = checked::add<std::size_t>(exchange_phase, 1);
  if (!compute_phase) return configuration_error("operation ID overflow");
  // Built for the index the exchange phase will take; each staging range is checked through it
  // before its transfer is recorded.
  const detail::StagingWindow window(schedule, exchange_phase);

  std::vector<Transfer> transfers;
  std::vector<KernelCommandRef> commands;
  commands.reserve(destination.size());
  // Per receiving tile, the next free staging byte and the source tensors
  // already staged there (a tensor is sent to a tile at most once).
  std::map<std::uint16_t, std::uint32_t> staging_end;
  // Keyed by (receiving tile, source tensor); operator[] on a missing pair yields false, so the
  // first visit stages the tensor and later visits reuse it.
  std::map<std::pair<std::uint16_t, TensorId>, bool> staged;
  // One shared specialization per (rows, columns) shape, so equal-shaped shards reuse a single key
  // object.
  std::map<std::pair<std::uint16_t, std::uint16_t>, SpecializationRef> keys;
  for (const RowShardPlacement& d : destination) {
    // The first source with the same row_start and rows is used; any later duplicate is ignored.
    const auto s = std::find_if(source.begin(), source.end(), [&](const RowShardPlacement& candidate) {
      return candidate.row_start == d.row_start && candidate.rows == d.rows;
    });
    if (s == source.end()) return configuration_error("row-sharded add source is missing");
    // Even columns make the byte count a multiple of 4, so the word count on the next lines
    // divides exactly.
    if (s->columns != d.columns || d.columns % 2 != 0) {
      return configuration_error("row-sharded add inputs have incompatible columns");
    }
    if (d.tile >= schedule.tile_count || s->tile >= schedule.tile_count) {
      return configuration_error(fmt::format("row-sharded add shard on tile {} lies outside the {}-tile schedule",
                                             std::max(d.tile, s->tile), schedule.tile_count));
    }
    // For example, 4 rows of 64 columns give 4 * 64 * 2 = 512 bytes, which is 128 words.
    const std::uint64_t bytes = std::uint64_t{d.rows} * d.columns * kF16Bytes;
    // A source already on the destination tile needs no transfer; the kernel reads it where it
    // lives.
    if (s->tile != d.tile && !staged[{d.tile, s->tensor}]) {
      // Several sources bound for one tile sit one after another in its window.
      std::uint32_t& next = staging_end.try_emplace(d.tile, EXCHANGE_WINDOW_BASE).first->second;
      // Written as a subtraction so that a large 64-bit byte count cannot wrap when added to next.
      if (bytes > kExchangeWindowEnd - next) {
        return configuration_error("row-sharded add source exceeds the exchange window");
      }
      const auto size = static_cast<std::uint32_t>(bytes);
      ZARN_TRY(window.check(d.tile, next, next + size));
      transfers.push_back(Transfer{s->tile, d.tile, s->tensor, size, next});
      staged[{d.tile, s->tensor}] = true;
      // With next at the window base, a 48-byte source moves it by 48 and a 50-byte source by 56.
      // Clamping to the window end makes any later nonzero source fail the size check above.
      next = std::min(kExchangeWindowEnd, *align_u32(next + size, kStagingAlignment));
    }
    const auto words = static_cast<std::uint32_t>(bytes / 4);  // below 2^31: rows and columns are 16-bit
    SpecializationRef& key = keys[{d.rows, d.columns}];
    if (!key) {
      key = std::make_shared<const SpecializationKey>(SpecializationKey{"add_f16",
                                                                        {d.rows, d.columns},
                                                                        kPlannerWorkerCount,
                                                                        "row-sharded-residual",
                                                                        kAddAlignment,
                                                                        KernelAbi::generic()});
    }
    // The inputs are the destination and then the source, and the output is the destination tensor
    // itself, so the add is in place. The arguments are the total words, the words per planner
    // worker and the leftover words.
    commands.push_back(std::make_shared<const KernelCommand>(
        KernelCommand{d.tile,
                      d.tensor,
                      {d.tensor, s->tensor},
                      {words, words / kPlannerWorkerCount, words % kPlannerWorkerCount},
                      key,
                      {{"label", "row-sharded residual add"},
                       {"row_start", std::to_string(d.row_start)},
                       {"rows", std::to_string(d.rows)},
                       {"columns", std::to_string(d.columns)}}}));
  }
  schedule.phases.emplace_back(ExchangePhase{std::move(transfers)});
  schedule.phases.emplace_back(ComputePhase{OpId(*compute_phase), std::move(commands)});
  return std::vector<RowShardPlacement>(destination.begin(), destination.end());
}

}  // namespace zarn::rowwise
