// Recording and replaying the resident placement of a repeated layer: GEMM
// rotations and owner tiles handed back in order, the checks that catch an
// instance straying from its template, and cursors shared across copies and threads.
#include "zarn/placement/resident_placement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"
#include "zarn/gemm/gemm_types.h"
#include "zarn/memory/memory_policy.h"
#include "zarn/placement/gemm_rotation.h"

namespace zarn {
namespace {

using placement::record_resident_placement;
using placement::record_resident_placement_with_transient_headroom;
using placement::resident_tile_rotation;
using testing::FailsWith;
using testing::HasValue;
using testing::IsOk;
using testing::resident;
using testing::schedule_of;

// Builds a 64×64×64 f16 GEMM config whose block dimensions all equal 64, over the given tile count
// and data window. The optional row count lets a test build a config whose placement key differs
// from the default one, as the 128-row config further down does.
BlockedGemmConfig gemm64(std::uint16_t tiles, std::uint32_t base, std::uint32_t limit, std::uint16_t rows = 64) {
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = 64,
                           .columns = 64,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 64,
                           .tile_count = tiles,
                           .data_base = base,
                           .data_limit = limit,
                           .data_type = GemmDataType::f16()};
}

// Sets only tile, rows and columns; every other BlockPlacement field keeps its default.
BlockPlacement block_on(std::uint16_t tile, std::uint16_t rows, std::uint16_t columns) {
  BlockPlacement b;
  b.tile = tile;
  b.rows = rows;
  b.columns = columns;
  return b;
}

TEST(Placement, repeated_resident_placement_replays_balanced_operation_sequence) {
  const MemoryPolicy base = MemoryPolicy::contiguous(0xA0000, 0xE8000);
  const BlockedGemmConfig config = gemm64(4, 0xA0000, 0xE8000);
  const std::vector<BlockPlacement> weights{block_on(0, 64, 64)};
  // The recorded parent already has one 4096-byte resident allocation at 0xA0000, which shapes the
  // rotation the recording session picks.
  const Schedule recorded_parent = schedule_of(4, {}, {resident(1, 0, 0xA0000, 4096)});
  ResidentPlacementTemplate layer;
  // Opens a recording session for three instances that writes its decisions into layer; layer must
  // outlive the session.
  ZARN_ASSERT_OK_AND_ASSIGN(recording, record_resident_placement(base, layer, recorded_parent, 3));
  // Tile 0 already holds 4096 bytes: the three instances' 8192-byte blocks go elsewhere.
  ZARN_ASSERT_OK_AND_ASSIGN(recorded, resident_tile_rotation(recorded_parent, config, weights, recording));
  // The fresh choice under the recorded parent is rotation 1, and this value becomes the
  // template's first GEMM decision.
  EXPECT_EQ(recorded, 1);
  EXPECT_THAT(recording.finish_resident_placement(), IsOk());
  // Exactly one decision exists because exactly one GEMM was issued, and it is keyed by the config
  // so that a replay can detect a change of shape.
  ASSERT_EQ(layer.decision_count(), 1U);
  EXPECT_EQ(layer.decision_at(0)->key, resident_placement_key(config));
  EXPECT_THAT(layer.decision_at(0)->bytes(), ::testing::ElementsAre(8192, 0, 0, 0));

  // The replayed parent differs; on tile 1 it would move a fresh choice away from rotation 1.
  for (const std::uint16_t tile : {std::uint16_t{2}, std::uint16_t{1}}) {
    // Tile 2 and tile 1 each give a replay parent different from the recorded one.
    SCOPED_TRACE(tile);
    const Schedule replay_parent = schedule_of(4, {}, {resident(1, tile, 0xA0000, 4096)});
    // Each pass opens its own replay session on the same template, so each one starts reading at
    // decision 0.
    ZARN_ASSERT_OK_AND_ASSIGN(replaying, base.replay_resident_placement(layer));
    // Replay returns the recorded rotation 1 whatever the parent now holds.
    EXPECT_THAT(resident_tile_rotation(replay_parent, config, weights, replaying), HasValue(recorded));
    // Finishing checks that the instance consumed exactly the recorded number of decisions.
    EXPECT_THAT(replaying.finish_resident_placement(), IsOk());
  }
  // The plain policy, outside any session, picks rotation 0 for the tile-1 parent. This shows that
  // the replay result above came from the template and not from a fresh choice.
  EXPECT_THAT(resident_tile_rotation(schedule_of(4, {}, {resident(1, 1, 0xA0000, 4096)}), config, weights, base),
              HasValue(0));
}

TEST(Placement, repeated_resident_placement_reserves_measured_transient_headroom) {
  const MemoryPolicy base = MemoryPolicy::contiguous(0xA0000, 0xB0000);
  const Schedule parent = schedule_of(2);
  ResidentPlacementTemplate layer;
  ZARN_ASSERT_OK_AND_ASSIGN(recording,
                            record_resident_placement_with_transient_headroom(base, layer, parent, 1, {4096, 0}));
  const std::vector<BlockPlacement> weights{block_on(0, 1, 64)};
  // With headroom reserved, the one-row GEMM is expected on rotation 1.
  EXPECT_THAT(resident_tile_rotation(parent, gemm64(2, 0xA0000, 0xB0000), weights, recording), HasValue(1));
  // rotation_signature lists the template's recorded rotations in issue order.
  EXPECT_EQ(layer.rotation_signature(), (std::vector<std::uint16_t>{1}));
}

TEST(Placement, repeated_resident_owner_replay_distributes_instances_across_tiles) {
  const MemoryPolicy base = MemoryPolicy::contiguous(0xA0000, 0xB0000);
  const ResidentOwnerKey key = ResidentOwnerKey::affine_layer_norm(128);
  ResidentPlacementTemplate layer;
  // Records over an eight-tile parent on behalf of four instances.
  ZARN_ASSERT_OK_AND_ASSIGN(recording, record_resident_placement(base, layer, schedule_of(8), 4));
  // While recording, the preferred tile 1 is taken as-is and stored.
  EXPECT_THAT(recording.select_repeated_resident_owner(key, 8, 1), HasValue(1));
  EXPECT_THAT(recording.finish_resident_placement(), IsOk());
  std::vector<std::uint16_t> tiles;
  for (std::size_t instance = 0; instance < 4; ++instance) {
    // Instance i of 4 replays with a shift of 8 × i / 4 = 2i tiles.
    ZARN_ASSERT_OK_AND_ASSIGN(replaying, base.replay_resident_placement_instance(layer, instance, 4));
    // The preferred tile 7 is ignored on replay; the result is the recorded tile 1 plus the shift.
    // For instance 3, that is 1 + 6 = 7.
    ZARN_ASSERT_OK_AND_ASSIGN(tile, replaying.select_repeated_resident_owner(key, 8, 7));
    tiles.push_back(tile);
    EXPECT_THAT(replaying.finish_resident_placement(), IsOk());
  }
  EXPECT_EQ(tiles, (std::vector<std::uint16_t>{1, 3, 5, 7}));
}

TEST(Placement, resident_placement_snapshot_has_independent_decisions) {
  const MemoryPolicy base = MemoryPolicy::contiguous(0xA0000, 0xB0000);
  ResidentPlacementTemplate layer;
  ZARN_ASSERT_OK_AND_ASSIGN(recording, record_resident_placement(base, layer, schedule_of(4), 1));
  ASSERT_THAT(recording.select_repeated_resident_owner(ResidentOwnerKey::affine_layer_norm(64), 4, 0), HasValue(0));
  // The snapshot gets its own decision lists.
  const ResidentPlacementTemplate snapshot = layer.snapshot();
  // The copy is what is under test: it shares the lists.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  const ResidentPlacementTemplate shared = layer;
  // replace_owner_decisions is callable on a const template, so the lists live behind shared
  // state. Changing the snapshot leaves layer at its recorded tile 0.
  snapshot.replace_owner_decisions({{ResidentOwnerKey::affine_layer_norm(64), 1}});
  EXPECT_EQ(layer.rotation_signature(), (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(snapshot.rotation_signature(), (std::vector<std::uint16_t>{1}));
  // A replacement made through the plain copy is seen by layer, because both share one set of
  // lists.
  shared.replace_owner_decisions({{ResidentOwnerKey::affine_layer_norm(64), 3}});
  EXPECT_EQ(layer.rotation_signature(), (std::vector<std::uint16_t>{3}));
  EXPECT_EQ(snapshot.rotation_signature(), (std::vector<std::uint16_t>{1}));
}

TEST(Placement, resident_placement_rejects_bad_sessions_and_strayed_instances) {
  const MemoryPolicy base = MemoryPolicy::contiguous(0xA0000, 0xE8000);
  const Schedule parent = schedule_of(4);
  ResidentPlacementTemplate empty;
  // A replay needs at least one recorded decision.
  EXPECT_THAT(base.replay_resident_placement(empty), FailsWith("SRAM allocation failed: cannot replay an empty "
                                                               "resident placement template"));
  // A recording session needs at least one instance.
  EXPECT_THAT(record_resident_placement(base, empty, parent, 0),
              FailsWith("SRAM allocation failed: resident placement template requires at least one instance"));
  // Three headroom entries against the parent's four tiles gives a count mismatch; the counts must
  // match.
  EXPECT_THAT(record_resident_placement_with_transient_headroom(base, empty, parent, 2, {0, 0, 0}),
              FailsWith("SRAM allocation failed: repeated resident placement has 3 transient-headroom entries for 4 "
                        "tiles"));
  const ResidentOwnerKey owner = ResidentOwnerKey::affine_layer_norm(64);
  // With 4 tiles, valid preferred tiles are 0 to 3. The same check applies inside a recording
  // session, as shown below.
  EXPECT_THAT(base.select_repeated_resident_owner(owner, 4, 4),
              FailsWith("SRAM allocation failed: resident owner selection has an invalid tile"));

  // Two GEMMs recorded.
  const BlockedGemmConfig config = gemm64(4, 0xA0000, 0xE8000);
  const std::vector<BlockPlacement> weights{block_on(0, 64, 64)};
  ResidentPlacementTemplate layer;
  // The two calls below record GEMM decisions 0 and 1.
  ZARN_ASSERT_OK_AND_ASSIGN(recording, record_resident_placement(base, layer, parent, 2));
  ASSERT_THAT(resident_tile_rotation(parent, config, weights, recording), IsOk());
  ASSERT_THAT(resident_tile_rotation(parent, config, weights, recording), IsOk());
  EXPECT_THAT(recording.select_repeated_resident_owner(owner, 4, 4),
              FailsWith("SRAM allocation failed: resident owner selection has an invalid tile"));
  EXPECT_THAT(recording.finish_resident_placement(), IsOk());

  // Instance indices run from 0 to count − 1, so index 4 of 4 is out of range.
  EXPECT_THAT(base.replay_resident_placement_instance(layer, 4, 4),
              FailsWith("SRAM allocation failed: resident placement replay instance is out of range"));
  // An instance that issues one GEMM fewer.
  ZARN_ASSERT_OK_AND_ASSIGN(short_instance, base.replay_resident_placement(layer));
  ASSERT_THAT(resident_tile_rotation(parent, config, weights, short_instance), IsOk());
  // The message reports consumed and expected counts as GEMM/owner pairs; here one GEMM was
  // consumed and two were expected.
  EXPECT_THAT(short_instance.finish_resident_placement(),
              FailsWith("SRAM allocation failed: resident placement instance consumed 1/0 GEMM/owner decisions, "
                        "expected 2/0"));
  // One that issues a GEMM of another shape, then one too many, then an owner never recorded.
  ZARN_ASSERT_OK_AND_ASSIGN(strayed, base.replay_resident_placement(layer));
  const BlockedGemmConfig taller = gemm64(4, 0xA0000, 0xE8000, 128);
  // Operation 0 was recorded with the 64-row key, so the 128-row key is rejected.
  EXPECT_THAT(resident_tile_rotation(parent, taller, weights, strayed),
              FailsWith(fmt::format("SRAM allocation failed: resident placement operation 0 changed from {} to {}",
                                    resident_placement_key(config), resident_placement_key(taller))));
  // The failed call still advanced the cursor, so this call is checked against decision 1 and
  // passes.
  ASSERT_THAT(resident_tile_rotation(parent, config, weights, strayed), IsOk());
  // Two GEMM decisions were recorded, so a third call at index 2 has nothing to match.
  EXPECT_THAT(resident_tile_rotation(parent, config, weights, strayed),
              FailsWith("SRAM allocation failed: resident placement instance has an unexpected operation at index 2"));
  // No owner decisions were recorded in layer, so owner index 0 is unexpected.
  EXPECT_THAT(strayed.select_repeated_resident_owner(owner, 4, 0),
              FailsWith("SRAM allocation failed: resident placement instance has an unexpected owner at index 0"));

  // Owners replayed with another key.
  ResidentPlacementTemplate owners;
  ZARN_ASSERT_OK_AND_ASSIGN(owner_recording, record_resident_placement(base, owners, parent, 1));
  ASSERT_THAT(owner_recording.select_repeated_resident_owner(owner, 4, 2), HasValue(2));
  ZARN_ASSERT_OK_AND_ASSIGN(owner_replay, base.replay_resident_placement(owners));
  // Owner decisions are keyed too. A replay asking for 32 bytes where 64 were recorded fails, even
  // though the preferred tile matches.
  EXPECT_THAT(owner_replay.select_repeated_resident_owner(ResidentOwnerKey::affine_layer_norm(32), 4, 2),
              FailsWith("SRAM allocation failed: resident owner 0 changed from ResidentOwnerKey { kind: "
                        "AffineLayerNorm, bytes: 64 } to ResidentOwnerKey { kind: AffineLayerNorm, bytes: 32 }"));

  // Recording again starts from an empty template.
  ZARN_ASSERT_OK_AND_ASSIGN(again, record_resident_placement(base, layer, parent, 1));
  // Starting a new recording clears the template's earlier decisions.
  EXPECT_EQ(layer.decision_count(), 0U);
  EXPECT_THAT(again.finish_resident_placement(), IsOk());
}

TEST(Placement, recording_a_decision_out_of_order_fails) {
  const MemoryPolicy base = MemoryPolicy::contiguous(0xA0000, 0xE8000);
  ResidentPlacementTemplate layer;
  ZARN_ASSERT_OK_AND_ASSIGN(recording, record_resident_placement(base, layer, schedule_of(4), 1));
  // Another writer put a decision in the template behind the session's back.
  ASSERT_TRUE(layer.append_owner_decision_at(0, {ResidentOwnerKey::affine_layer_norm(8), 0}));
  // The session's owner write at index 0 finds the slot taken and fails.
  EXPECT_THAT(recording.select_repeated_resident_owner(ResidentOwnerKey::affine_layer_norm(8), 4, 1),
              FailsWith("SRAM allocation failed: resident owner template was recorded out of order"));
  const std::vector<BlockPlacement> weights{block_on(0, 64, 64)};
  // The same happens for the GEMM list, which has a separate index from the owner list.
  ASSERT_TRUE(layer.append_decision_at(0, {}));
  EXPECT_THAT(resident_tile_rotation(schedule_of(4), gemm64(4, 0xA0000, 0xE8000), weights, recording),
              FailsWith("SRAM allocation failed: resident placement template was recorded out of order"));
}

// Copies of one policy handed to several threads share the cursors: recording
// from four threads in turn fills one template in issue order, and a replay
// from all threads at once hands every recorded decision out exactly once.
TEST(Placement, copies_of_one_recording_policy_share_cursors_across_threads) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kPerThread = 16;
  constexpr std::uint16_t kTiles = 8;
  const ResidentOwnerKey key = ResidentOwnerKey::affine_layer_norm(64);
  const MemoryPolicy base = MemoryPolicy::contiguous(0xA0000, 0xB0000);
  ResidentPlacementTemplate layer;
  // Two instances, so the replay below can use instance 1 of 2.
  ZARN_ASSERT_OK_AND_ASSIGN(recording, record_resident_placement(base, layer, schedule_of(kTiles), 2));
  // A ticket counter forces the threads to record one at a time in global slot order.
  std::atomic<std::size_t> turn{0};
  std::vector<std::vector<int>> recorded(kThreads, std::vector<int>(kPerThread, -1));
  {
    // The jthreads join when this block ends, so recorded is complete before it is checked.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      // Each thread captures its own copy of the recording policy. The test relies on all copies
      // sharing one cursor into layer.
      threads.emplace_back([&, t, policy = recording] {
        for (std::size_t i = 0; i < kPerThread; ++i) {
          // Slots interleave the threads: thread t takes slots t, t + 4, t + 8 and so on. For
          // example, thread 1 at i = 2 takes slot 9.
          const std::size_t slot = i * kThreads + t;
          while (turn.load(std::memory_order_acquire) != slot) std::this_thread::yield();
          // The preferred tile slot / 8 gives tile 0 for slots 0 to 7 and tile 7 for slots 56 to
          // 63; slot 9 gets tile 1.
          const auto tile = policy.select_repeated_resident_owner(key, kTiles, static_cast<std::uint16_t>(slot / 8));
          // A failed selection is stored as -1, which never equals an expected tile.
          recorded[t][i] = tile ? *tile : -1;
          // The release store pairs with the acquire load, handing the next slot to the thread
          // that owns it.
          turn.store(slot + 1, std::memory_order_release);
        }
      });
    }
  }
  for (std::size_t t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < kPerThread; ++i) EXPECT_EQ(recorded[t][i], static_cast<int>((i * kThreads + t) / 8));
  }
  std::vector<std::uint16_t> expected_signature;
  for (std::size_t slot = 0; slot < kThreads * kPerThread; ++slot) {
    expected_signature.push_back(static_cast<std::uint16_t>(slot / 8));
  }
  // The 64 owner decisions are in slot order, matching the order the turn counter enforced.
  EXPECT_EQ(layer.rotation_signature(), expected_signature);
  EXPECT_THAT(recording.finish_resident_placement(), IsOk());

  // Instance 1 of 2 shifts every owner by 8 × 1 / 2 = 4 tiles, in whatever
  // order the threads take the decisions.
  ZARN_ASSERT_OK_AND_ASSIGN(replaying, base.replay_resident_placement_instance(layer, 1, 2));
  std::vector<std::vector<int>> replayed(kThreads);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, policy = replaying] {
        for (std::size_t i = 0; i < kPerThread; ++i) {
          // No turn order is used here: the threads race, and each call takes whichever decision
          // the shared cursor hands out.
          const auto tile = policy.select_repeated_resident_owner(key, kTiles, 0);
          replayed[t].push_back(tile ? *tile : -1);
        }
      });
    }
  }
  std::vector<int> all;
  for (const auto& row : replayed) all.insert(all.end(), row.begin(), row.end());
  std::vector<int> expected;
  expected.reserve(expected_signature.size());
  // Recorded tile 7 replays as (7 + 4) % 8 = 3.
  for (const std::uint16_t tile : expected_signature) expected.push_back((tile + 4) % kTiles);
  // The order is arbitrary, but each shifted decision must come out exactly once across all
  // threads.
  EXPECT_THAT(all, ::testing::UnorderedElementsAreArray(expected));
  EXPECT_THAT(replaying.finish_resident_placement(), IsOk());
}

}  // namespace
}  // namespace zarn
