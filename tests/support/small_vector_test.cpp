// The inline-capacity vector kernel commands keep their operands in.
#include "zarn/support/small_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <utility>
#include <vector>

#include "zarn/support/ids.h"

namespace zarn {
namespace {

using Small = SmallVector<std::uint32_t, 3>;

/// 0, 1, ..., n - 1.
Small iota(std::uint32_t n) {
  Small v;
  for (std::uint32_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

std::vector<std::uint32_t> iota_vector(std::uint32_t n) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

bool is_inside(const Small& v) {
  const auto* self = reinterpret_cast<const unsigned char*>(&v);
  const auto* data = reinterpret_cast<const unsigned char*>(v.data());
  return data >= self && data < self + sizeof(Small);
}

TEST(SmallVector, SpillsToTheHeapPastItsInlineCapacityKeepingEveryValue) {
  for (std::uint32_t n : {0U, 1U, 3U, 4U, 7U, 100U}) {
    SCOPED_TRACE(n);
    const Small v = iota(n);
    EXPECT_EQ(v, iota_vector(n));
    EXPECT_EQ(is_inside(v), n <= 3);
    EXPECT_GE(v.capacity(), n);
    EXPECT_EQ(v.empty(), n == 0);
  }
  // A value of the list pushed while the list grows is read before the move.
  Small v{5, 6, 7};
  v.push_back(v[0]);
  v.push_back(v.back());
  EXPECT_EQ(v, (std::vector<std::uint32_t>{5, 6, 7, 5, 5}));
  v.emplace_back(9U);
  EXPECT_EQ(v.back(), 9U);
  EXPECT_EQ(v.front(), 5U);

  Small reserved;
  reserved.reserve(10);
  EXPECT_FALSE(is_inside(reserved));
  const std::uint32_t* block = reserved.data();
  for (std::uint32_t i = 0; i < 10; ++i) reserved.push_back(i);
  EXPECT_EQ(reserved.data(), block);
  EXPECT_EQ(reserved, iota_vector(10));
}

TEST(SmallVector, BuildsFromRangesAndResizesLikeAVector) {
  const std::vector<TensorId> ids{TensorId(4), TensorId(2), TensorId(9), TensorId(1)};
  const SmallVector<TensorId, 2> from_vector(ids.begin(), ids.end());
  EXPECT_EQ(from_vector, ids);
  const std::list<std::uint32_t> single_pass{1, 2, 3, 4, 5};
  EXPECT_EQ(Small(single_pass.begin(), single_pass.end()), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));

  Small v{1, 2};
  v.resize(5, 8);
  EXPECT_EQ(v, (std::vector<std::uint32_t>{1, 2, 8, 8, 8}));
  v.resize(1);
  EXPECT_EQ(v, (std::vector<std::uint32_t>{1}));
  v.resize(3);
  EXPECT_EQ(v, (std::vector<std::uint32_t>{1, 0, 0}));
  v.assign({7, 7, 7, 7, 7, 7});
  EXPECT_EQ(v, (std::vector<std::uint32_t>{7, 7, 7, 7, 7, 7}));
  v = {3};
  EXPECT_EQ(v, (std::vector<std::uint32_t>{3}));
  v.clear();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(Small(4, 6), (std::vector<std::uint32_t>{6, 6, 6, 6}));
  EXPECT_EQ(iota(2).at(1), 1U);
  EXPECT_THROW((void)iota(5).at(5), std::out_of_range);
}

TEST(SmallVector, CopiesAreDeepAndMovesLeaveTheSourceEmpty) {
  for (std::uint32_t n : {2U, 3U, 4U, 9U}) {
    SCOPED_TRACE(n);
    Small source = iota(n);
    Small copy(source);
    EXPECT_EQ(copy, source);
    copy[0] = 77;  // a copy that shared the heap block would change the source too
    EXPECT_EQ(source[0], 0U);

    // Assignment over lists of every size, inline and spilled.
    for (std::uint32_t m : {0U, 3U, 5U, 12U}) {
      Small target = iota(m);
      target = source;
      EXPECT_EQ(target, iota_vector(n));
      Small moved_into = iota(m);
      Small donor = source;
      moved_into = std::move(donor);
      EXPECT_EQ(moved_into, iota_vector(n));
      EXPECT_TRUE(donor.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    }

    const std::uint32_t* block = source.data();
    Small moved(std::move(source));
    EXPECT_EQ(moved, iota_vector(n));
    EXPECT_EQ(moved.data() == block, n > 3);  // a spilled block changes owner, it is not copied
    EXPECT_TRUE(source.empty());              // NOLINT(bugprone-use-after-move)
    source.push_back(5);                      // and the moved-from list is usable again
    EXPECT_EQ(source, (std::vector<std::uint32_t>{5}));
  }
  Small self = iota(6);
  Small& alias = self;
  self = alias;
  EXPECT_EQ(self, iota_vector(6));
}

TEST(SmallVector, EqualityComparesValuesNotStorage) {
  Small spilled = iota(8);
  spilled.resize(2);  // still on the heap, with two values
  EXPECT_FALSE(is_inside(spilled));
  EXPECT_EQ(spilled, iota(2));
  EXPECT_EQ(Small(spilled), iota(2));
  EXPECT_TRUE(is_inside(Small(spilled)));  // a copy that fits comes back inline
  EXPECT_NE(iota(2), iota(3));             // a prefix is not equal
  EXPECT_NE(iota(3), (Small{0, 1, 3}));
  EXPECT_NE(iota(4), iota_vector(3));
  EXPECT_EQ(iota_vector(5), iota(5));
}

}  // namespace
}  // namespace zarn
