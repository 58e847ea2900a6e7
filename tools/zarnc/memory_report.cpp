// What zarnc shows about tile memory: shortfall explanations, --explain-memory
// and the HTML memory report.
#include "memory_report.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "commands.h"
#include "memory_report_page.h"
#include "report.h"
#include "zarn/gemm/blocked_gemm.h"
#include "zarn/support/format.h"

namespace zarnc {
namespace {

using zarn::Allocation;
using zarn::LiveAllocation;
using zarn::LiveSet;
using zarn::MemoryRegion;
using zarn::TileMemoryMap;

// Allocations listed one by one in an explanation; the rest are summed on one line.
constexpr std::size_t kListedAllocations = 10;

// A resident allocation has no end phase. For example, live_from 3 and live_until 9 give "3..9",
// and a resident allocation from 3 gives "3..forever".
std::string lifetime(const Allocation& a) {
  return a.is_resident() ? fmt::format("{}..forever", a.live_from) : fmt::format("{}..{}", a.live_from, a.live_until);
}

std::string tensor_text(const Allocation& a, std::span<const std::string> names) {
  // names can be shorter than the largest tensor id, and an empty name counts as no name; both
  // cases fall back to the bare id.
  if (a.tensor.value < names.size() && !names[a.tensor.value].empty()) {
    return fmt::format("tensor {} ({})", a.tensor.value, zarn::debug_string(names[a.tensor.value]));
  }
  return fmt::format("tensor {}", a.tensor.value);
}

std::string kind_text(const zarn::AllocationKind& kind) {
  // The alias test comes before the staging test, and anything that is neither is reported as
  // Home.
  if (kind.is_home_alias()) return "HomeAlias";
  if (kind.is_exchange_staging()) return "ExchangeStaging";
  return "Home";
}

// Regions are half-open. With base 0x1000 and limit 0x2000, an allocation at 0x1f00 of 0x100 bytes
// ends at 0x2000 and is still inside.
bool inside(const Allocation& a, const MemoryRegion& r) { return a.address >= r.base && a.end() <= r.limit; }

bool fits_map(const Allocation& a, const TileMemoryMap& map) {
  // A zero-size allocation fits wherever its address is.
  if (a.size == 0) return true;
  const auto regions = map.allocatable();
  return std::any_of(regions.begin(), regions.end(), [&](const MemoryRegion& r) { return inside(a, r); });
}

// Per allocatable region: free bytes and the largest free range inside it.
std::string free_text(const LiveSet& set, const TileMemoryMap& map) {
  std::vector<std::string> parts;
  for (const MemoryRegion& r : map.allocatable()) {
    std::uint64_t free_bytes = 0;
    std::uint32_t largest = 0;
    for (const zarn::AddressGap& g : set.gaps) {
      // Each gap is clipped to the region. A gap 0x800..0x1800 in a region 0x1000..0x2000 counts
      // 0x800 bytes; a gap that does not overlap gives lo >= hi and is skipped.
      const std::uint32_t lo = std::max(g.base, r.base);
      const std::uint32_t hi = std::min(g.limit, r.limit);
      if (lo >= hi) continue;
      free_bytes += hi - lo;
      largest = std::max(largest, hi - lo);
    }
    parts.push_back(fmt::format("{} {} B (largest gap {} B)", r.name, free_bytes, largest));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

// The live allocations, largest first, the rest summed, and the total, which is
// `set.live_bytes`: aliases are named but their bytes are their source's.
void print_live_list(std::FILE* out, const LiveSet& set, std::span<const std::string> names) {
  // Aliases are only counted, because their bytes already belong to the allocation they alias.
  std::vector<const LiveAllocation*> owned;
  std::size_t aliases = 0;
  for (const LiveAllocation& l : set.allocations) {
    if (l.allocation.kind.is_home_alias()) {
      ++aliases;
    } else {
      owned.push_back(&l);
    }
  }
  // stable_sort keeps allocations of equal size in their original order, so the listing comes out
  // the same on every run.
  std::stable_sort(owned.begin(), owned.end(), [](const LiveAllocation* a, const LiveAllocation* b) {
    return a->allocation.size > b->allocation.size;
  });
  fmt::print(out, "  live         {} allocations{}, largest first:\n", owned.size(),
             aliases == 0 ? std::string() : fmt::format(" (and {} in-place aliases inside them)", aliases));
  std::uint64_t rest = 0;
  for (std::size_t i = 0; i < owned.size(); ++i) {
    const Allocation& a = owned[i]->allocation;
    // Only the first kListedAllocations (10) are printed one by one; the sizes of the others are
    // added to rest.
    if (i >= kListedAllocations) {
      rest += a.size;
      continue;
    }
    fmt::print(out, "  {:>12} B  {} {}, live {}, at {}..{}\n", a.size, zarn::printable_text(tensor_text(a, names)),
               kind_text(a.kind), lifetime(a), hex(a.address), hex(a.end()));
  }
  if (owned.size() > kListedAllocations) {
    fmt::print(out, "  {:>12} B  in the {} smaller allocations\n", rest, owned.size() - kListedAllocations);
  }
  // The total is the live set's own figure and not a sum of the lines above, so it agrees with the
  // free-byte count.
  fmt::print(out, "  {:>12} B  occupied in all\n", set.live_bytes);
}

// The allocations of `tile` that were in place, as a schedule of their own
// with as many (empty) phases as `source`: cheap to measure with the library calls.
zarn::Schedule tile_view(const zarn::Schedule& source, std::uint16_t tile, const TileMemoryMap& map,
                         std::size_t before) {
  zarn::Schedule view;
  // Keeping tile_count and the number of phases the same as source means phase indices in the view
  // mean the same as in the source schedule.
  view.tile_count = source.tile_count;
  view.phases.assign(source.phases.size(), zarn::ComputePhase{});
  std::vector<Allocation> kept;
  // before limits the view to allocations earlier in the store: those placed before the failed
  // one. fits_map then drops anything placed outside the real map.
  for (std::size_t i = 0; i < source.allocations.size() && i < before; ++i) {
    const Allocation& a = source.allocations[i];
    if (a.tile == tile && fits_map(a, map)) kept.push_back(a);
  }
  view.allocations = zarn::AllocationStore(std::move(kept));
  return view;
}

// Only the four HTML-special characters are replaced; every other byte, UTF-8 included, is copied
// unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// JSON text that may sit inside a <script> element: "<" never appears raw, so
// neither "</script>" nor "<!--" can end or change the element.
std::string script_safe(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

std::string dump(const nlohmann::ordered_json& j) {
  // With ensure_ascii set, non-ASCII text is escaped. The replace handler puts U+FFFD in place of
  // invalid UTF-8 in names instead of throwing.
  return j.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// Rectangles the page may embed for the address x phase pictures, across all
// distinct pictures: a 24-layer model on 1472 tiles stays a few megabytes.
constexpr std::size_t kPictureBudget = 400000;
// The heat map is at most this many tile columns and phase rows; each cell is
// the largest live bytes of the tiles and phases it covers.
constexpr std::size_t kHeatColumns = 368;
constexpr std::size_t kHeatRows = 256;

std::string region_json(const MemoryRegion& r) {
  return dump({{"name", r.name}, {"base", r.base}, {"limit", r.limit}});
}

std::string report_data(const zarn::Schedule& s, const zarn::LiveBytesTable& table, const TileMemoryMap& map,
                        std::span<const std::string> names, const MemoryReportContext& context) {
  const std::size_t tiles = s.tile_count;
  const std::size_t phases = table.phase_count;
  std::string out;
  // put appends formatted text to out, so the data document grows in one string without building
  // an intermediate JSON tree.
  auto put = [&out]<typename... Args>(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
  };

  // Summary.
  std::size_t compute = 0;
  std::size_t transfers = 0;
  std::uint64_t transfer_bytes = 0;
  std::string kinds;
  // phase_kinds gets one letter per phase, 'x' for exchange and 'c' for compute, in phase order.
  for (const zarn::Phase& p : s.phases) {
    if (const auto* x = std::get_if<zarn::ExchangePhase>(&p)) {
      transfers += x->transfers.size();
      for (const zarn::Transfer& t : x->transfers) transfer_bytes += t.bytes;
      kinds += 'x';
    } else {
      ++compute;
      kinds += 'c';
    }
  }
  std::size_t by_kind[3] = {0, 0, 0};
  // The indices are 0 Home, 1 HomeAlias and 2 ExchangeStaging, the same coding the pictures use
  // below.
  for (const Allocation& a : s.allocations) ++by_kind[a.kind.is_home() ? 0 : a.kind.is_home_alias() ? 1 : 2];
  const zarn::TilePeak peak = table.peak();
  nlohmann::ordered_json summary = {{"title", context.title},
                                    {"tiles", tiles},
                                    {"phases", phases},
                                    {"compute_phases", compute},
                                    {"exchange_phases", phases - compute},
                                    {"transfers", transfers},
                                    {"transfer_bytes", transfer_bytes},
                                    {"allocations", s.allocations.size()},
                                    {"home", by_kind[0]},
                                    {"home_alias", by_kind[1]},
                                    {"exchange_staging", by_kind[2]},
                                    {"arena_bytes", map.arena_bytes()},
                                    {"peak_tile", peak.tile},
                                    {"peak_phase", peak.phase},
                                    {"peak_bytes", peak.bytes}};
  if (context.exchange) {
    summary["exchange_epochs"] = context.exchange->epochs;
    summary["exchange_cycles"] = context.exchange->estimated_cycles;
  }
  // The doubled braces are literal braces in fmt format strings.
  put("{{\"summary\":{},\"phase_kinds\":\"{}\",\"regions\":{{\"window\":{},\"interleaved\":{},\"usable\":{},\"arenas\":"
      "[",
      dump(summary), kinds, region_json(map.exchange_window), region_json(map.interleaved), region_json(map.usable));
  for (std::size_t i = 0; i < map.arenas.size(); ++i) put("{}{}", i == 0 ? "" : ",", region_json(map.arenas[i]));
  put("]}},\"peaks\":[");
  // The table must hold a peak for each tile; both arrays are indexed by tile number.
  for (std::size_t t = 0; t < tiles; ++t) put("{}{}", t == 0 ? "" : ",", table.peaks[t].bytes);
  put("],\"peak_phases\":[");
  for (std::size_t t = 0; t < tiles; ++t) put("{}{}", t == 0 ? "" : ",", table.peaks[t].phase);
  put("]");

  // Heat map: tiles across, phases down, quantised to 0..255 of the largest cell.
  const std::size_t tiles_per_column = tiles == 0 ? 1 : (tiles + kHeatColumns - 1) / kHeatColumns;
  const std::size_t phases_per_row = phases == 0 ? 1 : (phases + kHeatRows - 1) / kHeatRows;
  const std::size_t columns = (tiles + tiles_per_column - 1) / tiles_per_column;
  const std::size_t rows = (phases + phases_per_row - 1) / phases_per_row;
  std::vector<std::uint64_t> cells(columns * rows, 0);
  for (std::size_t t = 0; t < tiles; ++t) {
    for (std::size_t p = 0; p < phases; ++p) {
      // Cells are stored row-major: one row per group of phases, one column per group of tiles.
      std::uint64_t& cell = cells[(p / phases_per_row) * columns + t / tiles_per_column];
      cell = std::max(cell, table.at(static_cast<std::uint16_t>(t), p));
    }
  }
  const std::uint64_t heat_max = cells.empty() ? 0 : *std::max_element(cells.begin(), cells.end());
  put(",\"heat\":{{\"tiles_per_column\":{},\"phases_per_row\":{},\"columns\":{},\"rows\":{},\"max\":{},\"levels\":\"",
      tiles_per_column, phases_per_row, columns, rows, heat_max);
  for (const std::uint64_t c : cells) {
    // Dividing with a round-up gives any non-zero cell at least level 1. With max 1000, 1 byte
    // gives (255+999)/1000 = 1 and 1000 bytes give 255; each level is two hex digits.
    const std::uint64_t level = heat_max == 0 ? 0 : (c * 255 + heat_max - 1) / heat_max;
    put("{:02x}", level);
  }
  put("\"}}");

  // Per-tile pictures, each distinct one once: tiles with the same allocations
  // share it. Beyond the budget only the peak tile's picture is added.
  std::vector<std::vector<std::uint64_t>> per_tile(tiles);
  for (const Allocation& a : s.allocations) {
    // Allocations naming a tile beyond tile_count have no slot and are left out.
    if (a.tile >= tiles) continue;
    auto& v = per_tile[a.tile];
    const std::uint64_t kind = a.kind.is_home() ? 0 : a.kind.is_home_alias() ? 1 : 2;
    // Lifetimes are clamped to the phase count, so a resident or long-lived allocation ends at the
    // last phase in the picture.
    const std::uint64_t until = a.live_until >= phases ? phases : a.live_until;
    // Each allocation is seven numbers, which is why the counts below divide by 7 and the name
    // scan steps by 7.
    v.insert(v.end(), {a.tensor.value, kind, a.address, a.size, a.live_from, until, a.is_resident() ? 1U : 0U});
  }
  std::map<std::vector<std::uint64_t>, std::size_t> distinct;
  std::vector<std::int64_t> tile_picture(tiles, -1);
  std::vector<const std::vector<std::uint64_t>*> pictures;
  std::size_t embedded = 0;
  auto add_picture = [&](std::size_t t) {
    // Each tile's whole record list is the map key, so tiles with identical records share one
    // index. pictures points at the map's keys, which stay put because std::map nodes never move.
    const auto [it, inserted] = distinct.emplace(per_tile[t], pictures.size());
    if (inserted) {
      pictures.push_back(&it->first);
      embedded += per_tile[t].size() / 7;
    }
    tile_picture[t] = static_cast<std::int64_t>(it->second);
  };
  // The peak tile is added before any budget check, so its picture is always embedded.
  if (tiles > 0) add_picture(peak.tile);
  for (std::size_t t = 0; t < tiles; ++t) {
    // A tile whose picture already exists always reuses it at no cost. A new picture is added only
    // while the budget allows; otherwise the tile keeps -1.
    if (distinct.count(per_tile[t]) == 0 && embedded + per_tile[t].size() / 7 > kPictureBudget) continue;
    add_picture(t);
  }
  put(",\"tile_picture\":[");
  for (std::size_t t = 0; t < tiles; ++t) put("{}{}", t == 0 ? "" : ",", tile_picture[t]);
  put("],\"pictures\":[");
  // Only tensors that appear in an embedded picture get their names written, which keeps the page
  // small.
  std::vector<bool> named(names.size(), false);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    put("{}[{}]", i == 0 ? "" : ",", fmt::join(*pictures[i], ","));
    for (std::size_t k = 0; k < pictures[i]->size(); k += 7) {
      const std::uint64_t tensor = (*pictures[i])[k];
      if (tensor < named.size()) named[tensor] = true;
    }
  }
  nlohmann::ordered_json name_json = nlohmann::ordered_json::object();
  for (std::size_t t = 0; t < named.size(); ++t) {
    if (named[t] && !names[t].empty()) name_json[std::to_string(t)] = names[t];
  }
  put("],\"names\":{}}}", dump(name_json));
  // script_safe runs over the whole data text, since tensor names and the title can carry '<'.
  return script_safe(out);
}

std::string report_html(const zarn::Schedule& s, const zarn::LiveBytesTable& table, const TileMemoryMap& map,
                        std::span<const std::string> names, const MemoryReportContext& context) {
  const std::string data = report_data(s, table, map, names, context);
  std::string html;
  // The reservation leaves room for the fixed page parts, so the appends below rarely reallocate.
  html.reserve(data.size() + 16384);
  html += kPageHead;
  html += html_escape(context.title);
  html += kPageBody;
  html += data;
  html += kPageScript;
  return html;
}

}  // namespace

void add_memory_options(CLI::App& cmd, MemoryArgs& args) {
  cmd.add_option("--memory-report", args.report,
                 "Write a self-contained HTML page of every tile's SRAM over the phases to FILE ('-': standard output)")
      ->type_name("FILE.html")
      ->check(kNonEmptyPath);
  cmd.add_flag("--explain-memory", args.explain,
               "Print what the fullest tile holds at its fullest phase: free bytes per region and the largest "
               "allocations");
}

void declare_memory_outputs(const MemoryArgs& args, OutputFiles& outputs) {
  outputs.declare("--memory-report", args.report);
}

zarn::TileMemoryMap compiler_memory_map(const zarn::CompilerOptions& options) {
  auto map = zarn::TileMemoryMap::make(options.exchange_base, options.exchange_limit, options.data_arenas);
  // fail throws, so *map is only reached when the map was built.
  if (!map) fail(map.error().message());
  return *map;
}

std::vector<std::string> tensor_names(const zarn::Graph& graph) {
  std::vector<std::string> names;
  for (const zarn::Tensor& t : graph.tensors) {
    // names is indexed by tensor id. Ids may skip values, and the skipped slots stay empty
    // strings.
    if (t.id.value >= names.size()) names.resize(t.id.value + 1);
    names[t.id.value] = t.name;
  }
  return names;
}

// With lowest_tile false, the first misfit in store order is returned. With true, the misfit on
// the lowest tile wins, and the strict < keeps the earliest among equal tiles.
std::optional<std::size_t> first_overflow(const zarn::Schedule& schedule, const TileMemoryMap& map, bool lowest_tile) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    const Allocation& a = schedule.allocations[i];
    if (fits_map(a, map)) continue;
    if (!lowest_tile) return i;
    if (!found || a.tile < schedule.allocations[*found].tile) found = i;
  }
  return found;
}

void print_memory_shortfall(const zarn::Schedule& relaxed, std::size_t overflow, const TileMemoryMap& map,
                            std::span<const std::string> names, bool placed_before) {
  const Allocation failed = relaxed.allocations[overflow];
  const zarn::Schedule view =
      tile_view(relaxed, failed.tile, map, placed_before ? overflow : relaxed.allocations.size());
  const auto table = zarn::live_bytes_by_tile_and_phase(view);
  // If the table or live set cannot be built, no picture is printed; the error line itself was
  // already printed by the caller.
  if (!table) return;
  // The fullest phase of the lifetime: where the tile has least room.
  std::size_t phase = failed.live_from;
  // The scan stops at the table's phase count. If live_from is already past that count, phase
  // stays at live_from.
  const std::size_t end = std::min(failed.live_until, table->phase_count);
  std::uint64_t fullest = 0;
  for (std::size_t p = failed.live_from; p < end; ++p) {
    const std::uint64_t bytes = table->at(failed.tile, p);
    // The first phase seeds the maximum, and the strict > keeps the earliest phase among ties.
    if (p == failed.live_from || bytes > fullest) {
      fullest = bytes;
      phase = p;
    }
  }
  const auto set = zarn::live_set(view, failed.tile, phase, map, names);
  if (!set) return;
  // What did not fit there: the failed allocation, or with every placement
  // kept, each allocation of the tile outside the map and live at the phase.
  std::vector<Allocation> missing;
  if (placed_before) {
    missing.push_back(failed);
  } else {
    for (const Allocation& a : relaxed.allocations) {
      // An allocation counts as live at the phase when live_from <= phase < live_until, the same
      // half-open rule as the lifetime scan.
      if (a.tile == failed.tile && a.live_from <= phase && phase < a.live_until && !fits_map(a, map)) {
        missing.push_back(a);
      }
    }
  }
  std::uint64_t needed = 0;
  for (const Allocation& a : missing) needed += a.size;
  fmt::print(stderr, "memory       tile {} at phase {}, the fullest phase of {}'s lifetime {}\n", failed.tile, phase,
             zarn::printable_text(tensor_text(failed, names)), lifetime(failed));
  fmt::print(stderr, "  needed       {} B that did not fit:\n", needed);
  for (const Allocation& a : missing) {
    fmt::print(stderr, "  {:>12} B  {} {}, live {}\n", a.size, zarn::printable_text(tensor_text(a, names)),
               kind_text(a.kind), lifetime(a));
  }
  fmt::print(stderr, "  free         {} B: {}\n", set->free_bytes, free_text(*set, map));
  print_live_list(stderr, *set, names);
}

void fail_compile(const zarn::Graph& graph, const zarn::CompilerOptions& options, const zarn::CompileError& error) {
  fmt::print(stderr, "zarnc: error: {}\n", zarn::printable_text(error.message()));
  // The picture is tried only for memory errors whose detail says an arena was missing; every
  // other error just prints and exits.
  if (error.kind() == zarn::CompileError::Kind::Memory &&
      error.detail().find("has no arena for") != std::string::npos) {
    // The same compile with one more arena above the real ones: first fit
    // places every region that fitted where it was, and the ones that did not
    // in the extra arena, where they are easy to find.
    zarn::CompilerOptions relaxed_options = options;
    const std::uint32_t top = options.data_arenas.back().limit;
    // The extra arena starts at the top of the last real arena, but not below 0x100000, and ends
    // at 0xfffff000, so it never overlaps the real ones.
    relaxed_options.data_arenas.push_back(zarn::MemoryArena::low(std::max<std::uint32_t>(top, 0x100000), 0xfffff000));
    // The map is built from the real arenas, so everything placed in the extra arena fails
    // fits_map and shows up as the overflow.
    const auto map = zarn::TileMemoryMap::make(options.exchange_base, options.exchange_limit, options.data_arenas);
    auto relaxed = zarn::compile(graph, relaxed_options);
    std::optional<std::size_t> overflow;
    // If the relaxed compile or the map fails, or nothing lands outside the map, overflow stays
    // empty and the window message below is printed.
    if (relaxed && map) overflow = first_overflow(*relaxed, *map, false);
    if (overflow) {
      const std::vector<std::string> names = tensor_names(graph);
      print_memory_shortfall(*relaxed, *overflow, *map, names, true);
    } else {
      fmt::print(stderr, "memory       no picture: the exchange window, which cannot grow, ran out\n");
    }
  }
  exit_with(kExitError);
}

zarn::TileMemoryMap window_memory_map(std::uint32_t base, std::uint32_t limit, const char* name) {
  std::vector<zarn::MemoryArena> arenas = {
      zarn::MemoryArena::low(zarn::TOVEK_INTERLEAVED_MEMORY_BASE, zarn::TOVEK_INTERLEAVED_MEMORY_LIMIT),
      zarn::MemoryArena::low(base, limit)};
  // The two arenas are listed by ascending base address.
  if (base < zarn::TOVEK_INTERLEAVED_MEMORY_BASE) std::swap(arenas[0], arenas[1]);
  auto map = zarn::TileMemoryMap::make(zarn::EXCHANGE_WINDOW_BASE, zarn::kExchangeWindowEnd, arenas);
  if (!map) fail(map.error().message());
  // The arena starting at base gets the caller's name and the other is named "interleaved".
  for (MemoryRegion& r : map->arenas) r.name = r.base == base ? name : "interleaved";
  return *map;
}

zarn::TileMemoryMap gemm_memory_map(const zarn::BlockedGemmConfig& config) {
  return window_memory_map(config.data_base, config.data_limit, "operand window");
}

std::vector<std::string> gemm_tensor_names(const zarn::BlockedGemmPlan& plan) {
  std::vector<std::string> names;
  auto name = [&names](const std::vector<zarn::BlockPlacement>& blocks, const char* what) {
    for (const zarn::BlockPlacement& b : blocks) {
      if (b.tensor.value >= names.size()) names.resize(b.tensor.value + 1);
      names[b.tensor.value] = fmt::format("{}[{},{}]", what, b.block_row, b.block_column);
    }
  };
  name(plan.left, "left");
  name(plan.right, "right");
  name(plan.output, "output");
  return names;
}

void fail_gemm(const zarn::BlockedGemmConfig& config, const zarn::CompileError& error) {
  fmt::print(stderr, "zarnc: error: {}\n", zarn::printable_text(error.message()));
  // Blocks are packed upward and the window's limit checked once all are
  // placed, so a plan with the limit lifted places every block where it was.
  // Lifting it across the interleaved region would break another rule.
  if (error.kind() == zarn::CompileError::Kind::Memory &&
      error.detail().find("resident data exhausts") != std::string::npos &&
      config.data_base >= zarn::TOVEK_INTERLEAVED_MEMORY_LIMIT) {
    zarn::BlockedGemmConfig relaxed_config = config;
    relaxed_config.data_limit = 0xfffff000;
    const auto relaxed = zarn::plan_blocked_gemm(relaxed_config);
    // The map keeps the real limit, so the blocks the relaxed plan put above it are the ones
    // reported.
    const TileMemoryMap map = gemm_memory_map(config);
    const auto overflow = relaxed ? first_overflow(relaxed->schedule, map, true) : std::nullopt;
    if (overflow) {
      // placed_before is false: every block keeps its place under the lifted limit, so all of the
      // tile's misfits at the phase are listed.
      print_memory_shortfall(relaxed->schedule, *overflow, map, gemm_tensor_names(*relaxed), false);
    }
  }
  exit_with(kExitError);
}

void write_memory_outputs(const zarn::Schedule& schedule, const TileMemoryMap& map, std::span<const std::string> names,
                          const MemoryArgs& args, const MemoryReportContext& context, OutputFiles& outputs) {
  // With neither output asked for, the live-bytes table is never built.
  if (!args.explain && args.report.empty()) return;
  const auto start = std::chrono::steady_clock::now();
  // One table serves both the explanation and the page.
  const auto table = zarn::live_bytes_by_tile_and_phase(schedule);
  if (!table) fail(table.error().message());
  if (args.explain) {
    const zarn::TilePeak peak = table->peak();
    const auto set = zarn::live_set(schedule, peak.tile, peak.phase, map, names);
    if (!set) fail(set.error().message());
    fmt::print("memory peak  tile {} at phase {}: {} B live\n", peak.tile, peak.phase, peak.bytes);
    fmt::print("  free         {} B: {}\n", set->free_bytes, free_text(*set, map));
    std::fflush(stdout);
    print_live_list(stdout, *set, names);
  }
  if (args.report.empty()) return;
  std::string html;
  try {
    // Running out of memory while building the page becomes a host-memory error instead of an
    // internal error.
    html = report_html(schedule, *table, map, names, context);
  } catch (const std::bad_alloc&) {
    fail(zarn::CompileError::host_memory("memory report").message());
  } catch (const std::length_error&) {
    fail(zarn::CompileError::host_memory("memory report").message());
  }
  // The time covers the table, the explanation and the page build.
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  fmt::print("memory report {} bytes, built in {:.1f} ms\n", html.size(), ms);
  // The page is only staged here; it reaches its file when finish_outputs calls commit.
  outputs.stage(args.report, html);
}

void finish_outputs(const zarn::Schedule& schedule, const TileMemoryMap& map, std::span<const std::string> names,
                    const MemoryArgs& args, const MemoryReportContext& context, const std::string& json,
                    OutputFiles& outputs) {
  write_memory_outputs(schedule, map, names, args, context, outputs);
  // An empty json path means no schedule JSON was asked for.
  if (!json.empty()) outputs.stage(json, json_file_text(schedule_json(schedule)));
  // commit comes last, after every file has been staged, so a fail in the steps before it writes
  // none of them.
  outputs.commit();
}

}  // namespace zarnc
