// Copy-on-write rewriting of shared kernel commands, and their deep equality.
#include "zarn/schedule/command_rewrite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/support/matchers.h"
#include "tests/support/schedule_builders.h"

namespace zarn {
namespace {

using testing::command;
using testing::compute_phase;
using ::testing::ElementsAre;
using testing::exchange_phase;
using testing::FailsWith;
using testing::IsOk;
using testing::key;
using testing::schedule_of;

// std::get throws std::bad_variant_access if `phase` is an exchange phase, so callers pass only
// compute phases.
const KernelCommandRef& command_at(const Schedule& s, std::size_t phase, std::size_t index) {
  return std::get<ComputePhase>(s.phases[phase]).commands[index];
}

// Phase 0 lies outside the rewritten range 1..3 and holds a command the
// rewrite would change; phase 2 holds a null command; phase 3 lies past it.
Schedule fixture() {
  // The second argument of `command` is what the rewrite reads back as the output: phase 2's
  // commands write tensors 2 and 3, and the commands in phases 0 and 3 write tensor 2.
  return schedule_of(4, {compute_phase(0, {command(0, 2, {1}, key("k"))}), exchange_phase(),
                         compute_phase(2, {command(0, 2, {1}, key("k")), nullptr, command(1, 3, {1}, key("k"))}),
                         compute_phase(3, {command(2, 2, {1}, key("k"))})});
}

// Marks the commands writing tensor 2 and keeps the others.
Result<std::optional<KernelCommand>> mark_output_2(const KernelCommand& c) {
  // Returning nullopt keeps the command and its pointer; returning a value replaces it with a new
  // shared command.
  if (c.output != TensorId(2)) return std::nullopt;
  KernelCommand copy = c;
  copy.metadata["patched"] = "yes";
  return copy;
}

TEST(CommandRewrite, ReplacesOnlyRewrittenCommandsOfTheRangeAndNeverTheSharedOriginal) {
  Schedule schedule = fixture();
  const Schedule before = schedule;  // shares every command with `schedule`
  std::vector<std::size_t> visited;
  // Range {1, 3} covers phases 1 and 2. Phase 1 is an exchange phase, so only phase 2's two
  // non-null commands reach the callback.
  ASSERT_THAT(rewrite_commands(schedule, {1, 3},
                               [&](const KernelCommand& c) {
                                 visited.push_back(c.output.value);
                                 return mark_output_2(c);
                               }),
              IsOk());
  EXPECT_THAT(visited, ElementsAre(2U, 3U)) << "exchange phases, null commands and other phases are skipped";

  const KernelCommandRef& patched = command_at(schedule, 2, 0);
  // The rewritten entry is a new pointer, while `before` still points at the unchanged original.
  EXPECT_NE(patched, command_at(before, 2, 0));
  EXPECT_EQ(patched->metadata.at("patched"), "yes");
  EXPECT_TRUE(command_at(before, 2, 0)->metadata.empty()) << "the original is shared and stays as it was";
  EXPECT_EQ(command_at(schedule, 2, 1), nullptr);
  EXPECT_EQ(command_at(schedule, 2, 2), command_at(before, 2, 2)) << "a kept command stays the same pointer";
  EXPECT_EQ(command_at(schedule, 0, 0), command_at(before, 0, 0));
  EXPECT_EQ(command_at(schedule, 3, 0), command_at(before, 3, 0));
}

TEST(CommandRewrite, StopsAtTheFirstErrorAndRejectsRangesOutsideTheSchedule) {
  Schedule schedule = fixture();
  const Schedule before = schedule;
  int calls = 0;
  const auto fail_second = [&](const KernelCommand& c) -> Result<std::optional<KernelCommand>> {
    // With range 0..4 the first call rewrites phase 0's command and the second, phase 2's first
    // command, fails, so the rewrite stops with phase 0 already changed.
    if (++calls == 2) return graph_error("second command refused");
    return mark_output_2(c);
  };
  EXPECT_THAT(rewrite_commands(schedule, {0, 4}, fail_second), FailsWith("invalid graph: second command refused"));
  EXPECT_EQ(calls, 2);
  EXPECT_NE(command_at(schedule, 0, 0), command_at(before, 0, 0)) << "commands before the error stay rewritten";
  EXPECT_EQ(command_at(schedule, 2, 0), command_at(before, 2, 0));

  // {0, 5} ends past the four phases and {3, 2} starts after it ends; both give the same exceeds
  // message.
  for (const PhaseRange range : {PhaseRange{0, 5}, PhaseRange{3, 2}}) {
    SCOPED_TRACE(fmt::format("{}", range));
    Schedule untouched = fixture();
    EXPECT_THAT(
        rewrite_commands(untouched, range, mark_output_2),
        FailsWith(fmt::format("invalid configuration: command rewrite phase range {} exceeds 4 phases", range)));
  }
}

TEST(CommandRewrite, SharedValuesCompareByValueNotByPointer) {
  const KernelCommandRef a = command(0, 2, {1}, key("k"));
  const KernelCommandRef same = command(0, 2, {1}, key("k"));  // separately built, keys too
  const KernelCommandRef other_key = command(0, 2, {1}, key("k", "tail"));
  const KernelCommandRef none;
  struct Case {
    const char* name;
    const KernelCommandRef& left;
    const KernelCommandRef& right;
    bool equal;
  };
  // A null ref equals only another null ref; two non-null refs compare by the commands they hold.
  const Case cases[] = {
      {"one pointer", a, a, true},
      {"equal values", a, same, true},
      {"keys differ", a, other_key, false},
      {"null and a command", none, a, false},
      {"a command and null", a, none, false},
      {"both null", none, none, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_shared_value(c.left, c.right), c.equal);
  }
}

}  // namespace
}  // namespace zarn
