// The fabric's tile numbering and the two transfer planners, point-to-point and
// multicast, that turn one transfer into timed sender and receiver rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "zarn/exchange/error.h"
#include "zarn/exchange/words.h"

namespace zarn::exchange {

/// Tiles of the `pelm` card.
inline constexpr std::size_t kPelmTileCount = 1472;

/// Physical tile number of `logical` on the `pelm` card: tiles pair up, 23
/// pairs make a column group, odd groups run backwards. Meaningful for 0 to
/// 1471, where it is a permutation (use `Topology::physical` for a checked
/// lookup).
[[nodiscard]] constexpr std::uint16_t pelm_logical_to_physical(std::uint16_t logical) noexcept {
  const unsigned pair = logical / 2U;
  const unsigned half = logical % 2U;
  const unsigned group = pair / 23U;
  unsigned row = pair % 23U;
  if (group % 2U == 1U) row = 22U - row;
  const unsigned low = (group / 2U) * 4U + group % 2U;
  return static_cast<std::uint16_t>(row * 64U + low + half * 2U);
}

/// Result of `Topology::point_to_point`.
struct Plan {
  /// The sending tile's row, ready for `patch_sender_address`.
  Row sender{};
  /// The receiving tile's row in unfinalized form: word 0 is the index (always
  /// 1) of the word that still needs the sender's physical tile number, words
  /// 1 to 8 are the row itself. Pass it to `finalize_point_receiver`.
  Row receiver{};

  friend bool operator==(const Plan&, const Plan&) = default;
};

/// Result of `Topology::multicast`.
struct MulticastPlan {
  /// The sending tile's row, ready for `patch_sender_address`.
  Row sender{};
  /// One normal (final) row per receiver, in the order of the receiver list.
  std::vector<Row> receivers;

  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

/// Maps logical tile numbers (what schedules use) to physical tile numbers
/// (what instruction words and the timing model use), and plans transfers.
///
/// Immutable once built and cheap to copy (copies share the map); any number
/// of threads may plan with one topology at once.
///
///   const Topology topology = Topology::pelm();
///   Result<Plan> plan = topology.point_to_point(0, 1, 16);
class Topology {
 public:
  /// The 1472-tile `pelm` card, numbered by `pelm_logical_to_physical`.
  [[nodiscard]] static Topology pelm();

  /// Number of tiles.
  [[nodiscard]] std::size_t tile_count() const noexcept { return logical_to_physical_->size(); }

  /// Physical tile numbers indexed by logical tile number.
  [[nodiscard]] std::span<const std::uint16_t> logical_to_physical() const noexcept { return *logical_to_physical_; }

  /// Physical number of `logical`, or `Tile(logical)` when it is not a tile.
  [[nodiscard]] Result<std::uint16_t> physical(std::uint16_t logical) const;

  /// Plans `count` 32-bit words from one tile to another: the send issues at
  /// cycle 112 - time_to_mux, the receiver's arrival delay waits for cycle 112.
  ///
  /// Checks, in order: `Count(count)` unless 1 <= count <= 4148;
  /// `DuplicateTile` when the tiles are equal; `Tile` for a tile out of range
  /// (sender first); Schedule("sender delay") when the send cycle cannot be
  /// encoded. Emits "assembled point-to-point exchange" (debug) on success.
  [[nodiscard]] Result<Plan> point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                            std::uint32_t count) const;

  /// Plans `count` words from one tile to every tile of `receivers` at once,
  /// the whole exchange delayed by `schedule_offset` cycles. The send issues at
  /// the earliest cycle at which every receiver's arrival cycle is
  /// non-negative, plus the offset.
  ///
  /// Checks, in order: `Count(count)`; `Tile` for the sender; `ReceiverSet`
  /// when `receivers` is empty or a receiver repeats, is the sender or is out
  /// of range; Schedule("multicast start cycle") when the send cycle exceeds
  /// 4095; Schedule("multicast receive cycle") when an arrival cycle does.
  /// Emits "assembled multicast exchange" (debug) on success.
  [[nodiscard]] Result<MulticastPlan> multicast(std::uint16_t sender_logical, std::span<const std::uint16_t> receivers,
                                                std::uint32_t count, std::uint32_t schedule_offset) const;

 private:
  explicit Topology(std::shared_ptr<const std::vector<std::uint16_t>> map) : logical_to_physical_(std::move(map)) {}

  std::shared_ptr<const std::vector<std::uint16_t>> logical_to_physical_;
};

}  // namespace zarn::exchange
