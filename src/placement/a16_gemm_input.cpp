// Placement passes that gather A16 activations into an appended GEMM's left
// blocks, and the appending entry points built on them.
#include "zarn/placement/a16_gemm_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zarn/exchange/constants.h"
#include "zarn/memory/address_window.h"
#include "zarn/memory/allocation_store.h"
#include "zarn/placement/gemm_relocation.h"
#include "zarn/schedule/composition.h"
#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn::placement {

namespace {

// Byte alignment of each staging region in a tile's exchange window. Each region's end is rounded
// up to it, and the window is partitioned with it.
constexpr std::uint32_t kStagingAlignment = 32;
// Bytes in one row of a 16-column panel. The placement loop counts 2 bytes per column, so 16
// columns give 32 bytes.
constexpr std::uint32_t kA16RowBytes = 32;
constexpr std::uint32_t kPanelColumns = 16;
// Worker count recorded in every placement specialization. The whole-block copy splits its 8-byte
// units among this many workers.
constexpr std::uint8_t kPlacementWorkers = 6;

/// The wording that differs between the two input forms.
struct FormTexts {
  const char* type_error;
  const char* staging_error;
  const char* role;
  const char* fp8_role;
  const char* label;
};

// Any form other than RowShards gets the block texts. Each `staging_error` holds one `{}` that is
// filled with the tile number through `fmt::runtime`.
const FormTexts& texts_for(A16InputForm form) {
  static const FormTexts kRowShards{
      "A16 composition requires an FP16 GEMM", "A16 GEMM input staging exhausts tile {} exchange window",
      "row-sharded A16 GEMM input placement", "row-sharded A16 to native FP8 GEMM input placement",
      "place row-sharded GEMM input"};
  static const FormTexts kBlocks{"A16 block composition requires an FP16 GEMM",
                                 "distributed A16 GEMM input staging exhausts tile {} exchange window",
                                 "distributed A16 GEMM input placement",
                                 "distributed A16 to native FP8 GEMM input placement", "place distributed GEMM input"};
  return form == A16InputForm::RowShards ? kRowShards : kBlocks;
}

/// The part of one left block supplied by one source.
struct Fragment {
  // Index into the caller's `sources` span, not a tensor id.
  std::size_t source = 0;  ///< position in the source list
  // Both row starts are offsets: the first from the source's first row, the second from the
  // block's first row.
  std::uint16_t source_row_start = 0;
  std::uint16_t destination_row_start = 0;
  std::uint16_t copy_rows = 0;
  std::uint32_t source_bytes = 0;  ///< the byte run staged or read, see `fragment_bytes`
};

// `exact` is set only when one fragment fills the whole block from row 0 of a source with exactly
// the block's row count. That case lets the command copy or quantize the run directly instead of
// reblocking it.
struct BlockFragments {
  std::vector<Fragment> fragments;
  bool exact = false;
};

/// All full panels of the left block's columns but the last, plus the copied
/// rows of the last: the one contiguous run of the source that holds them.
Result<std::uint32_t> fragment_bytes(std::uint16_t block_columns, std::uint16_t source_rows, std::uint16_t copy_rows) {
  // A partial last group of columns is dropped by the integer division. Example: 48 columns give 3
  // panels. With 64 source rows and 10 copied rows that is 2·64·32 + 10·32 = 4416 bytes. Fewer
  // than 16 columns give only the copied rows. Both the multiply and the add are checked, so an
  // overflow becomes an error rather than a wrapped size.
  const std::uint32_t panels = block_columns / kPanelColumns;
  const auto full =
      checked::mul<std::uint32_t>(panels == 0 ? 0 : panels - 1, static_cast<std::uint32_t>(source_rows) * kA16RowBytes);
  const auto total =
      full ? checked::add<std::uint32_t>(*full, static_cast<std::uint32_t>(copy_rows) * kA16RowBytes) : std::nullopt;
  if (!total) return memory_error("A16 staging address overflow");
  return *total;
}

/// The sources ordered by first row, so that the ones meeting a block's rows
/// are found without a pass over every source for every block.
class SourcesByRow {
 public:
  // `longest_` ends as the largest source row count. The pairs are sorted by first row, then by
  // position, which is what the `lower_bound` in `candidates` needs.
  explicit SourcesByRow(std::span<const BlockPlacement> sources) {
    by_start_.reserve(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      by_start_.emplace_back(sources[i].row_start, i);
      longest_ = std::max<std::size_t>(longest_, sources[i].rows);
    }
    std::sort(by_start_.begin(), by_start_.end());
  }

  /// Into `positions`, ascending: every source that can share a row with
  /// `first` .. `end` (a source reaches at most `longest_` rows past its start).
  void candidates(std::size_t first, std::size_t end, std::vector<std::size_t>& positions) const {
    positions.clear();
    // A source starting at or before `first - longest_` ends by row `first`, so the search can
    // begin one row later. Example: first 100 and longest 32 give low 69, since a source at 68
    // covers at most rows 68..99. Candidates may still miss the block's rows, and `fragments_of`
    // drops them.
    const std::size_t low = first >= longest_ ? first - longest_ + 1 : 0;
    auto it = std::lower_bound(by_start_.begin(), by_start_.end(), std::pair<std::size_t, std::size_t>{low, 0});
    for (; it != by_start_.end() && it->first < end; ++it) positions.push_back(it->second);
    // Sorting by position keeps fragments in the caller's source order, whatever their row starts.
    std::sort(positions.begin(), positions.end());
  }

 private:
  std::vector<std::pair<std::size_t, std::size_t>> by_start_;  ///< (first row, position)
  std::size_t longest_ = 0;
};

/// The fragments of `block`, in source order for row shards and by
/// destination row for blocks. Every row of the block must come from exactly
/// one source: a count of rows alone would let an overlap hide a gap.
/// `positions` and `covered` are scratch space.
Result<BlockFragments> fragments_of(const BlockPlacement& block, std::span<const BlockPlacement> sources,
                                    const SourcesByRow& by_row, std::vector<std::size_t>& positions,
                                    std::vector<std::uint8_t>& covered, A16InputForm form) {
  BlockFragments result;
  const std::size_t block_end = static_cast<std::size_t>(block.row_start) + block.rows;
  by_row.candidates(block.row_start, block_end, positions);
  result.fragments.reserve(positions.size());
  for (const std::size_t i : positions) {
    const BlockPlacement& s = sources[i];
    // In block form a source counts only if its column span equals the block's. Row shards were
    // already checked to span the whole inner dimension.
    if (form == A16InputForm::Blocks && (s.column_start != block.column_start || s.columns != block.columns)) {
      continue;
    }
    // The intersection of the block's rows and the source's rows. Example: block rows 64..128 and
    // source rows 100..160 give a fragment from source row 0 to block row 36, copying 28 rows.
    const std::size_t start = std::max<std::size_t>(block.row_start, s.row_start);
    const std::size_t end = std::min<std::size_t>(block_end, static_cast<std::size_t>(s.row_start) + s.rows);
    if (start >= end) continue;
    Fragment f;
    f.source = i;
    f.source_row_start = static_cast<std::uint16_t>(start - s.row_start);
    f.destination_row_start = static_cast<std::uint16_t>(start - block.row_start);
    f.copy_rows = static_cast<std::uint16_t>(end - start);
    // The byte run is sized by the destination block's columns but the source's row count, because
    // the source's panels are laid out with its own height.
    ZARN_ASSIGN_OR_RETURN(f.source_bytes, fragment_bytes(block.columns, s.rows, f.copy_rows));
    result.fragments.push_back(f);
  }
  if (form == A16InputForm::Blocks) {
    // The sort is stable so that sources starting at the same destination row keep their source
    // order.
    std::stable_sort(result.fragments.begin(), result.fragments.end(), [](const Fragment& a, const Fragment& b) {
      return a.destination_row_start < b.destination_row_start;
    });
  }

  // Both counts must equal the block's rows. The distinct count catches a gap, and the summed
  // count then rules out an overlap, which could otherwise make up for a gap.
  covered.assign(block.rows, 0);
  std::size_t sum = 0;
  std::size_t distinct = 0;
  for (const Fragment& f : result.fragments) {
    sum += f.copy_rows;
    for (std::size_t r = f.destination_row_start; r < f.destination_row_start + f.copy_rows; ++r) {
      if (covered[r] == 0) ++distinct;
      covered[r] = 1;
    }
  }
  if (distinct != block.rows || sum != block.rows) {
    // With a gap the message reports the rows actually covered, and otherwise the summed count.
    const std::size_t shown = distinct < block.rows ? distinct : sum;
    if (form == A16InputForm::RowShards) {
      return graph_error(
          fmt::format("GEMM row block {}..{} has only {} A16 source rows", block.row_start, block_end, shown));
    }
    return graph_error(
        fmt::format("GEMM input block ({}, {}) has only {} source rows", block.block_row, block.block_column, shown));
  }
  result.exact = result.fragments.size() == 1 && result.fragments[0].source_row_start == 0 &&
                 result.fragments[0].destination_row_start == 0 &&
                 sources[result.fragments[0].source].rows == block.rows;
  return result;
}

/// Shares one specialization between the commands of one kernel variant.
/// The operation and role texts are literals, so the lookup keys view them
/// instead of copying them for every command.
/// Shapes have two or three dimensions; the lookup key holds them inline so
/// that finding a shared specialization allocates nothing.
class PlacementKeys {
 public:
  using Shape = std::array<std::size_t, 3>;

  // Operation and role must outlive this object, because the map keys only view them; the callers
  // here pass literals and the static texts. The dimension count is part of the key, so a 2-D
  // shape with a trailing zero never matches a 3-D one. Only the first `dimensions` entries are
  // copied into the specialization.
  SpecializationRef get(std::string_view operation, Shape shape, std::size_t dimensions, std::uint32_t alignment,
                        std::string_view role) {
    auto key = std::make_tuple(operation, shape, dimensions, alignment, role);
    auto it = keys_.find(key);
    if (it != keys_.end()) return it->second;
    std::vector<std::size_t> dims(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(dimensions));
    auto ref = std::make_shared<const SpecializationKey>(SpecializationKey{std::string(operation), std::move(dims),
                                                                           kPlacementWorkers, std::string(role),
                                                                           alignment, KernelAbi::generic()});
    keys_.emplace(key, ref);
    return ref;
  }

 private:
  std::map<std::tuple<std::string_view, Shape, std::size_t, std::uint32_t, std::string_view>, SpecializationRef> keys_;
};

/// The command that writes `fragment` of `block` from tensor `alias`.
Result<KernelCommandRef> placement_command(const BlockPlacement& block, const Fragment& fragment,
                                           const BlockPlacement& source, bool exact, TensorId alias,
                                           const BlockedGemmConfig& config, const FormTexts& texts,
                                           PlacementKeys& keys) {
  // A missing scale becomes 0 in the exact FP8 command, and `std::nullopt` in the reblock count.
  const std::optional<std::int8_t> scale = config.data_type.input_scale();
  const bool fp8 = config.data_type.variant() == GemmDataType::Variant::F8F143;
  CommandArguments arguments;
  SpecializationRef key;
  if (exact) {
    const PlacementKeys::Shape shape{block.rows, block.columns, 0};
    if (fp8) {
      // The signed scale byte is passed as its unsigned bit pattern, so -3 is sent as 253.
      arguments = {block.rows, block.columns, static_cast<std::uint32_t>(static_cast<std::uint8_t>(scale.value_or(0)))};
      key = keys.get("quantize_a16_to_a32_f143", shape, 2, 16, texts.fp8_role);
    } else {
      // The copy moves 8-byte units. Example: 4416 bytes give 552 units, split as 92 per worker
      // with 0 left over.
      const std::uint32_t units = fragment.source_bytes / 8;
      arguments = {units, units / kPlacementWorkers, units % kPlacementWorkers};
      key = keys.get("copy_u64", shape, 2, 8, texts.role);
    }
  } else {
    // A non-exact fragment is reblocked. The first pair packs the source and block heights, and
    // the second packs a source start of 0 with the fragment's destination row. Source start is 0
    // because the alias already begins at the fragment's first source row.
    ZARN_ASSIGN_OR_RETURN(const std::uint32_t rows_pair, pack_reblock_row_pair(source.rows, block.rows));
    ZARN_ASSIGN_OR_RETURN(const std::uint32_t start_pair, pack_reblock_row_pair(0, fragment.destination_row_start));
    ZARN_ASSIGN_OR_RETURN(const std::uint32_t count,
                          pack_a16_reblock_count(fragment.copy_rows, block.columns, fp8 ? scale : std::nullopt));
    arguments = {rows_pair, start_pair, count};
    // The shape includes the source height, block height and copied rows. Fragments differing in
    // any of these get separate specializations; fragments that match share one.
    const PlacementKeys::Shape shape{source.rows, block.rows, fragment.copy_rows};
    key = fp8 ? keys.get("quantize_reblock_a16_to_a32_f143", shape, 3, 16, texts.fp8_role)
              : keys.get("reblock_f16_a16_to_a16", shape, 3, 8, texts.role);
  }
  return std::make_shared<const KernelCommand>(KernelCommand{block.tile,
                                                             block.tensor,
                                                             {alias, alias},
                                                             std::move(arguments),
                                                             std::move(key),
                                                             // In name order, which the labels keep.
                                                             {{"column_start", std::to_string(block.column_start)},
                                                              {"copy_rows", std::to_string(fragment.copy_rows)},
                                                              {"label", texts.label},
                                                              {"row_start", std::to_string(block.row_start)}}});
}

/// One more than the largest tensor number the plan uses.
std::size_t next_alias_after(const BlockedGemmPlan& plan) {
  // A scan of the plan's few allocations: asking the store would build its
  // whole index for this one number.
  std::size_t next = 1;
  // Allocation ids use a saturating add, while placement ids do not. The result is never below 1.
  for (const Allocation& a : plan.schedule.allocations) {
    next = std::max(next, checked::saturating_add<std::size_t>(a.tensor.value, 1));
  }
  for (const auto* list : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& b : *list) next = std::max(next, b.tensor.value + 1);
  }
  return next;
}

/// Undoes the placement passes when appending the GEMM fails afterwards.
void truncate(Schedule& schedule, std::size_t phases, std::size_t allocations) {
  // Phases and allocations are cut back to the counts taken before anything was appended. The
  // predicate counts its calls to keep the first `allocations` entries.
  schedule.phases.resize(phases);
  std::size_t position = 0;
  schedule.allocations.retain([&](const Allocation&) { return position++ < allocations; });
}

}  // namespace

// Transient storage uses the arenas as given. Resident storage uses the same ranges with high
// placement, with resident tensors balanced across tiles.
MemoryPolicy a16_gemm_arena_policy(std::span<const MemoryArena> arenas) {
  MemoryPolicy policy;
  policy.transient.assign(arenas.begin(), arenas.end());
  for (const MemoryArena& a : arenas) policy.resident.push_back(MemoryArena::with_placement(a, MemoryPlacement::High));
  policy.resident_tile_assignment = ResidentTileAssignment::Balanced;
  return policy;
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_sources_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> sources, A16InputForm form, const BlockedGemmConfig& config,
    const MemoryPolicy& memory) {
  // Same as the full overload with no standalone plan.
  return append_blocked_gemm_f16_with_a16_sources_with_memory_policy(schedule, sources, form, config, memory, nullptr);
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_sources_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> sources, A16InputForm form, const BlockedGemmConfig& config,
    const MemoryPolicy& memory, const BlockedGemmPlan* standalone) {
  const FormTexts& texts = texts_for(form);
  // Only F32 is rejected here; every other variant goes ahead as FP16, with F8F143 also
  // quantizing.
  if (config.data_type.variant() == GemmDataType::Variant::F32) return graph_error(texts.type_error);
  ZARN_TRY(memory.validate());
  // Staging into the window has no allocation; storage an arena put there
  // would be overwritten without allocation validation noticing.
  for (const auto* arenas : {&memory.resident, &memory.transient}) {
    for (const MemoryArena& a : *arenas) {
      if (overlaps_exchange_window(a.base, a.limit)) {
        return memory_error(
            fmt::format("A16 GEMM input arena 0x{:x}..0x{:x} overlaps the exchange window 0x{:x}..0x{:x}", a.base,
                        a.limit, EXCHANGE_WINDOW_BASE, exchange::kExchangeWindowEnd));
      }
    }
  }
  // Only source tiles are checked against the schedule. Left blocks come from the plan below.
  for (const BlockPlacement& s : sources) {
    if (s.tile >= schedule.tile_count) {
      return configuration_error(
          fmt::format("A16 GEMM input on tile {} outside the {}-tile schedule", s.tile, schedule.tile_count));
    }
  }

  // The plan numbers its tensors from the schedule's next id. The staging aliases are numbered
  // after every id the plan uses, so they never collide with the appended child's tensors.
  ZARN_ASSIGN_OR_RETURN(BlockedGemmPlan plan,
                        plan_appended_blocked_gemm_with_memory_policy(
                            schedule, config, memory, schedule.allocations.next_tensor_id(), standalone));
  std::size_t next_alias = next_alias_after(plan);

  if (form == A16InputForm::RowShards) {
    for (const BlockPlacement& s : sources) {
      if (s.columns != config.inner_dimension) {
        return graph_error(fmt::format("A16 input columns do not all match {}", config.inner_dimension));
      }
    }
  }

  // These counts are the rollback point for `truncate`. The first pass's compute phase directly
  // follows its exchange phase, which is where the left blocks are later set to start.
  const std::size_t parent_phases = schedule.phases.size();
  const std::size_t parent_allocations = schedule.allocations.size();
  const std::size_t first_compute_phase = parent_phases + 1;

  std::vector<BlockFragments> fragments;
  fragments.reserve(plan.left.size());
  std::vector<WindowRequirement> requirements;
  requirements.reserve(plan.left.size());
  const SourcesByRow by_row(sources);
  std::vector<std::size_t> positions;
  std::vector<std::uint8_t> covered;
  for (const BlockPlacement& block : plan.left) {
    ZARN_ASSIGN_OR_RETURN(BlockFragments f, fragments_of(block, sources, by_row, positions, covered, form));
    // Only fragments held on another tile need staging space in the block's window. Same-tile
    // fragments are read where they already are.
    WindowRequirement requirement{block.tile, {}};
    for (const Fragment& fragment : f.fragments) {
      if (sources[fragment.source].tile != block.tile) requirement.regions.push_back(fragment.source_bytes);
    }
    requirements.push_back(std::move(requirement));
    fragments.push_back(std::move(f));
  }
  // Each pass is a list of left-block indices whose staging fits every tile's window together.
  // Each pass becomes one exchange phase followed by one compute phase.
  ZARN_ASSIGN_OR_RETURN(const auto passes,
                        partition_address_window(requirements, config.tile_count, EXCHANGE_WINDOW_BASE,
                                                 exchange::kExchangeWindowEnd, kStagingAlignment));

  // What the schedule keeps in the window from its end on: staging must not
  // land there during the placement passes.
  const TileOccupancy window_storage = schedule.allocations.occupied_intervals_by_tile(
      schedule.tile_count, parent_phases, kLiveForever, EXCHANGE_WINDOW_BASE, exchange::kExchangeWindowEnd);

  std::vector<Allocation> aliases;
  std::vector<Phase> phases;
  PlacementKeys keys;
  for (const std::vector<std::size_t>& pass : passes) {
    // Pass k takes phases parent_phases + 2k and + 2k + 1. The cursors restart at the window base,
    // so later passes reuse the staging space of earlier ones.
    const std::size_t exchange_phase = parent_phases + phases.size();
    const std::size_t compute_phase = exchange_phase + 1;
    std::vector<std::uint32_t> cursor(config.tile_count, EXCHANGE_WINDOW_BASE);
    std::vector<Transfer> transfers;
    std::vector<KernelCommandRef> commands;
    for (const std::size_t b : pass) {
      const BlockPlacement& block = plan.left[b];
      for (const Fragment& fragment : fragments[b].fragments) {
        const BlockPlacement& source = sources[fragment.source];
        const TensorId alias(next_alias++);
        // Each column of a source contributes 2 bytes per source row, so a 16-column offset skips
        // one panel. Example: 64 source rows, a 32-column offset and source row 10 give 2·64·32 +
        // 10·32 = 4416 bytes past the source address.
        const std::uint32_t column_offset = block.column_start - source.column_start;
        const auto panel_offset =
            checked::mul<std::uint32_t>(static_cast<std::uint32_t>(source.rows) * 2U, column_offset);
        const auto offset =
            panel_offset ? checked::add<std::uint32_t>(
                               *panel_offset, static_cast<std::uint32_t>(fragment.source_row_start) * kA16RowBytes)
                         : std::nullopt;
        const auto address = offset ? checked::add<std::uint32_t>(source.address, *offset) : std::nullopt;
        if (!address) return memory_error("A16 staging address overflow");
        // The alias gives the fragment's byte run in the source tensor its own tensor number on
        // the source tile, without new storage. Its phase range runs from this pass's exchange
        // phase to one past its compute phase.
        aliases.push_back(Allocation{alias, source.tile, *address, fragment.source_bytes, exchange_phase,
                                     compute_phase + 1, AllocationKind::home_alias(source.tensor)});
        if (source.tile != block.tile) {
          // Staging packs regions one after another on the destination tile, each start rounded to
          // the staging alignment.
          const std::uint32_t staging = cursor[block.tile];
          const auto end = checked::add<std::uint32_t>(staging, fragment.source_bytes);
          const auto aligned = end ? checked::align_up<std::uint32_t>(*end, kStagingAlignment) : std::nullopt;
          if (!aligned) return memory_error("A16 staging address overflow");
          cursor[block.tile] = *aligned;
          if (*aligned > exchange::kExchangeWindowEnd) {
            return memory_error(fmt::format(fmt::runtime(texts.staging_error), block.tile));
          }
          for (const OccupiedInterval& used : window_storage[block.tile]) {
            // Intervals are tested as half-open against the unaligned end, so alignment padding
            // may touch live storage.
            if (used.first < *end && staging < used.second) {
              return memory_error(fmt::format("A16 GEMM input staging at 0x{:x}..0x{:x} on tile {} meets live storage",
                                              staging, *end, block.tile));
            }
          }
          // The transfer sends the alias's bytes to the staging address on the block's tile.
          transfers.push_back(Transfer{source.tile, block.tile, alias, fragment.source_bytes, staging});
        }
        // Every fragment gets a command, including same-tile ones that have no transfer.
        ZARN_ASSIGN_OR_RETURN(KernelCommandRef command, placement_command(block, fragment, source, fragments[b].exact,
                                                                          alias, config, texts, keys));
        commands.push_back(std::move(command));
      }
    }
    // Each pass adds its exchange phase even when it has no transfers, which keeps the two-phase
    // numbering above.
    phases.emplace_back(ExchangePhase{std::move(transfers)});
    phases.emplace_back(ComputePhase{OpId(compute_phase), std::move(commands)});
  }

  prepare_appended_gemm_lifetimes(plan);
  // Left block tensors are gathered so that their allocations in the child schedule can be moved
  // to start at the first placement compute phase.
  std::unordered_set<TensorId> left_tensors;
  for (const BlockPlacement& b : plan.left) left_tensors.insert(b.tensor);

  // Aliases and placement phases go in before the child schedule, so the GEMM's phases follow
  // them. Only allocations added after `allocation_start` are searched for left block tensors.
  schedule.allocations.extend(aliases);
  for (Phase& p : phases) schedule.phases.push_back(std::move(p));
  const std::size_t allocation_start = schedule.allocations.size();
  if (auto appended = append_child_schedule(schedule, plan.schedule); !appended) {
    // If appending fails, the aliases and placement phases are removed too, leaving the schedule
    // as it was on entry.
    truncate(schedule, parent_phases, parent_allocations);
    return tl::unexpected(appended.error());
  }
  if (auto started =
          set_appended_gemm_left_start(schedule.allocations, allocation_start, left_tensors, first_compute_phase);
      !started) {
    truncate(schedule, parent_phases, parent_allocations);
    return tl::unexpected(started.error());
  }
  // Only right and output placements are returned; the left blocks are filled by the passes above.
  return AppendedBlockedGemm{std::move(plan.right), std::move(plan.output)};
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(Schedule& schedule,
                                                                    std::span<const BlockPlacement> input,
                                                                    const BlockedGemmConfig& config) {
  // The configured data range becomes the single low arena.
  const MemoryArena arena = MemoryArena::low(config.data_base, config.data_limit);
  return append_blocked_gemm_f16_with_a16_blocks_in_arenas(schedule, input, config, std::span(&arena, 1));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(Schedule& schedule,
                                                                              std::span<const BlockPlacement> input,
                                                                              const BlockedGemmConfig& config,
                                                                              std::span<const MemoryArena> arenas) {
  return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, input, config,
                                                                    a16_gemm_arena_policy(arenas));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory) {
  return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, input, config, memory, nullptr);
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory, const BlockedGemmPlan* standalone) {
  // Blocks form: each left block is filled only by sources with exactly its column span.
  return append_blocked_gemm_f16_with_a16_sources_with_memory_policy(schedule, input, A16InputForm::Blocks, config,
                                                                     memory, standalone);
}

}  // namespace zarn::placement
