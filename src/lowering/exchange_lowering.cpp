// Exchange lowering: every exchange phase of a schedule becomes one timed epoch
// of per-tile exchange programs.
#include "zarn/lowering/exchange_lowering.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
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

 private:
  std::vector<std::vector<TensorTile>> starts_;
  std::vector<std::vector<TensorTile>> ends_;
  std::map<TensorTile, std::size_t> counts_;
  std::set<TensorTile> available_;
};

const Allocation* first_staging(const AllocationIndex& index, TensorId tensor, std::uint16_t tile, std::size_t phase) {
  for (const Allocation& a : index.at(tensor, tile)) {
    if (a.kind.is_exchange_staging() && a.kind.phase == phase) return &a;
  }
  return nullptr;
}

const Allocation* earlier_live_staging(const AllocationIndex& index, TensorId tensor, std::uint16_t tile,
                                       std::size_t phase) {
  for (const Allocation& a : index.at(tensor, tile)) {
    if (a.kind.is_exchange_staging() && a.kind.phase < phase && a.live_from <= phase && phase < a.live_until) {
      return &a;
    }
  }
  return nullptr;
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
  /// (tensor, tile) and staging address, sorted stably by (tensor, tile).
  using DirectStaging = std::vector<std::pair<TensorTile, std::uint32_t>>;

  PhaseLowering(const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index,
                std::size_t phase, ExchangeGroups groups)
      : schedule_(schedule),
        topology_(topology),
        index_(index),
        phase_(phase),
        retain_(groups == ExchangeGroups::Retain) {}

  Result<std::vector<ResolvedTransfer>> resolve(const std::vector<Transfer>& transfers,
                                                const std::set<TensorTile>& available) {
    // Copies staged at their own address in this phase; of several to one
    // (tensor, tile) the last in transfer order counts.
    DirectStaging direct;
    for (const Transfer& t : transfers) {
      if (t.staging_address) direct.emplace_back(TensorTile{t.tensor, t.destination_tile}, *t.staging_address);
    }
    std::stable_sort(direct.begin(), direct.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ResolvedTransfer> resolved;
    resolved.reserve(transfers.size());
    for (const Transfer& t : transfers) {
      ZARN_ASSIGN_OR_RETURN(const std::uint32_t source, source_address(t, direct, available));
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
  Result<std::uint32_t> source_address(const Transfer& t, const DirectStaging& direct,
                                       const std::set<TensorTile>& available) {
    ZARN_ASSIGN_OR_RETURN(const Allocation* const home, index_.live_home(t.tensor, t.source_tile, phase_));
    std::optional<std::uint32_t> direct_address;
    const TensorTile key{t.tensor, t.source_tile};
    const auto after = std::upper_bound(direct.begin(), direct.end(), key,
                                        [](const TensorTile& k, const auto& e) { return k < e.first; });
    if (after != direct.begin() && std::prev(after)->first == key) direct_address = std::prev(after)->second;
    const Allocation* same_phase = first_staging(index_, t.tensor, t.source_tile, phase_);
    const Allocation* earlier = earlier_live_staging(index_, t.tensor, t.source_tile, phase_);

    const bool location_available = available.count({t.tensor, t.source_tile}) != 0 || home != nullptr;
    auto address_of = [](const Allocation* a) { return a ? std::optional<std::uint32_t>(a->address) : std::nullopt; };
    const std::optional<std::uint32_t> order_available[] = {address_of(earlier), address_of(home),
                                                            address_of(same_phase), direct_address};
    // Data that only arrives during this phase, through a relay, is read where it lands.
    const std::optional<std::uint32_t> order_relayed[] = {direct_address, address_of(same_phase), address_of(earlier),
                                                          address_of(home)};
    for (const auto& candidate : location_available ? order_available : order_relayed) {
      if (candidate) return *candidate;
    }
    return memory_error(
        fmt::format("missing source allocation for tensor {} on tile {} at phase {}; homes: {}; "
                    "producers: {}",
                    t.tensor.value, t.source_tile, phase_, index_.home_lifetimes(t.tensor, t.source_tile),
                    producers_of(schedule_, t.tensor, t.source_tile)));
  }

  static Result<std::vector<PendingGroup>> group_pieces(const std::vector<Transfer>& transfers,
                                                        const std::vector<ResolvedTransfer>& resolved) {
    std::vector<PendingGroup> groups;
    std::map<std::tuple<std::uint16_t, TensorId, std::uint32_t, std::uint32_t>, std::size_t> by_piece;
    for (std::size_t i = 0; i < resolved.size(); ++i) {
      const ResolvedTransfer& r = resolved[i];
      std::uint32_t offset = 0;
      while (offset < r.bytes) {
        const std::uint32_t piece = std::min(kMaxTransferBytes, r.bytes - offset);
        const auto source = checked::add(r.source_address, offset);
        if (!source) return memory_error("split exchange source address overflow");
        const auto destination = checked::add(r.destination_address, offset);
        if (!destination) return memory_error("split exchange destination address overflow");
        const auto key = std::make_tuple(r.source_tile, transfers[i].tensor, *source, piece);
        const auto [it, inserted] = by_piece.emplace(key, groups.size());
        if (inserted) groups.push_back(PendingGroup{r.source_tile, transfers[i].tensor, piece, *source, {}});
        groups[it->second].destinations.emplace_back(r.destination_tile, *destination);
        offset += piece;
      }
    }
    for (PendingGroup& g : groups) {
      std::sort(g.destinations.begin(), g.destinations.end());
      g.destinations.erase(std::unique(g.destinations.begin(), g.destinations.end()), g.destinations.end());
    }
    return groups;
  }

  /// The sender and receiver rows of one group, placed at `offset` and
  /// patched with its addresses: a point-to-point plan for a single
  /// destination at the start of the timeline, a multicast otherwise.
  Result<std::pair<Row, std::vector<Row>>> group_rows(const PendingGroup& group,
                                                      const std::vector<std::uint16_t>& tiles, std::uint32_t words,
                                                      std::uint32_t offset) const {
    Row sender{};
    std::vector<Row> receivers;
    if (tiles.size() == 1 && offset == 0) {
      ZARN_ASSIGN_OR_RETURN(const auto plan, topology_.point_to_point(group.source, tiles[0], words));
      ZARN_ASSIGN_OR_RETURN(const auto physical, topology_.physical(group.source));
      ZARN_ASSIGN_OR_RETURN(const Row receiver, exchange::finalize_point_receiver(plan.receiver, physical));
      sender = plan.sender;
      receivers.push_back(receiver);
    } else {
      ZARN_ASSIGN_OR_RETURN(auto plan, topology_.multicast(group.source, tiles, words, 0));
      sender = plan.sender;
      receivers = std::move(plan.receivers);
      ZARN_TRY(exchange::offset_plan(sender, offset));
      for (Row& r : receivers) ZARN_TRY(exchange::offset_plan(r, offset));
    }
    ZARN_TRY(exchange::patch_sender_address(sender, group.source_address));
    for (std::size_t r = 0; r < receivers.size(); ++r) {
      ZARN_TRY(exchange::patch_receiver_address(receivers[r], group.destinations[r].second));
    }
    return std::make_pair(sender, std::move(receivers));
  }

  Result<std::pair<std::vector<LoweredExchangeEpoch>, ExchangeCost>> encode(
      const std::vector<PendingGroup>& groups, const std::vector<std::vector<std::size_t>>& slots) {
    std::map<std::uint16_t, exchange::PlanProgramBuilder> builders;
    LoweredExchangeEpoch epoch;
    std::uint32_t running_end = 0;
    std::uint32_t horizon = 0;
    std::uint64_t payload_words = 0;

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
        std::vector<std::uint16_t> tiles;
        tiles.reserve(group.destinations.size());
        for (const auto& [tile, address] : group.destinations) tiles.push_back(tile);
        ZARN_ASSIGN_OR_RETURN(auto rows, group_rows(group, tiles, words, offset));
        auto& [sender, receivers] = rows;
        emit_group_event(group, sender, receivers);

        ZARN_TRY(builders[group.source].append_scheduled_row(sender));
        for (std::size_t r = 0; r < receivers.size(); ++r) {
          ZARN_TRY(builders[tiles[r]].append_scheduled_row(receivers[r]));
        }
        ZARN_ASSIGN_OR_RETURN(const auto sender_cycles, exchange::plan_event_cycles(sender));
        horizon = std::max(horizon, sender_cycles);
        for (const Row& r : receivers) {
          ZARN_ASSIGN_OR_RETURN(const auto cycles, exchange::plan_event_cycles(r));
          horizon = std::max(horizon, cycles);
        }
        payload_words += words;
        if (retain_) {
          epoch.groups.push_back(LoweredExchangeGroup{group.source, std::move(tiles), group.tensor, group.bytes,
                                                      ExchangeAddressing::Absolute, sender, std::move(receivers)});
        }
      }
      running_end = horizon;
    }

    for (auto& [tile, builder] : builders) {
      ZARN_ASSIGN_OR_RETURN(auto program, std::move(builder).finish(horizon));
      epoch.tile_rows.emplace(tile, std::make_shared<const std::vector<std::uint32_t>>(std::move(program)));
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
  std::size_t transfers = 0;
  {
    StagingAvailability staging(schedule.allocations, schedule.phases.size());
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
          w.resolved.emplace(
              PhaseLowering(schedule, topology, index, w.phase, groups).resolve(transfers_of(w), w.available));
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
          w.lowered.emplace(PhaseLowering(schedule, topology, index, w.phase, groups)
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
