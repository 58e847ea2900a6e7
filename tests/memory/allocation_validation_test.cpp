// The allocation-list check against a brute-force reference that compares
// every pair of allocations.
#include "zarn/memory/allocation_validation.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"

namespace zarn {
namespace {

using testing::alloc;
using testing::resident;

std::string users_of(TensorId tensor) { return fmt::format("u{}", tensor.value); }

/// The first violation by definition, without any sweep: list-order checks
/// first, then the earliest start (by tile, phase, list position) that shares
/// a byte with an allocation started before it and still live; of those, the
/// one below it in (address, position) order, else the lowest above it.
/// Returns the full message, except for unbacked aliases, whose message is
/// cut after the source tensor.
std::optional<std::string> reference_error(const std::vector<Allocation>& all, std::uint16_t tile_count) {
  const auto empty = [](const Allocation& a) { return a.size == 0 || a.live_from >= a.live_until; };
  for (const Allocation& a : all) {
    if (a.tile >= tile_count) {
      return fmt::format("tensor {} is allocated on tile {}, outside the {}-tile schedule", a.tensor.value, a.tile,
                         tile_count);
    }
    if (std::uint64_t{a.address} + a.size > 0xFFFF'FFFFU) {
      return fmt::format("tensor {} allocation address overflows on tile {}", a.tensor.value, a.tile);
    }
    if (empty(a) || !a.kind.is_home_alias()) continue;
    const bool backed = std::any_of(all.begin(), all.end(), [&](const Allocation& h) {
      return h.tensor == a.kind.source && h.tile == a.tile && h.kind.has_home_address() && h.address <= a.address &&
             h.end() >= a.end() && h.live_from <= a.live_from && h.live_until >= a.live_until;
    });
    if (!backed) {
      return fmt::format("tensor {} alias 0x{:x}..0x{:x}@{}..{} on tile {} is not backed by source tensor {}",
                         a.tensor.value, a.address, a.end(), a.live_from, a.live_until, a.tile, a.kind.source.value);
    }
  }
  std::vector<std::size_t> swept;
  for (std::size_t p = 0; p < all.size(); ++p) {
    if (!empty(all[p]) && !all[p].kind.is_home_alias()) swept.push_back(p);
  }
  std::sort(swept.begin(), swept.end(), [&](std::size_t x, std::size_t y) {
    return std::tie(all[x].tile, all[x].live_from, x) < std::tie(all[y].tile, all[y].live_from, y);
  });
  for (std::size_t i = 0; i < swept.size(); ++i) {
    const Allocation& a = all[swept[i]];
    std::optional<std::size_t> below;
    std::optional<std::size_t> above;
    for (std::size_t j = 0; j < i; ++j) {
      const Allocation& b = all[swept[j]];
      if (b.tile != a.tile || b.live_until <= a.live_from || b.address >= a.end() || a.address >= b.end()) continue;
      if (std::tie(b.address, swept[j]) < std::tie(a.address, swept[i])) {
        below = swept[j];
      } else if (!above || std::tie(b.address, swept[j]) < std::tie(all[*above].address, *above)) {
        above = swept[j];
      }
    }
    if (!below && !above) continue;
    const Allocation& b = all[below ? *below : *above];
    return fmt::format(
        "live tensors {} ({}; {}) and {} ({}; {}) overlap on tile {}: 0x{:x}..0x{:x} at phases {}..{} "
        "and 0x{:x}..0x{:x} at phases {}..{}",
        a.tensor.value, a.kind, users_of(a.tensor), b.tensor.value, b.kind, users_of(b.tensor), a.tile, a.address,
        a.end(), a.live_from, a.live_until, b.address, b.end(), b.live_from, b.live_until);
  }
  return std::nullopt;
}

/// Random lists on a few tiles, crowded enough that about half collide. Most
/// allocations have a tensor of their own, so a message names its offenders;
/// one in eight reuses an earlier tensor, which gives aliases several homes.
/// `phase_base` shifts every finite phase (huge values take the unpacked keys)
/// and `phase_step` spreads them (wide spreads are sorted, not counted).
std::vector<Allocation> random_list(std::mt19937_64& rng, std::size_t phase_base, std::size_t phase_step) {
  const auto draw = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  std::vector<Allocation> list;
  const std::size_t count = draw(1, 40);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = phase_base + draw(0, 12) * phase_step;
    const std::size_t until = draw(0, 9) == 0 ? kLiveForever : from + draw(0, 5) * phase_step;
    const std::size_t tensor = i > 0 && draw(0, 7) == 0 ? list[draw(0, i - 1)].tensor.value : 100 + i;
    Allocation a = alloc(tensor, static_cast<std::uint16_t>(draw(0, 2)), static_cast<std::uint32_t>(draw(0, 40) * 16),
                         static_cast<std::uint32_t>(draw(0, 6) * 8), from, until);
    const std::size_t shape = draw(0, 199);
    if (shape == 0) a.tile = 3;                // outside the 3-tile schedule
    if (shape == 1) a.address = 0xFFFF'FFF0U;  // end past 32 bits (most sizes)
    if (shape >= 2 && shape < 30) a.kind = AllocationKind::exchange_staging(from);
    if (shape >= 30 && shape < 50 && i > 0) {
      // An alias of an earlier allocation's tensor, usually inside it.
      const Allocation& source = list[draw(0, i - 1)];
      a.kind = AllocationKind::home_alias(source.tensor);
      a.tile = source.tile;
      a.address = source.address + static_cast<std::uint32_t>(draw(0, 2) * 8);
      a.size = std::min<std::uint32_t>(a.size, source.size);
      a.live_from = source.live_from + draw(0, 1) * phase_step;
      a.live_until = std::min(source.live_until, a.live_from + draw(0, 4) * phase_step);
    }
    list.push_back(a);
  }
  return list;
}

TEST(AllocationListValidation, MatchesPairwiseReferenceIncludingTheFirstError) {
  std::mt19937_64 rng(0x73776565702d6b65ULL);
  // Small phases (packed keys, counted into order), phases spread too far to
  // count (sorted), and phases too wide to pack.
  const std::pair<std::size_t, std::size_t> phase_shapes[] = {{0, 1}, {0, 100'000}, {std::size_t{1} << 62, 1}};
  for (const auto& [phase_base, phase_step] : phase_shapes) {
    int passed = 0;
    int overlaps = 0;
    int list_errors = 0;
    for (int trial = 0; trial < 1500; ++trial) {
      const auto list = random_list(rng, phase_base, phase_step);
      const auto expected = reference_error(list, 3);
      const auto result = validate_allocation_list(list, 3, users_of);
      SCOPED_TRACE(fmt::format("base {} step {} trial {}", phase_base, phase_step, trial));
      if (!expected) {
        ASSERT_TRUE(result.has_value()) << result.error().message();
        ++passed;
        continue;
      }
      ASSERT_FALSE(result.has_value()) << *expected;
      ASSERT_EQ(result.error().message().substr(0, std::string("SRAM allocation failed: ").size() + expected->size()),
                "SRAM allocation failed: " + *expected);
      (expected->starts_with("live") ? overlaps : list_errors) += 1;
    }
    // Every outcome is well represented, so the comparison means something.
    EXPECT_GT(passed, 300);
    EXPECT_GT(overlaps, 300);
    EXPECT_GT(list_errors, 100);
  }
}

TEST(AllocationListValidation, MatchesPairwiseReferenceOnCrowdedTiles) {
  // Thousands of allocations on one tile, so the live set spans several words
  // and levels: slots reused by disjoint lifetimes in groups of phases, and
  // residents below them. One allocation is then widened by a few bytes, into
  // its neighbour's slot; whether they meet depends on their lifetimes.
  std::mt19937_64 rng(0x63726f7764656421ULL);
  const auto draw = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  constexpr std::size_t kSlots = 700;
  std::vector<Allocation> sound;
  for (std::size_t k = 0; k < 3 * kSlots; ++k) {
    const std::size_t group = k / kSlots;
    const std::size_t from = 10 * group + draw(0, 4);
    sound.push_back(
        alloc(100 + k, 0, static_cast<std::uint32_t>(0x10000 + (k % kSlots) * 16), 16, from, from + draw(1, 5)));
  }
  for (std::size_t k = 0; k < 300; ++k) sound.push_back(resident(5000 + k, 0, static_cast<std::uint32_t>(k * 32), 32));
  std::shuffle(sound.begin(), sound.end(), rng);
  ASSERT_THAT(validate_allocation_list(sound, 1, users_of), testing::IsOk());
  int overlaps = 0;
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<Allocation> list = sound;
    list[draw(0, list.size() - 1)].size += static_cast<std::uint32_t>(draw(1, 20));
    const auto expected = reference_error(list, 1);
    const auto result = validate_allocation_list(list, 1, users_of);
    if (!expected) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      continue;
    }
    ++overlaps;
    EXPECT_THAT(result, testing::FailsWith("SRAM allocation failed: " + *expected));
  }
  EXPECT_GT(overlaps, 3);
}

TEST(AllocationListValidation, ReportsTheNeighbourBelowBeforeTheOneAbove) {
  // Tensor 3 starts last and touches both live neighbours; the one below it in
  // address order is named.
  const std::vector<Allocation> list = {alloc(1, 0, 0x100, 0x40, 0, 4), alloc(2, 0, 0x180, 0x40, 0, 4),
                                        alloc(4, 0, 0x140, 0x40, 0, 2), alloc(3, 0, 0x13f, 0x42, 2, 3)};
  EXPECT_THAT(validate_allocation_list(list, 1, nullptr),
              testing::FailsWith("SRAM allocation failed: live tensors 3 (Home; ) and 1 (Home; ) overlap on tile 0: "
                                 "0x13f..0x181 at phases 2..3 and 0x100..0x140 at phases 0..4"));
  const std::vector<Allocation> above_only = {resident(1, 0, 0x180, 0x40), alloc(3, 0, 0x140, 0x41, 7, 8)};
  EXPECT_THAT(validate_allocation_list(above_only, 1, nullptr),
              testing::FailsWith("SRAM allocation failed: live tensors 3 (Home; ) and 1 (Home; ) overlap on tile 0: "
                                 "0x140..0x181 at phases 7..8 and 0x180..0x1c0 at phases 0..18446744073709551615"));
}

TEST(AllocationListValidation, ResultIsTheSameAtEveryThreadCount) {
  // Every tile of the processor holds residents and reused transient slots:
  // 67712 allocations, so that the list is read in many chunks.
  constexpr std::uint16_t kTiles = 1472;
  std::vector<Allocation> sound;
  for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
    sound.push_back(resident(1, tile, 0x1000, 0x100));
    for (std::size_t k = 0; k < 45; ++k) {
      sound.push_back(alloc(2 + k, tile, static_cast<std::uint32_t>(0x2000 + (k % 3) * 0x40), 0x40, k / 3, k / 3 + 1));
    }
  }
  // Collisions on tiles 1400 and 300, the higher tile first in the list: the
  // lowest tile's is reported.
  std::vector<Allocation> faulty = sound;
  faulty.insert(faulty.begin(), alloc(90, 1400, 0x10f0, 0x20, 3, 4));
  faulty.push_back(alloc(91, 300, 0x2070, 0x20, 2, 3));
  const std::string expected =
      "SRAM allocation failed: live tensors 91 (Home; u91) and 9 (Home; u9) overlap on tile 300: 0x2070..0x2090 at "
      "phases 2..3 and 0x2040..0x2080 at phases 2..3";
  // List errors far apart, in separate stretches of a long list: the earliest
  // in list order is reported, whether it is an alias or a tile out of range.
  std::vector<Allocation> unbacked_first = sound;
  unbacked_first[12000] = alloc(92, 7, 0x1000, 0x10, 0, 1);
  unbacked_first[12000].kind = AllocationKind::home_alias(TensorId(2));
  unbacked_first[17000].tile = kTiles;
  std::vector<Allocation> outside_first = unbacked_first;
  outside_first[5000].tile = kTiles + 5;
  for (const int threads : {1, 2, 7}) {
    SCOPED_TRACE(threads);
    EXPECT_THAT(validate_allocation_list(sound, kTiles, users_of, threads), testing::IsOk());
    EXPECT_THAT(validate_allocation_list(faulty, kTiles, users_of, threads), testing::FailsWith(expected));
    const auto unbacked = validate_allocation_list(unbacked_first, kTiles, users_of, threads);
    ASSERT_FALSE(unbacked.has_value());
    EXPECT_THAT(unbacked.error().message(),
                ::testing::StartsWith("SRAM allocation failed: tensor 92 alias 0x1000..0x1010@0..1 on tile 7 is not "
                                      "backed by source tensor 2 (local: 0x2000..0x2040@0..1 Home; global: tile0:"));
    EXPECT_THAT(validate_allocation_list(outside_first, kTiles, users_of, threads),
                testing::FailsWith(fmt::format("SRAM allocation failed: tensor {} is allocated on tile 1477, outside "
                                               "the 1472-tile schedule",
                                               outside_first[5000].tensor.value)));
  }
}

}  // namespace
}  // namespace zarn
