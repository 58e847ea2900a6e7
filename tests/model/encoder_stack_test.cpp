// Tests of the encoder stack planner.
#include "zarn/model/encoder_stack.h"

#include <gtest/gtest.h>

namespace zarn::model {
namespace {

TEST(Model, presets_have_the_published_dimensions) {
  const auto base = encoder_stack_preset("bert-base");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->layers, 12U);
  EXPECT_EQ(base->hidden, 768);
  const auto large = encoder_stack_preset("bert-large");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->layers, 24U);
  EXPECT_EQ(large->sequence, 384);
  const auto unknown = encoder_stack_preset("gpt");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "invalid configuration: unknown encoder model 'gpt' (expected bert-base or bert-large)");
}

}  // namespace
}  // namespace zarn::model
