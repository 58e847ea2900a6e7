// Exchange lowering: every exchange phase of a schedule becomes one timed epoch
// of per-tile exchange programs.
#include "zarn/lowering/exchange_lowering.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>

#include "zarn/exchange/constants.h"
#include "zarn/exchange/program_builder.h"
#include "zarn/exchange/row_edits.h"
#include "zarn/lowering/exchange_colouring.h"
#include "zarn/support/checked.h"
#include "zarn/support/diagnostics.h"
#include "zarn/support/format.h"
#include "zarn/support/parallel.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

using diagnostics::Level;
using exchange::Row;

constexpr const char* kTarget = "zarn_compiler";
constexpr std::uint32_t kNoGroup = std::numeric_limits<std::uint32_t>::max();

// A transfer with both addresses resolved; a phase's list of them keys the phase cache.
struct ResolvedTransfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  std::uint32_t bytes = 0;
  std::uint32_t source_address = 0;
  std::uint32_t destination_address = 0;
  friend auto operator<=>(const ResolvedTransfer&, const ResolvedTransfer&) = default;
};

// Pairs (tensor, tile) whose staged copy arrived in an earlier phase and is still live.
class StagingAvailability {
 public:
  StagingAvailability(const AllocationStore& allocations, std::size_t phase_count)
      : starts_(phase_count + 1), ends_(phase_count + 1) {
    for (const Allocation& a : allocations) {
      if (!a.kind.is_exchange_staging()) continue;
      any_ = true;
      const std::size_t start = std::max(a.live_from, checked::saturating_add<std::size_t>(a.kind.phase, 1));
      if (start < a.live_until && start < phase_count) {
        starts_[start].emplace_back(a.tensor, a.tile);
        if (a.live_until <= phase_count) ends_[a.live_until].emplace_back(a.tensor, a.tile);
      }
    }
  }

  // Ends first, then starts, as the phase begins.
  Result<void> enter_phase(std::size_t phase) {
    for (const TensorTile& pair : ends_[phase]) {
      const auto it = counts_.find(pair);
      if (it == counts_.end()) return schedule_error("staging lifetime removal underflow");
      if (--it->second == 0) {
        counts_.erase(it);
        available_.erase(pair);
      }
    }
    for (const TensorTile& pair : starts_[phase]) {
      ++counts_[pair];
      available_.insert(pair);
    }
    return {};
  }

  [[nodiscard]] const std::set<TensorTile>& available() const noexcept { return available_; }
  /// Whether the schedule has any exchange staging allocation.
  [[nodiscard]] bool any() const noexcept { return any_; }

 private:
  std::vector<std::vector<TensorTile>> starts_;
  std::vector<std::vector<TensorTile>> ends_;
  std::map<TensorTile, std::size_t> counts_;
  std::set<TensorTile> available_;
  bool any_ = false;
};

const Allocation* first_staging(const AllocationIndex& index, TensorId tensor, std::uint16_t tile, std::size_t phase) {
  for (const Allocation& a : index.at(tensor, tile)) {
    if (a.kind.is_exchange_staging() && a.kind.phase == phase) return &a;
  }
  return nullptr;
}

// The staged copies of `tensor` on `tile` that a read in `phase` may use: the
// first filled in this phase, and the first filled earlier and still live.
struct StagedCopies {
  const Allocation* same_phase = nullptr;
  const Allocation* earlier = nullptr;
};

StagedCopies staged_copies(const AllocationIndex& index, TensorId tensor, std::uint16_t tile, std::size_t phase) {
  StagedCopies found;
  for (const Allocation& a : index.at(tensor, tile)) {
    if (!a.kind.is_exchange_staging()) continue;
    if (found.same_phase == nullptr && a.kind.phase == phase) found.same_phase = &a;
    if (found.earlier == nullptr && a.kind.phase < phase && a.live_from <= phase && phase < a.live_until) {
      found.earlier = &a;
    }
    if (found.same_phase != nullptr && found.earlier != nullptr) break;
  }
  return found;
}

// Knuth's multiplicative mix, enough to spread keys over a power-of-two table.
constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept { return (h ^ v) * 0x9e3779b97f4a7c15ULL; }

// The smallest power of two holding twice `count` slots.
std::size_t table_size(std::size_t count) {
  std::size_t size = 16;
  while (size < 2 * count) size *= 2;
  return size;
}

// Addresses keyed by (tensor, tile) in an open-addressed table sized for a
// known number of keys.
class TensorTileTable {
 public:
  explicit TensorTileTable(std::size_t keys) {
    if (keys != 0) slots_.assign(table_size(keys), Slot{});
  }

  [[nodiscard]] std::optional<std::uint32_t> at(TensorId tensor, std::uint16_t tile) const {
    if (slots_.empty()) return std::nullopt;
    const Slot& slot = slots_[slot_of(tensor, tile)];
    return slot.used ? std::optional<std::uint32_t>(slot.address) : std::nullopt;
  }

  /// Sets or replaces the pair's address; the table must have been sized for it.
  void set(TensorId tensor, std::uint16_t tile, std::uint32_t address) {
    slots_[slot_of(tensor, tile)] = Slot{tensor.value, address, tile, true};
  }

 private:
  struct Slot {
    std::size_t tensor = 0;
    std::uint32_t address = 0;
    std::uint16_t tile = 0;
    bool used = false;
  };

  // The slot holding the pair, or the free slot where it belongs.
  [[nodiscard]] std::size_t slot_of(TensorId tensor, std::uint16_t tile) const {
    const std::size_t mask = slots_.size() - 1;
    auto i = static_cast<std::size_t>(mix(mix(0, tensor.value), tile) >> 20U) & mask;
    while (slots_[i].used && (slots_[i].tensor != tensor.value || slots_[i].tile != tile)) i = (i + 1) & mask;
    return i;
  }

  std::vector<Slot> slots_;
};

// Direct staging addresses by (tensor, tile): of several copies staged to one
// pair in a phase, the last in transfer order counts.
TensorTileTable direct_staging(const std::vector<Transfer>& transfers) {
  std::size_t count = 0;
  for (const Transfer& t : transfers) count += t.staging_address ? 1U : 0U;
  TensorTileTable direct(count);
  for (const Transfer& t : transfers) {
    if (t.staging_address) direct.set(t.tensor, t.destination_tile, *t.staging_address);
  }
  return direct;
}

bool has_home_kind(const AllocationIndex& index, TensorId tensor, std::uint16_t tile) {
  for (const Allocation& a : index.at(tensor, tile)) {
    if (a.kind.has_home_address()) return true;
  }
  return false;
}

std::string producers_of(const Schedule& schedule, TensorId tensor, std::uint16_t tile) {
  std::vector<std::string> found;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = std::get_if<ComputePhase>(&schedule.phases[p]);
    if (compute == nullptr) continue;
    for (const auto& command : compute->commands) {
      if (command->tile == tile && command->output == tensor) {
        found.push_back(fmt::format("{}/{}", p, command->specialization->operation));
      }
    }
  }
  return fmt::format("{}", fmt::join(found, ","));
}

class PhaseLowering {
 public:
  /// `any_staging`: whether the schedule has any exchange staging
  /// allocation; without one no source is looked for among them.
  PhaseLowering(const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index,
                std::size_t phase, ExchangeGroups groups, bool any_staging)
      : schedule_(schedule),
        topology_(topology),
        index_(index),
        phase_(phase),
        retain_(groups == ExchangeGroups::Retain),
        any_staging_(any_staging) {}

  Result<std::vector<ResolvedTransfer>> resolve(const std::vector<Transfer>& transfers,
                                                const std::set<TensorTile>& available) {
    // Copies staged at their own address in this phase.
    const TensorTileTable direct = direct_staging(transfers);
    // A source address depends on the tensor and the tile alone, and a
    // tensor is usually sent from one tile to many: each pair is looked up
    // once, and the first transfer that fails is still the first to ask.
    TensorTileTable sources(transfers.size());
    std::optional<TensorTile> last;
    std::uint32_t last_source = 0;
    std::vector<ResolvedTransfer> resolved;
    resolved.reserve(transfers.size());
    for (const Transfer& t : transfers) {
      const TensorTile key{t.tensor, t.source_tile};
      if (last != key) {
        if (const auto known = sources.at(t.tensor, t.source_tile)) {
          last_source = *known;
        } else {
          ZARN_ASSIGN_OR_RETURN(last_source, source_address(t, direct, available));
          sources.set(t.tensor, t.source_tile, last_source);
        }
        last = key;
      }
      const std::uint32_t source = last_source;
      std::uint32_t destination = 0;
      if (t.staging_address) {
        destination = *t.staging_address;
      } else if (const Allocation* staging = first_staging(index_, t.tensor, t.destination_tile, phase_)) {
        destination = staging->address;
      } else {
        return memory_error(
            fmt::format("missing staging address for tensor {} on tile {}", t.tensor.value, t.destination_tile));
      }
      resolved.push_back({t.source_tile, t.destination_tile, t.bytes, source, destination});
    }
    return resolved;
  }

  // Splits, coalesces, colours, orders and encodes the phase's transfers.
  Result<std::pair<std::vector<LoweredExchangeEpoch>, ExchangeCost>> lower(
      const std::vector<Transfer>& transfers, const std::vector<ResolvedTransfer>& resolved,
      std::set<TensorTile> available) {
    ZARN_ASSIGN_OR_RETURN(const auto groups, group_pieces(transfers, resolved));
    ZARN_ASSIGN_OR_RETURN(ExchangeColours colours, colour_exchange_groups(groups));
    const auto has_home = [this](TensorId tensor, std::uint16_t tile) { return has_home_kind(index_, tensor, tile); };
    ZARN_ASSIGN_OR_RETURN(const ExchangeColours slots,
                          order_exchange_slots(phase_, groups, std::move(colours), std::move(available), has_home));
    return encode(groups, slots);
  }

 private:
  Result<std::uint32_t> source_address(const Transfer& t, const TensorTileTable& direct,
                                       const std::set<TensorTile>& available) {
    ZARN_ASSIGN_OR_RETURN(const Allocation* const home, index_.live_home(t.tensor, t.source_tile, phase_));
    const std::optional<std::uint32_t> direct_address = direct.at(t.tensor, t.source_tile);
    const StagedCopies staged = any_staging_ ? staged_copies(index_, t.tensor, t.source_tile, phase_) : StagedCopies{};

    const bool location_available = home != nullptr || available.count({t.tensor, t.source_tile}) != 0;
    auto address_of = [](const Allocation* a) { return a ? std::optional<std::uint32_t>(a->address) : std::nullopt; };
    const std::optional<std::uint32_t> order_available[] = {address_of(staged.earlier), address_of(home),
                                                            address_of(staged.same_phase), direct_address};
    // Data that only arrives during this phase, through a relay, is read where it lands.
    const std::optional<std::uint32_t> order_relayed[] = {direct_address, address_of(staged.same_phase),
                                                          address_of(staged.earlier), address_of(home)};
    for (const auto& candidate : location_available ? order_available : order_relayed) {
      if (candidate) return *candidate;
    }
    return memory_error(
        fmt::format("missing source allocation for tensor {} on tile {} at phase {}; homes: {}; "
                    "producers: {}",
                    t.tensor.value, t.source_tile, phase_, index_.home_lifetimes(t.tensor, t.source_tile),
                    producers_of(schedule_, t.tensor, t.source_tile)));
  }

  // Cuts every transfer into pieces of at most one send and gathers the
  // pieces read from the same place (source tile, tensor, address, size) into
  // one group, in the order the groups first appear.
  static Result<std::vector<PendingGroup>> group_pieces(const std::vector<Transfer>& transfers,
                                                        const std::vector<ResolvedTransfer>& resolved) {
    struct Piece {
      std::uint32_t group;
      std::uint16_t tile;
      std::uint32_t address;
    };
    std::size_t piece_count = 0;
    for (const ResolvedTransfer& r : resolved) {
      piece_count += r.bytes / kMaxTransferBytes + (r.bytes % kMaxTransferBytes != 0 ? 1 : 0);
    }
    if (piece_count >= std::numeric_limits<std::uint32_t>::max()) return host_memory_error("exchange pieces");
    std::vector<Piece> pieces;
    pieces.reserve(piece_count);
    std::vector<PendingGroup> groups;
    // Group numbers by key in an open-addressed table; consecutive pieces of
    // one group skip it.
    std::vector<std::uint32_t> table(table_size(piece_count), kNoGroup);
    const std::size_t mask = table.size() - 1;
    std::uint32_t last = kNoGroup;
    const auto same = [&](std::uint32_t g, std::uint16_t source, TensorId tensor, std::uint32_t address,
                          std::uint32_t piece) {
      const PendingGroup& group = groups[g];
      return group.source == source && group.tensor == tensor && group.source_address == address &&
             group.bytes == piece;
    };
    for (std::size_t i = 0; i < resolved.size(); ++i) {
      const ResolvedTransfer& r = resolved[i];
      const TensorId tensor = transfers[i].tensor;
      std::uint32_t offset = 0;
      while (offset < r.bytes) {
        const std::uint32_t piece = std::min(kMaxTransferBytes, r.bytes - offset);
        const auto source = checked::add(r.source_address, offset);
        if (!source) return memory_error("split exchange source address overflow");
        const auto destination = checked::add(r.destination_address, offset);
        if (!destination) return memory_error("split exchange destination address overflow");
        if (last == kNoGroup || !same(last, r.source_tile, tensor, *source, piece)) {
          auto slot =
              static_cast<std::size_t>(mix(mix(mix(mix(0, r.source_tile), tensor.value), *source), piece) >> 20U) &
              mask;
          while (table[slot] != kNoGroup && !same(table[slot], r.source_tile, tensor, *source, piece)) {
            slot = (slot + 1) & mask;
          }
          if (table[slot] == kNoGroup) {
            table[slot] = static_cast<std::uint32_t>(groups.size());
            groups.push_back(PendingGroup{r.source_tile, tensor, piece, *source, {}});
          }
          last = table[slot];
        }
        pieces.push_back(Piece{last, r.destination_tile, *destination});
        offset += piece;
      }
    }
    std::vector<std::uint32_t> counts(groups.size(), 0);
    for (const Piece& piece : pieces) ++counts[piece.group];
    for (std::size_t g = 0; g < groups.size(); ++g) groups[g].destinations.reserve(counts[g]);
    for (const Piece& piece : pieces) groups[piece.group].destinations.emplace_back(piece.tile, piece.address);
    for (PendingGroup& g : groups) {
      auto& d = g.destinations;
      if (!std::is_sorted(d.begin(), d.end())) std::sort(d.begin(), d.end());
      d.erase(std::unique(d.begin(), d.end()), d.end());
    }
    return groups;
  }

  /// The sender and receiver rows of one group into `rows`, placed at
  /// `offset` and patched with its addresses: a point-to-point plan for a
  /// single destination at the start of the timeline, a multicast otherwise.
  Result<void> group_rows(const PendingGroup& group, const std::vector<std::uint16_t>& tiles, std::uint32_t words,
                          std::uint32_t offset, exchange::MulticastPlan& rows) const {
    if (tiles.size() == 1 && offset == 0) {
      ZARN_ASSIGN_OR_RETURN(const auto plan, topology_.point_to_point(group.source, tiles[0], words));
      ZARN_ASSIGN_OR_RETURN(const auto physical, topology_.physical(group.source));
      ZARN_ASSIGN_OR_RETURN(const Row receiver, exchange::finalize_point_receiver(plan.receiver, physical));
      rows.sender = plan.sender;
      rows.receivers.assign(1, receiver);
    } else {
      ZARN_ASSIGN_OR_RETURN(rows, topology_.multicast(group.source, tiles, words, 0));
      ZARN_TRY(exchange::offset_plan(rows.sender, offset));
      for (Row& r : rows.receivers) ZARN_TRY(exchange::offset_plan(r, offset));
    }
    ZARN_TRY(exchange::patch_sender_address(rows.sender, group.source_address));
    for (std::size_t r = 0; r < rows.receivers.size(); ++r) {
      ZARN_TRY(exchange::patch_receiver_address(rows.receivers[r], group.destinations[r].second));
    }
    return {};
  }

  Result<std::pair<std::vector<LoweredExchangeEpoch>, ExchangeCost>> encode(
      const std::vector<PendingGroup>& groups, const std::vector<std::vector<std::size_t>>& slots) {
    // One builder per tile that plays a part, found through a list indexed by
    // tile; every tile reaching a builder was checked by the planners.
    // Its rows are counted first, so that its program is allocated once.
    std::vector<std::uint32_t> rows_of(topology_.tile_count(), 0);
    for (const auto& slot : slots) {
      for (const std::size_t g : slot) {
        const PendingGroup& group = groups[g];
        if (group.source < rows_of.size()) ++rows_of[group.source];
        for (const auto& [tile, address] : group.destinations) {
          if (tile < rows_of.size()) ++rows_of[tile];
        }
      }
    }
    std::vector<std::uint32_t> builder_of(topology_.tile_count(), kNoGroup);
    std::vector<exchange::PlanProgramBuilder> builders;
    const auto builder = [&](std::uint16_t tile) -> exchange::PlanProgramBuilder& {
      std::uint32_t& b = builder_of[tile];
      if (b == kNoGroup) {
        b = static_cast<std::uint32_t>(builders.size());
        builders.emplace_back().reserve_rows(rows_of[tile]);
      }
      return builders[b];
    };
    LoweredExchangeEpoch epoch;
    std::uint32_t running_end = 0;
    std::uint32_t horizon = 0;
    std::uint64_t payload_words = 0;
    std::vector<std::uint16_t> tiles;
    exchange::MulticastPlan rows;

    for (const auto& slot : slots) {
      std::uint32_t offset = 0;
      if (running_end != 0) {
        const auto next = checked::add<std::uint32_t>(running_end, 1);
        if (!next) return tl::unexpected(CompileError(exchange::ExchangeError::schedule("exchange horizon")));
        offset = *next;
      }
      for (const std::size_t g : slot) {
        const PendingGroup& group = groups[g];
        if (group.bytes == 0 || group.bytes % 4 != 0) {
          return tl::unexpected(CompileError(exchange::ExchangeError::schedule(
              fmt::format("tensor {} exchange size is not whole words", group.tensor.value))));
        }
        const std::uint32_t words = group.bytes / 4;
        tiles.clear();
        for (const auto& [tile, address] : group.destinations) tiles.push_back(tile);
        ZARN_TRY(group_rows(group, tiles, words, offset, rows));
        emit_group_event(group, rows.sender, rows.receivers);

        // A row's cycles are those of the program it ends, as the builder
        // times every row from the start of the epoch.
        exchange::PlanProgramBuilder& sender = builder(group.source);
        ZARN_TRY(sender.append_scheduled_row(rows.sender));
        horizon = std::max(horizon, sender.event_cycles());
        for (std::size_t r = 0; r < rows.receivers.size(); ++r) {
          exchange::PlanProgramBuilder& receiver = builder(tiles[r]);
          ZARN_TRY(receiver.append_scheduled_row(rows.receivers[r]));
          horizon = std::max(horizon, receiver.event_cycles());
        }
        payload_words += words;
        if (retain_) {
          epoch.groups.push_back(LoweredExchangeGroup{group.source, tiles, group.tensor, group.bytes,
                                                      ExchangeAddressing::Absolute, rows.sender, rows.receivers});
        }
      }
      running_end = horizon;
    }

    for (std::size_t tile = 0; tile < builder_of.size(); ++tile) {
      if (builder_of[tile] == kNoGroup) continue;
      ZARN_ASSIGN_OR_RETURN(auto program, std::move(builders[builder_of[tile]]).finish(horizon));
      epoch.tile_rows.emplace_hint(epoch.tile_rows.end(), static_cast<std::uint16_t>(tile),
                                   std::make_shared<const std::vector<std::uint32_t>>(std::move(program)));
    }
    if (diagnostics::enabled(Level::Debug)) {
      diagnostics::emit({kTarget,
                         Level::Debug,
                         "composed exchange programs",
                         {{"horizon", horizon}, {"tile_rows", epoch.tile_rows.size()}}});
    }

    ExchangeCost cost{slots.empty() ? 0U : 1U, horizon, payload_words};
    std::vector<LoweredExchangeEpoch> epochs;
    if (!slots.empty()) {
      epoch.cost = cost;
      epochs.push_back(std::move(epoch));
    }
    return std::make_pair(std::move(epochs), cost);
  }

  void emit_group_event(const PendingGroup& group, const Row& sender, const std::vector<Row>& receivers) const {
    if (!diagnostics::enabled(Level::Debug)) return;
    std::vector<std::uint16_t> tiles;
    std::vector<std::uint32_t> addresses;
    for (const auto& [tile, address] : group.destinations) {
      tiles.push_back(tile);
      addresses.push_back(address);
    }
    std::vector<std::string> receiver_rows;
    receiver_rows.reserve(receivers.size());
    for (const Row& r : receivers) receiver_rows.push_back(fmt::format("[{}]", fmt::join(r, ", ")));
    diagnostics::emit({kTarget,
                       Level::Debug,
                       "lowered multicast rows",
                       {{"source", group.source},
                        {"destinations", bracketed(tiles)},
                        {"destination_addresses", bracketed(addresses)},
                        {"sender", fmt::format("[{}]", fmt::join(sender, ", "))},
                        {"receivers", fmt::format("[{}]", fmt::join(receiver_rows, ", "))}}});
  }

  const Schedule& schedule_;
  const exchange::Topology& topology_;
  const AllocationIndex& index_;
  std::size_t phase_;
  bool retain_;
  bool any_staging_;
};

bool same_program(const ExchangeProgram& a, const ExchangeProgram& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

}  // namespace

const ExchangeProgram& inactive_exchange_row() {
  static const ExchangeProgram row = std::make_shared<const std::vector<std::uint32_t>>(
      std::vector<std::uint32_t>{0x40c00000, 0x41800001, 0x43a00000, 0, 0, 0, 0, 0, 0});
  return row;
}

const ExchangeProgram& LoweredExchangeEpoch::shared_row_for(std::uint16_t tile) const {
  const auto it = tile_rows.find(tile);
  return it == tile_rows.end() ? inactive_exchange_row() : it->second;
}

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const { return *shared_row_for(tile); }

bool operator==(const LoweredExchangeEpoch& a, const LoweredExchangeEpoch& b) {
  if (a.groups != b.groups || !(a.cost == b.cost) || a.tile_rows.size() != b.tile_rows.size()) return false;
  auto ia = a.tile_rows.begin();
  auto ib = b.tile_rows.begin();
  for (; ia != a.tile_rows.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !same_program(ia->second, ib->second)) return false;
  }
  return true;
}

Result<std::vector<LoweredExchangePhase>> lower_exchanges(const Schedule& schedule,
                                                          const exchange::Topology& topology) {
  const AllocationIndex index(schedule.allocations.values());
  return lower_exchanges_with_index(schedule, topology, index, ExchangeGroups::Retain);
}

Result<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(const Schedule& schedule,
                                                                     const exchange::Topology& topology,
                                                                     const AllocationIndex& index,
                                                                     ExchangeGroups groups,
                                                                     ExchangeLoweringStats* stats, int threads) {
  if (topology.tile_count() < schedule.tile_count) return schedule_error("exchange topology has too few tiles");
  // Debug events describe every group as it is encoded; one thread keeps them
  // in phase order.
  if (diagnostics::enabled(Level::Debug)) threads = 1;

  // Phases are lowered independently once each knows which staged copies are
  // readable as it begins; only that walk is sequential. The outcome is the
  // one a walk in phase order gives: the error of the earliest failing phase,
  // and a phase identical to an earlier one shares its programs.
  struct PhaseWork {
    std::size_t phase = 0;
    std::set<TensorTile> available;
    std::optional<Result<std::vector<ResolvedTransfer>>> resolved;
    std::optional<std::size_t> same_as;  ///< the earlier identical phase, in `work`
    std::optional<Result<std::pair<std::vector<LoweredExchangeEpoch>, ExchangeCost>>> lowered;
  };
  std::vector<PhaseWork> work;
  Result<void> stopped;  // a staging lifetime error ends the walk at its phase
  bool any_staging = false;
  std::size_t transfers = 0;
  {
    StagingAvailability staging(schedule.allocations, schedule.phases.size());
    any_staging = staging.any();
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
      stopped = staging.enter_phase(p);
      if (!stopped) break;
      const auto* phase = std::get_if<ExchangePhase>(&schedule.phases[p]);
      if (phase == nullptr) continue;
      work.push_back(PhaseWork{p, staging.available(), std::nullopt, std::nullopt, std::nullopt});
      transfers += phase->transfers.size();
    }
  }
  const auto transfers_of = [&](const PhaseWork& w) -> const std::vector<Transfer>& {
    return std::get<ExchangePhase>(schedule.phases[w.phase]).transfers;
  };

  parallel_for(
      work.size(), threads,
      [&](std::size_t i) {
        PhaseWork& w = work[i];
        try {
          if (auto valid = validate_transfers(transfers_of(w)); !valid) {
            w.resolved.emplace(tl::unexpected(std::move(valid).error()));
            return;
          }
          w.resolved.emplace(PhaseLowering(schedule, topology, index, w.phase, groups, any_staging)
                                 .resolve(transfers_of(w), w.available));
        } catch (const std::bad_alloc&) {
          w.resolved.emplace(host_memory_error(fmt::format("exchange phase {}", w.phase)));
        } catch (const std::length_error&) {
          w.resolved.emplace(host_memory_error(fmt::format("exchange phase {}", w.phase)));
        }
      },
      transfers);

  // Phases up to the first that fails to resolve are lowered; identical ones once.
  const bool cached = groups == ExchangeGroups::Discard;
  std::size_t limit = 0;
  while (limit < work.size() && *work[limit].resolved) ++limit;
  std::size_t hits = 0;
  std::size_t misses = 0;
  {
    std::map<std::vector<ResolvedTransfer>, std::size_t> first_of;
    for (std::size_t i = 0; i < limit; ++i) {
      if (cached) {
        const auto [it, inserted] = first_of.emplace(**work[i].resolved, i);
        if (!inserted) {
          work[i].same_as = it->second;
          ++hits;
          continue;
        }
      }
      ++misses;
    }
  }
  parallel_for(
      limit, threads,
      [&](std::size_t i) {
        PhaseWork& w = work[i];
        if (w.same_as) return;
        try {
          w.lowered.emplace(PhaseLowering(schedule, topology, index, w.phase, groups, any_staging)
                                .lower(transfers_of(w), **w.resolved, std::move(w.available)));
        } catch (const std::bad_alloc&) {
          w.lowered.emplace(host_memory_error(fmt::format("exchange phase {}", w.phase)));
        } catch (const std::length_error&) {
          w.lowered.emplace(host_memory_error(fmt::format("exchange phase {}", w.phase)));
        }
      },
      transfers);

  std::vector<bool> shared(limit, false);
  for (std::size_t i = 0; i < limit; ++i) {
    if (work[i].same_as) shared[*work[i].same_as] = true;
  }
  std::vector<LoweredExchangePhase> lowered;
  lowered.reserve(limit);
  for (std::size_t i = 0; i < limit; ++i) {
    PhaseWork& w = work[i];
    if (w.same_as) {
      const auto& first = **work[*w.same_as].lowered;
      lowered.push_back(LoweredExchangePhase{w.phase, first.first, first.second});
      continue;
    }
    if (!*w.lowered) return tl::unexpected(w.lowered->error());
    auto& result = **w.lowered;
    // A phase that later ones share keeps its epochs until they have copied them.
    lowered.push_back(shared[i] ? LoweredExchangePhase{w.phase, result.first, result.second}
                                : LoweredExchangePhase{w.phase, std::move(result.first), result.second});
  }
  if (limit < work.size()) return tl::unexpected(work[limit].resolved->error());
  ZARN_TRY(stopped);

  if (stats != nullptr) *stats = ExchangeLoweringStats{hits, misses};
  if (diagnostics::enabled(Level::Info)) {
    std::uint64_t launches = 0;
    for (const auto& l : lowered) launches += l.cost.launches;
    diagnostics::emit({kTarget,
                       Level::Info,
                       "lowered exchange schedule",
                       {{"phases", lowered.size()},
                        {"launches", launches},
                        {"phase_cache_hits", hits},
                        {"phase_cache_misses", misses}}});
  }
  return lowered;
}

}  // namespace zarn
