// The residual add of one FP16 row-sharded matrix into another, in place.
#pragma once

#include <span>
#include <vector>

#include "zarn/rowwise/row_shards.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn::rowwise {

/// Appends an exchange phase that stages every source shard held on another
/// tile into its destination tile's exchange window, and a compute phase of
/// one "add_f16" per destination shard that adds the source into it. Each
/// destination is paired with the first source covering the same rows. No
/// allocation is created or changed; returns the destination list.
///
/// Sources staged on one tile are laid one after another in its window, and
/// nothing live on that tile during the two phases may occupy those bytes.
///
/// Errors (the schedule unchanged): "row-sharded add requires matching
/// non-empty inputs"; "row-sharded add source is missing"; "row-sharded add
/// inputs have incompatible columns"; a shard on a tile outside the schedule;
/// "row-sharded add source exceeds the exchange window" when a tile's staged
/// sources do not fit in it; staged bytes in use on the destination tile.
[[nodiscard]] Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination, std::span<const RowShardPlacement> source);

}  // namespace zarn::rowwise
