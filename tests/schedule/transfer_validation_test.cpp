// Transfer validation against a plain reference: every pair compared, the
// faults taken in list order.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zarn/schedule/schedule.h"

namespace zarn {
namespace {

/// The error `validate_transfers` must give, found the slow way: the first
/// transfer that is malformed or repeats an earlier target, then any two
/// staging ranges on one tile that share a byte.
std::optional<std::string> reference(const std::vector<Transfer>& transfers) {
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& t = transfers[i];
    if (t.source_tile == t.destination_tile || t.bytes == 0) return "invalid configuration: invalid exchange transfer";
    if (t.staging_address && *t.staging_address % 4 != 0) {
      return "invalid configuration: exchange staging address is not word aligned";
    }
    if (t.staging_address && std::uint64_t{*t.staging_address} + t.bytes > 0xffffffffULL) {
      return "SRAM allocation failed: exchange staging address overflow";
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (transfers[j].tensor == t.tensor && transfers[j].destination_tile == t.destination_tile) {
        return "invalid configuration: multiple sends target one tensor region in an epoch";
      }
    }
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    for (std::size_t j = i + 1; j < transfers.size(); ++j) {
      const Transfer& a = transfers[i];
      const Transfer& b = transfers[j];
      if (!a.staging_address || !b.staging_address || a.destination_tile != b.destination_tile) continue;
      if (*a.staging_address < *b.staging_address + b.bytes && *b.staging_address < *a.staging_address + a.bytes) {
        return "SRAM allocation failed: direct exchange staging regions overlap on one tile";
      }
    }
  }
  return std::nullopt;
}

TEST(Compiler, TransferValidationMatchesAPairwiseReference) {
  std::mt19937_64 rng(0x7472616e73666572ULL);
  const auto draw = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::vector<Transfer> transfers(draw(0, 40));
    for (Transfer& t : transfers) {
      // Each fault is rare enough that the ones behind it are reached too.
      t.source_tile = static_cast<std::uint16_t>(draw(0, 5));
      t.destination_tile =
          static_cast<std::uint16_t>(draw(0, 100) == 0 ? t.source_tile : (t.source_tile + draw(1, 5)) % 6);
      t.tensor = TensorId(draw(0, 400));
      t.bytes = draw(0, 200) == 0 ? 0 : 4 * draw(1, 8);
      if (draw(0, 3) != 0) {
        t.staging_address = draw(0, 300) == 0 ? 0xfffffff0U + 2 * draw(0, 4) : 0x50000 + 4 * draw(0, 400);
      }
    }
    const auto result = validate_transfers(transfers);
    const std::optional<std::string> expected = reference(transfers);
    if (expected) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), *expected);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    }
  }
}

}  // namespace
}  // namespace zarn
