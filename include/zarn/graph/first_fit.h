// First-fit placement over the regions already placed on one tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zarn/memory/allocation.h"
#include "zarn/support/checked.h"
#include "zarn/support/error.h"

namespace zarn {

/// The regions placed on one tile, in address order, cut into small blocks,
/// and the blocks in small groups. Blocks and groups carry summaries of a run
/// of regions (first start, latest end, earliest and latest `live_from` and
/// `live_until`, the widest hole a sweep in address order meets between
/// them), so a search passes over a whole run of regions that are dead, not
/// yet born or below the candidate after one look at its summary, and passes a
/// run of regions that are all live alongside the new one, with no hole the
/// new region fits in, in one step.
///
/// Two shortcuts keep a search from growing with the regions a deep stack
/// leaves behind. A region that overlaps in time every region placed so far
/// (a weight, live from the first phase) only needs the union of their
/// addresses, kept as a short list of merged spans. Every other search sweeps
/// only the regions still live at a horizon at or before its lifetime's start:
/// the horizon follows the placements up, cutting the dead regions out, and a
/// search starting earlier moves it back down (rebuilding the blocks, which is
/// why `find`, though const, may reorganise them: a TileRegions belongs to one
/// thread at a time). Both give the address the sweep over every region gives.
///
///     TileRegions tile;
///     auto at = first_fit(tile, 512, 0, 2, 32, arenas);  // Result<optional<u32>>
///     if (at && *at) tile.insert(**at, 512, 0, 2);
class TileRegions {
 public:
  /// The lowest multiple of `alignment` in `arena` at which `size` bytes
  /// collide with no region live during [live_from, live_until); nothing when
  /// the arena has no such room; "address overflow" when a candidate's end
  /// does not fit in 32 bits. The same address as a scan over every region
  /// in placement order that restarts after each conflict.
  [[nodiscard]] Result<std::optional<std::uint32_t>> find(std::uint32_t size, std::size_t live_from,
                                                          std::size_t live_until, std::uint32_t alignment,
                                                          const MemoryArena& arena) const;

  /// Records a placed region (any arena).
  void insert(std::uint32_t address, std::uint32_t size, std::size_t live_from, std::size_t live_until);

  /// Number of regions recorded.
  [[nodiscard]] std::size_t size() const { return regions_.size(); }

 private:
  struct Region {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::size_t live_from = 0;
    std::size_t live_until = 0;
  };
  /// A run of regions consecutive in start order, as a search sees it.
  struct Summary {
    std::uint32_t first_start = 0;
    std::uint32_t max_end = 0;
    /// Widest hole between a region's start and the latest end before it, at
    /// most: exact for a block, an upper bound for a group.
    std::uint32_t max_gap = 0;
    std::size_t min_from = 0;
    std::size_t max_from = 0;
    std::size_t min_until = 0;
    std::size_t max_until = 0;

    /// Takes in the bounds of `r` (not the hole below it).
    void widen(const Region& r);
    /// Takes in the regions of `upper`, which all start at or above this run's.
    void extend(const Summary& upper);
  };
  struct Block {
    Summary summary;
    std::vector<Region> regions;  ///< ordered by start

    void summarise();
  };
  struct Search;

  /// A set of regions in blocks and groups, and the sweep over them.
  class Blocks {
   public:
    [[nodiscard]] Result<std::optional<std::uint32_t>> find(std::uint32_t size, std::size_t live_from,
                                                            std::size_t live_until, std::uint32_t alignment,
                                                            const MemoryArena& arena) const;
    void insert(const Region& region);
    /// Replaces the contents with `sorted` (ordered by start) in half-full blocks.
    void assign(const std::vector<Region>& sorted);
    /// Appends the regions live after `horizon`, in start order, to `out`.
    void collect_live_after(std::size_t horizon, std::vector<Region>& out) const;
    [[nodiscard]] std::size_t size() const { return count_; }

   private:
    void summarise_groups(std::size_t first_block);

    std::vector<Block> blocks_;    ///< ordered by first start
    std::vector<Summary> groups_;  ///< group g summarises blocks kGroupBlocks g .. kGroupBlocks (g + 1) - 1
    std::size_t count_ = 0;
  };
  /// Addresses [start, end) some region covers; spans neither overlap nor touch.
  struct Span {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
  };

  [[nodiscard]] std::optional<std::uint32_t> find_in_cover(std::uint32_t first, std::uint32_t size,
                                                           std::uint32_t alignment, const MemoryArena& arena) const;
  void cover(std::uint32_t start, std::uint32_t end);

  void cut_back(std::size_t horizon) const;

  std::vector<Region> regions_;  ///< every region, in placement order
  /// The regions with `live_until` past `horizon_`.
  mutable Blocks recent_;
  mutable std::size_t horizon_ = 0;
  /// Regions placed since the horizon last moved up, not counting those the
  /// union answered, and the earliest `live_from` among them.
  std::size_t window_count_ = 0;
  std::size_t window_from_ = kLiveForever;
  std::vector<Span> cover_;  ///< the union of every non-empty region, by address
  std::size_t min_until_ = kLiveForever;
  std::size_t max_from_ = 0;
  std::uint32_t max_end_ = 0;
  bool has_empty_ = false;  ///< some region has no bytes
};

/// First fit over `arenas` in order: the address `TileRegions::find` gives in
/// the first arena with room, or nothing when none has room.
[[nodiscard]] Result<std::optional<std::uint32_t>> first_fit(const TileRegions& tile, std::uint32_t size,
                                                             std::size_t live_from, std::size_t live_until,
                                                             std::uint32_t alignment,
                                                             const std::vector<MemoryArena>& arenas);

}  // namespace zarn
