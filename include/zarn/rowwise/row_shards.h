// Row shards of FP16 matrices, the lifetime editors composition code applies to
// the tensors it places, and the chooser of shard heights that fit free SRAM.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zarn/memory/allocation.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"
#include "zarn/support/ids.h"

namespace zarn::rowwise {

/// One tile's shard of a row-sharded FP16 matrix: rows `row_start` ..
/// `row_start` + `rows` of a `columns`-wide matrix, stored as tensor `tensor`
/// in `rows` × `columns` × 2 bytes from `address` on `tile`.
///
/// A list of shards describes a whole matrix when, in list order, the shards
/// cover rows 0, 1, ... without gap or overlap and share one column count.
struct RowShardPlacement {
  std::uint16_t tile = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  TensorId tensor{};
  std::uint32_t address = 0;

  friend constexpr bool operator==(const RowShardPlacement&, const RowShardPlacement&) = default;
};

/// Ends, at the schedule's current phase count, the open-ended `Home` and
/// `HomeAlias` storage of `tensors` and of every tensor tied to them by alias
/// records (transitively). Staging allocations and allocations that already
/// end are left alone; so is unrelated storage that happens to share addresses.
///
/// Errors (the schedule unchanged): "cannot end unknown tensor {}" for a tensor
/// without allocations; "tensor cannot end before an alias becomes live" when
/// an allocation to end starts at or after the end phase.
[[nodiscard]] Result<void> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors);

/// `make_tensors_resident_since` from the first allocation.
[[nodiscard]] Result<void> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors);

/// Makes every `Home` and `HomeAlias` allocation of `tensors` at or after list
/// position `start` resident (live from phase 0, never ending).
///
/// Moving an allocation's start back to phase 0 would give it bytes that other
/// storage used in the earlier phases; the call refuses instead of creating
/// such an overlap.
///
/// Errors (the schedule unchanged): "resident allocation start is out of
/// range"; "newly appended tensors must not have allocations before
/// allocation_start" when a tensor has an allocation before `start`; "cannot
/// retain unknown tensor {}"; `Memory` "cannot make tensor {} resident on tile
/// {}: 0x{}..0x{} holds tensor {} at phases {}..{}" for the overlap.
[[nodiscard]] Result<void> make_tensors_resident_since(Schedule& schedule, std::size_t start,
                                                       std::span<const TensorId> tensors);

/// The shard height (rows of the tallest shard) of the fewest-shard split of a
/// `rows` × `columns` FP16 matrix for which `copies` copies, all live at once
/// after the schedule's last phase, fit in the free SRAM of `arenas`, with no
/// shard taller than `maximum_rows`. The shards of one copy go to distinct
/// tiles. Nothing when a size is 0, there are no arenas or no split fits.
[[nodiscard]] std::optional<std::uint16_t> choose_row_shard_rows_for_copies_in_arenas(
    const Schedule& schedule, std::uint16_t rows, std::uint16_t columns, std::uint16_t maximum_rows, std::size_t copies,
    std::span<const MemoryArena> arenas);

/// The chooser itself. With `colocated` set, all copies of one shard share a
/// tile and different shards take different tiles; the list then gives each
/// shard's tile in shard order (it is empty otherwise).
[[nodiscard]] std::optional<std::pair<std::uint16_t, std::vector<std::uint16_t>>> choose_row_shard_rows_for_copies_impl(
    const Schedule& schedule, std::uint16_t rows, std::uint16_t columns, std::uint16_t maximum_rows, std::size_t copies,
    std::span<const MemoryArena> arenas, bool colocated);

}  // namespace zarn::rowwise

template <>
struct fmt::formatter<zarn::rowwise::RowShardPlacement> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zarn::rowwise::RowShardPlacement& s, Ctx& ctx) const {
    return fmt::format_to(ctx.out(),
                          "RowShardPlacement {{ tile: {}, row_start: {}, rows: {}, columns: {}, tensor: {}, "
                          "address: 0x{:x} }}",
                          s.tile, s.row_start, s.rows, s.columns, s.tensor, s.address);
  }
};
