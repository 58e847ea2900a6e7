// What zarnc prints about a compiled schedule, and the schedule as JSON.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "zarn/graph/compile.h"
#include "zarn/schedule/schedule.h"

namespace zarnc {

/// An address as "0x" and lower-case hexadecimal digits, as every message prints it.
[[nodiscard]] std::string hex(std::uint32_t value);

/// The compile summary: phases, transfers, allocations by kind, the per-tile peak of data
/// against the bytes of the options' data arenas, the per-tile peak of the exchange window
/// on a line of its own, and the compile time.
[[nodiscard]] std::string schedule_summary(const zarn::Schedule& schedule, const zarn::CompilerOptions& options,
                                           double compile_milliseconds);

/// The whole schedule (layouts, phases, allocations, peak SRAM) as JSON. Keys keep a
/// fixed order and numbers print exactly, so equal schedules give identical text.
[[nodiscard]] nlohmann::ordered_json schedule_json(const zarn::Schedule& schedule);

/// `json` as the text of a schedule file: one-space indents and a final newline.
[[nodiscard]] std::string json_file_text(const nlohmann::ordered_json& json);

/// A schedule's allocations grouped by tile, each tile's in list order: tile
/// t's positions are `of(t)`. Allocations on tiles outside the schedule are
/// left out. Lets a per-tile sweep over a deep model run on every thread.
class AllocationsByTile {
 public:
  explicit AllocationsByTile(const zarn::Schedule& schedule);
  [[nodiscard]] std::span<const std::size_t> of(std::size_t tile) const {
    return std::span<const std::size_t>(positions_).subspan(start_[tile], start_[tile + 1] - start_[tile]);
  }

 private:
  std::vector<std::size_t> start_;
  std::vector<std::size_t> positions_;
};

/// Prints, over the tiles holding data, the largest and the mean per-tile peak
/// of allocated bytes live at once (aliases share their source's bytes and are
/// not counted again), and the tile of the largest; tiles are swept on up to
/// `threads` threads (0: all cores), with the same figures at every count.
void print_sram_peak(const zarn::Schedule& schedule, int threads);

}  // namespace zarnc
