// What zarnc prints about a compiled schedule, and the schedule as JSON.
#include "report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "zarn/support/parallel.h"

namespace zarnc {
namespace {

using nlohmann::ordered_json;
using zarn::Allocation;
using zarn::AllocationKind;

// A pace ABI becomes an object holding its three fields under "pace", and any other ABI becomes
// the plain string "generic", so a reader of "abi" must accept both shapes.
ordered_json abi_json(const zarn::KernelAbi& abi) {
  if (!abi.is_pace()) return "generic";
  const auto& p = abi.pace();
  return ordered_json{{"pace",
                       {{"operand_bytes", p.operand_bytes},
                        {"access_tail_bytes", p.access_tail_bytes},
                        {"interleaved_right", p.interleaved_right}}}};
}

// Returns only the kind's own keys, which schedule_json merges into each allocation's object. A
// home alias adds its source tensor id and exchange staging adds its phase. Home, and any tag the
// switch does not name, falls through to {"kind": "home"}.
ordered_json kind_json(const AllocationKind& kind) {
  switch (kind.tag) {
    case AllocationKind::Tag::HomeAlias:
      return {{"kind", "home_alias"}, {"source", kind.source.value}};
    case AllocationKind::Tag::ExchangeStaging:
      return {{"kind", "exchange_staging"}, {"phase", kind.phase}};
    case AllocationKind::Tag::Home:
      break;
  }
  return {{"kind", "home"}};
}

// Per-tile SRAM in use, measured apart for the data arenas and the exchange window.
// The schedule's own peak counts from the lowest window base, so it charges every tile
// for the exchange window and for the interleaved gap between the arenas: a 16-byte
// tensor would read as 32 KB. Here each arena counts from its own base (the compiler
// fills arenas upward) and the gaps count nowhere.
struct SramUse {
  // The largest per-tile sum of arena extents. data_sum and data_tiles give the mean over the
  // tiles that hold data.
  std::uint64_t data_max = 0;
  std::uint64_t data_sum = 0;
  std::size_t data_tiles = 0;
  // The bytes of all arenas together, the same for every tile.
  std::uint64_t usable = 0;
  // The highest end above exchange_base among staging allocations that lie wholly inside the
  // window, taken over all tiles.
  std::uint32_t exchange_max = 0;
};

// One chunk's share of the allocation counts and per-tile extents; chunks are
// summed in order, so the totals do not depend on the thread count.
struct AllocationTally {
  std::size_t homes = 0;
  std::size_t aliases = 0;
  std::size_t staging = 0;
  std::uint32_t exchange_max = 0;
  // Highest end above each arena's base, per tile and arena (tile-major), and
  // whether a tile has data in any arena; empty until the chunk meets data.
  std::vector<std::uint32_t> extent;
  // Set even when a tile's extents stay zero. A zero-size allocation at an arena's base still
  // makes its tile count as holding data.
  std::vector<bool> has_data;
};

// A staging allocation counts only toward the exchange window. Any other allocation is charged to
// the first arena that wholly contains it. One that fits no arena is counted by kind but measured
// nowhere.
void tally(AllocationTally& t, const Allocation& a, const zarn::CompilerOptions& options, std::size_t tile_count) {
  t.homes += a.kind.is_home() ? 1U : 0U;
  t.aliases += a.kind.is_home_alias() ? 1U : 0U;
  if (a.kind.is_exchange_staging()) {
    ++t.staging;
    // Example: with exchange_base 0x10000, an allocation ending at 0x10400 records 0x400, that is
    // 1024 bytes of window.
    if (a.address >= options.exchange_base && a.end() <= options.exchange_limit) {
      t.exchange_max = std::max(t.exchange_max, a.end() - options.exchange_base);
    }
    return;
  }
  const std::size_t arena_count = options.data_arenas.size();
  for (std::size_t i = 0; i < arena_count; ++i) {
    const auto& arena = options.data_arenas[i];
    // An allocation that straddles an arena edge is charged to no arena.
    if (a.address < arena.base || a.end() > arena.limit) continue;
    if (a.tile >= t.has_data.size()) {
      // Both vectors grow together, to tile_count or to one past a tile beyond it, so the index
      // tile * arena_count + i always stays in range.
      const std::size_t tiles = std::max(tile_count, std::size_t{a.tile} + 1);
      t.has_data.resize(tiles, false);
      t.extent.resize(tiles * arena_count, 0);
    }
    t.has_data[a.tile] = true;
    // The layout is tile-major: with 2 arenas, tile 3's arena 1 is entry 7.
    std::uint32_t& top = t.extent[std::size_t{a.tile} * arena_count + i];
    // The highest end is kept, so holes below it count. A 16-byte allocation at base + 0x100 gives
    // an extent of 0x110, which is 272 bytes.
    top = std::max(top, a.end() - arena.base);
    return;
  }
}

// Counts every allocation by kind and measures the SRAM in use, in parallel
// over chunks of the list (a deep model has about a million allocations).
std::pair<AllocationTally, SramUse> tally_allocations(const zarn::Schedule& s, const zarn::CompilerOptions& options) {
  // 65536 allocations per chunk. n = 200000 gives 4 chunks, and n = 0 still gives 1, so
  // parts.front() below always exists.
  constexpr std::size_t kChunk = 1U << 16U;
  const std::size_t n = s.allocations.size();
  const std::size_t chunks = std::max<std::size_t>(1, (n + kChunk - 1) / kChunk);
  const std::size_t tile_count = std::size_t{s.tile_count};
  // Each chunk writes only its own part, so the workers share nothing they write.
  std::vector<AllocationTally> parts(chunks);
  zarn::parallel_for(
      chunks, options.threads,
      [&](std::size_t c) {
        // The last chunk may be short: with n = 200000, chunk 3 covers 196608..199999.
        const std::size_t end = std::min(n, (c + 1) * kChunk);
        for (std::size_t i = c * kChunk; i < end; ++i) tally(parts[c], s.allocations[i], options, tile_count);
      },
      n);
  // Chunks are folded in index order, starting from chunk 0's part.
  AllocationTally total = std::move(parts.front());
  const std::size_t arena_count = options.data_arenas.size();
  for (std::size_t c = 1; c < chunks; ++c) {
    const AllocationTally& part = parts[c];
    total.homes += part.homes;
    total.aliases += part.aliases;
    total.staging += part.staging;
    total.exchange_max = std::max(total.exchange_max, part.exchange_max);
    // Parts differ in size: a chunk that never met data has empty vectors, and one that met a tile
    // past tile_count has longer ones.
    if (part.has_data.size() > total.has_data.size()) {
      total.has_data.resize(part.has_data.size(), false);
      total.extent.resize(part.extent.size(), 0);
    }
    for (std::size_t tile = 0; tile < part.has_data.size(); ++tile) {
      if (!part.has_data[tile]) continue;
      total.has_data[tile] = true;
      for (std::size_t i = 0; i < arena_count; ++i) {
        // Each arena's extents are combined by maximum, not sum, because an extent is the highest
        // end reached.
        std::uint32_t& top = total.extent[tile * arena_count + i];
        top = std::max(top, part.extent[tile * arena_count + i]);
      }
    }
  }
  SramUse use;
  // Example: two arenas of 0x8000 bytes each give 65536 usable bytes.
  for (const auto& arena : options.data_arenas) use.usable += arena.limit - arena.base;
  for (std::size_t tile = 0; tile < total.has_data.size(); ++tile) {
    if (!total.has_data[tile]) continue;
    // A tile's bytes are the sum of its arena extents: 0x110 in arena 0 plus 0x40 in arena 1 gives
    // 336.
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < arena_count; ++i) bytes += total.extent[tile * arena_count + i];
    use.data_max = std::max(use.data_max, bytes);
    use.data_sum += bytes;
    // Only tiles holding data are counted, so empty tiles do not pull the mean down.
    ++use.data_tiles;
  }
  use.exchange_max = total.exchange_max;
  return {std::move(total), use};
}

}  // namespace

// No padding is added: 0x1000 prints as "0x1000" and 0 prints as "0x0".
std::string hex(std::uint32_t value) { return fmt::format("0x{:x}", value); }

std::string schedule_summary(const zarn::Schedule& s, const zarn::CompilerOptions& options, double compile_ms) {
  std::size_t compute = 0;
  std::size_t exchange = 0;
  std::size_t transfers = 0;
  std::uint64_t transfer_bytes = 0;
  std::size_t commands = 0;
  for (const auto& phase : s.phases) {
    // Exchange phases add their transfers and bytes. Every other phase is read as a ComputePhase
    // and adds its commands.
    if (const auto* x = std::get_if<zarn::ExchangePhase>(&phase)) {
      ++exchange;
      transfers += x->transfers.size();
      for (const auto& t : x->transfers) transfer_bytes += t.bytes;
    } else {
      ++compute;
      commands += std::get<zarn::ComputePhase>(phase).commands.size();
    }
  }
  const auto [counts, use] = tally_allocations(s, options);
  std::vector<std::string> arenas;
  arenas.reserve(options.data_arenas.size());
  for (const auto& arena : options.data_arenas)
    arenas.push_back(fmt::format("{}..{}", hex(arena.base), hex(arena.limit)));
  // Compares the worst tile with all arena bytes, e.g. 16384 of 65536 gives 25.0%. With no arenas
  // it prints 0.0 rather than dividing by zero.
  const double percent =
      use.usable == 0 ? 0.0 : 100.0 * static_cast<double>(use.data_max) / static_cast<double>(use.usable);
  const double data_mean =
      use.data_tiles == 0 ? 0.0 : static_cast<double>(use.data_sum) / static_cast<double>(use.data_tiles);

  std::string out;
  out += fmt::format("phases       {} ({} compute, {} exchange)\n", s.phases.size(), compute, exchange);
  out += fmt::format("commands     {} kernel launches\n", commands);
  out += fmt::format("transfers    {} ({} bytes)\n", transfers, transfer_bytes);
  out += fmt::format("allocations  {} (Home {}, HomeAlias {}, ExchangeStaging {})\n", s.allocations.size(),
                     counts.homes, counts.aliases, counts.staging);
  out +=
      fmt::format("data peak    max {} B ({:.1f}% of {} B usable in arenas {}), mean {:.0f} B over {} of {} tiles\n",
                  use.data_max, percent, use.usable, fmt::join(arenas, ", "), data_mean, use.data_tiles, s.tile_count);
  // The window size printed is exchange_limit minus exchange_base.
  out += fmt::format("exchange window peak max {} of {} B ({}..{}); gaps between window and arenas not counted\n",
                     use.exchange_max, options.exchange_limit - options.exchange_base, hex(options.exchange_base),
                     hex(options.exchange_limit));
  out += fmt::format("compile      {:.3f} ms\n", compile_ms);
  return out;
}

ordered_json schedule_json(const zarn::Schedule& s) {
  ordered_json layouts = ordered_json::array();
  for (const auto& l : s.layouts) {
    layouts.push_back({{"tensor", l.tensor.value},
                       {"tiles", l.tiles},
                       {"sharding", zarn::sharding_name(l.sharding)},
                       {"alignment", l.alignment}});
  }

  ordered_json phases = ordered_json::array();
  for (std::size_t p = 0; p < s.phases.size(); ++p) {
    if (const auto* x = std::get_if<zarn::ExchangePhase>(&s.phases[p])) {
      ordered_json transfers = ordered_json::array();
      for (const auto& t : x->transfers) {
        ordered_json j = {{"source_tile", t.source_tile},
                          {"destination_tile", t.destination_tile},
                          {"tensor", t.tensor.value},
                          {"bytes", t.bytes}};
        // A transfer without a staging address prints null.
        j["staging_address"] = t.staging_address ? ordered_json(hex(*t.staging_address)) : ordered_json(nullptr);
        transfers.push_back(std::move(j));
      }
      phases.push_back({{"phase", p}, {"kind", "exchange"}, {"transfers", std::move(transfers)}});
      continue;
    }
    const auto& c = std::get<zarn::ComputePhase>(s.phases[p]);
    ordered_json commands = ordered_json::array();
    for (const auto& command : c.commands) {
      ordered_json inputs = ordered_json::array();
      for (const auto in : command->inputs) inputs.push_back(in.value);
      // Assumes every command carries a specialization.
      const auto& key = *command->specialization;
      commands.push_back({{"tile", command->tile},
                          {"output", command->output.value},
                          {"inputs", std::move(inputs)},
                          {"arguments", command->arguments},
                          {"kernel",
                           {{"operation", key.operation},
                            {"shape", key.shape},
                            {"worker_count", key.worker_count},
                            {"role", key.role},
                            {"alignment", key.alignment},
                            {"abi", abi_json(key.abi)}}},
                          {"metadata", command->metadata}});
    }
    phases.push_back({{"phase", p}, {"kind", "compute"}, {"op", c.op.value}, {"commands", std::move(commands)}});
  }

  ordered_json allocations = ordered_json::array();
  for (const Allocation& a : s.allocations) {
    ordered_json j = {{"tensor", a.tensor.value},
                      {"tile", a.tile},
                      {"address", hex(a.address)},
                      {"size", a.size},
                      {"live_from", a.live_from}};
    // A resident allocation prints the string "forever", so "live_until" is either a string or a
    // number.
    j["live_until"] = a.is_resident() ? ordered_json("forever") : ordered_json(a.live_until);
    const ordered_json kind = kind_json(a.kind);
    // The kind's keys come after the common keys, and "kind" follows "live_until".
    for (const auto& [k, v] : kind.items()) j[k] = v;
    allocations.push_back(std::move(j));
  }

  ordered_json peak = ordered_json::object();
  // JSON object keys must be strings, so tile numbers become decimal text, in s.peak_sram's
  // iteration order.
  for (const auto& [tile, bytes] : s.peak_sram) peak[std::to_string(tile)] = bytes;

  return {{"tile_count", s.tile_count},
          {"layouts", std::move(layouts)},
          {"phases", std::move(phases)},
          {"allocations", std::move(allocations)},
          {"peak_sram", std::move(peak)}};
}

// dump(1) indents by one space per level.
std::string json_file_text(const ordered_json& json) { return json.dump(1) + "\n"; }

// A counting sort. start_[t + 1] first counts tile t's allocations, and the partial sum turns the
// counts into offsets. Tiles 2, 0, 2 on 3 tiles give counts [0,1,0,2], starts [0,1,1,3] and
// positions [1,0,2].
AllocationsByTile::AllocationsByTile(const zarn::Schedule& schedule) : start_(std::size_t{schedule.tile_count} + 1, 0) {
  const std::size_t tiles = schedule.tile_count;
  for (const Allocation& a : schedule.allocations) {
    // Out-of-range tiles are skipped in both passes, so the counts and the placements agree.
    if (a.tile < tiles) ++start_[std::size_t{a.tile} + 1];
  }
  std::partial_sum(start_.begin(), start_.end(), start_.begin());
  positions_.resize(start_.back());
  // Each tile's cursor starts at its offset and advances, which keeps list order within a tile.
  std::vector<std::size_t> next(start_.begin(), std::prev(start_.end()));
  for (std::size_t p = 0; p < schedule.allocations.size(); ++p) {
    const std::uint16_t tile = schedule.allocations[p].tile;
    if (tile < tiles) positions_[next[tile]++] = p;
  }
}

// Each tile is swept by one task, which writes only peaks[t]. Lifetimes become +size and -size
// events, and the running sum's maximum is the tile's peak.
void print_sram_peak(const zarn::Schedule& schedule, int threads) {
  const AllocationsByTile by_tile(schedule);
  std::vector<std::int64_t> peaks(schedule.tile_count, 0);
  zarn::parallel_for(
      peaks.size(), threads,
      [&](std::size_t t) {
        std::vector<std::pair<std::size_t, std::int64_t>> list;
        for (const std::size_t p : by_tile.of(t)) {
          const Allocation& a = schedule.allocations[p];
          // Aliases, empty allocations and lifetimes that end before they start add no bytes.
          if (a.kind.is_home_alias() || a.size == 0 || a.live_from >= a.live_until) continue;
          list.emplace_back(a.live_from, static_cast<std::int64_t>(a.size));
          // A resident allocation never ends, so it gets no release event.
          if (!a.is_resident()) list.emplace_back(a.live_until, -static_cast<std::int64_t>(a.size));
        }
        // Pairs sort by phase and then by delta, so at equal phases releases come first. A (100 B,
        // phases 0..5) and B (60 B, 5..9) peak at 100, not 160.
        std::sort(list.begin(), list.end());  // ends (negative) before starts at one phase
        std::int64_t live = 0;
        std::int64_t peak = 0;
        for (const auto& [phase, delta] : list) {
          live += delta;
          peak = std::max(peak, live);
        }
        peaks[t] = peak;
      },
      schedule.allocations.size());
  std::int64_t max_peak = 0;
  std::size_t max_tile = 0;
  std::int64_t total = 0;
  std::size_t used = 0;
  for (std::size_t t = 0; t < peaks.size(); ++t) {
    const std::int64_t peak = peaks[t];
    if (peak > 0) ++used;
    total += peak;
    // The strict comparison keeps the lowest tile on ties. When every peak is zero it reports tile
    // 0.
    if (peak > max_peak) {
      max_peak = peak;
      max_tile = t;
    }
  }
  fmt::print("sram peak    max {} bytes (tile {}), mean {:.1f} bytes over {} tiles holding data\n", max_peak, max_tile,
             used == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(used), used);
}

}  // namespace zarnc
