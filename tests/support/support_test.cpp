// Errors, checked arithmetic, diagnostic events, the parallel map and the
// test matchers themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/support/matchers.h"
#include "zarn/support/checked.h"
#include "zarn/support/diagnostics.h"
#include "zarn/support/error.h"
#include "zarn/support/format.h"
#include "zarn/support/ids.h"
#include "zarn/support/parallel.h"

namespace zarn {
namespace {

using exchange::ExchangeError;

// Each case pins three renderings of one error: message() gives the user text, debug() gives the
// nested constructor form, and formatting with "{}" yields exactly the message text, never the
// debug form. Exchange errors show their own text behind the "exchange lowering failed: " prefix.
// In the address case the message keeps hexadecimal while the debug form prints the same value in
// decimal: 0x5fffe is 393214.
TEST(Support, ErrorsDisplayTheirFixedTextsAndDebugForms) {
  struct Case {
    CompileError error;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {CompileError::graph("graph has no outputs"), "invalid graph: graph has no outputs",
       R"(Graph("graph has no outputs"))"},
      {CompileError::configuration("invalid compiler options"), "invalid configuration: invalid compiler options",
       R"(Configuration("invalid compiler options"))"},
      {CompileError::host_memory("tile programs"), "out of host memory: tile programs",
       R"(HostMemory("tile programs"))"},
      {CompileError::memory("address overflow"), "SRAM allocation failed: address overflow",
       R"(Memory("address overflow"))"},
      {ExchangeError::tile(1472), "exchange lowering failed: logical tile 1472 is out of range",
       "Exchange(Tile(1472))"},
      {ExchangeError::duplicate_tile(), "exchange lowering failed: exchange endpoints must be distinct",
       "Exchange(DuplicateTile)"},
      {ExchangeError::count(0), "exchange lowering failed: exchange count 0 is outside 1..=4148", "Exchange(Count(0))"},
      {ExchangeError::receiver_set(), "exchange lowering failed: invalid multicast receiver set",
       "Exchange(ReceiverSet)"},
      {ExchangeError::schedule("sender delay"),
       "exchange lowering failed: exchange schedule is not encodable: sender delay",
       R"(Exchange(Schedule("sender delay")))"},
      {ExchangeError::address(0x5fffe), "exchange lowering failed: tile address 0x5fffe is not encodable",
       "Exchange(Address(393214))"},
      {ExchangeError::host_packet(), "exchange lowering failed: host exchange address or length is not encodable",
       "Exchange(HostPacket)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
  }
  // Wrapping keeps the exchange error unchanged.
  const CompileError wrapped = ExchangeError::count(5000);
  // A CompileError built from an ExchangeError reports the Exchange kind and still hands back an
  // exchange error equal to the one it was built from.
  EXPECT_EQ(wrapped.kind(), CompileError::Kind::Exchange);
  EXPECT_EQ(wrapped.exchange_error(), ExchangeError::count(5000));
}

// The printable form escapes backslashes and control bytes but leaves double quotes alone. The
// debug form also escapes double quotes and wraps the text in quotes. Every malformed or control
// byte becomes a \xNN escape, while valid multi-byte sequences pass through unchanged.
TEST(Support, PrintableTextEscapesControlsAndMalformedUtf8) {
  struct Case {
    std::string text;
    const char* printable;
    const char* debug;
  };
  // The NUL case gives an explicit length of 16 because building from a bare C string would stop
  // at the embedded NUL and leave the rest of the bytes out of the test.
  const Case cases[] = {
      {"query_proj", "query_proj", R"("query_proj")"},
      {"a\"b\\c", R"(a"b\\c)", R"("a\"b\\c")"},
      {"line\nbreak\ttab\rcr", R"(line\nbreak\ttab\rcr)", R"("line\nbreak\ttab\rcr")"},
      {std::string("nul\0esc\x1b[31mdel\x7f", 16), R"(nul\x00esc\x1b[31mdel\x7f)", R"("nul\x00esc\x1b[31mdel\x7f")"},
      // Well-formed UTF-8 passes; C1 controls do not.
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"c1\xc2\x85\xc2\x9f", R"(c1\u{85}\u{9f})", R"("c1\u{85}\u{9f}")"},
      // Stray continuation, truncated sequence, overlong form, surrogate, past U+10FFFF.
      {"\x80x\xe2\x82", R"(\x80x\xe2\x82)", R"("\x80x\xe2\x82")"},
      {"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", R"(\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80)",
       R"("\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printable);
    EXPECT_EQ(printable_text(c.text), c.printable);
    EXPECT_EQ(debug_string(c.text), c.debug);
  }
}

// Each operation returns std::nullopt where plain unsigned arithmetic would wrap, and otherwise
// returns the exact result.
TEST(Support, CheckedArithmeticRejectsOverflowInsteadOfWrapping) {
  constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(checked::add<std::uint32_t>(kMax32, 1), std::nullopt);
  EXPECT_EQ(checked::add<std::uint32_t>(kMax32 - 1, 1), kMax32);
  EXPECT_EQ(checked::sub<std::size_t>(1, 2), std::nullopt);
  // 2^40 times 2^30 is 2^70, which does not fit a 64-bit size_t, so the product is rejected.
  EXPECT_EQ(checked::mul<std::size_t>(std::size_t{1} << 40, std::size_t{1} << 30), std::nullopt);
  EXPECT_EQ(checked::narrow<std::uint16_t>(std::size_t{65536}), std::nullopt);
  EXPECT_EQ(checked::narrow<std::uint16_t>(std::size_t{65535}), 65535);
  // div_ceil rounds up: 1025 / 1024 is 1 remainder 1, so the result is 2. A zero divisor gives
  // nullopt instead of a division fault.
  EXPECT_EQ(checked::div_ceil<std::size_t>(1025, 1024), 2U);
  EXPECT_EQ(checked::div_ceil<std::size_t>(1, 0), std::nullopt);
  // Saturating addition clamps at the type's maximum instead of failing. The staging check relies
  // on this to form range ends.
  EXPECT_EQ(checked::saturating_add<std::uint32_t>(kMax32 - 1, 5), kMax32);

  // align_u32 rounds up to the next multiple: 0x58001 becomes 0x58020, and an already aligned
  // 0x58000 stays put.
  EXPECT_EQ(align_u32(0x58001, 32), 0x58020U);
  EXPECT_EQ(align_u32(0x58000, 32), 0x58000U);
  // The next multiple of 16 above 0xfffffffd is 2^32, which is past the 32-bit range, so the
  // result is nullopt. An alignment of 0 is rejected the same way.
  EXPECT_EQ(align_u32(kMax32 - 2, 16), std::nullopt);
  EXPECT_EQ(align_u32(5, 0), std::nullopt);

  // Lifetimes are half-open phase ranges: [0,2) and [1,3) share phase 1.
  EXPECT_TRUE(lifetimes_overlap(0, 2, 1, 3));
  EXPECT_FALSE(lifetimes_overlap(0, 2, 2, 4));  // half open: touching lifetimes share no phase
}

TEST(Support, IdsPrintTheirDebugForm) {
  EXPECT_EQ(fmt::format("{}", TensorId(3)), "TensorId(3)");
  EXPECT_EQ(fmt::format("{}", OpId(7)), "OpId(7)");
  // Ids compare by their numeric value. As text, "TensorId(2)" would sort after "TensorId(10)".
  EXPECT_LT(TensorId(2), TensorId(10));
}

// With no sink installed, no level is enabled. A sink only receives events at or above its own
// level.
TEST(Support, DiagnosticsReachOnlyAnInstalledSinkThatWantsTheLevel) {
  using diagnostics::Level;
  EXPECT_FALSE(diagnostics::enabled(Level::Error));  // nothing installed
  auto sink = std::make_shared<diagnostics::CollectingSink>(Level::Info);
  {
    diagnostics::ScopedSink scope(sink);
    EXPECT_TRUE(diagnostics::enabled(Level::Info));
    EXPECT_FALSE(diagnostics::enabled(Level::Debug));
    diagnostics::emit({"zarn_compiler", Level::Info, "kept", {{"count", 3U}, {"name", "x"}}});
    diagnostics::emit({"zarn_compiler", Level::Debug, "dropped", {}});
  }
  EXPECT_FALSE(diagnostics::enabled(Level::Error));
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1U);
  // An event renders as target, level, message, then its fields as key=value in order. field_text
  // returns one field's value as text.
  EXPECT_EQ(events[0].to_string(), "zarn_compiler info kept count=3 name=x");
  EXPECT_EQ(events[0].field_text("count"), "3");
}

// The map must report the failure with the lowest index, here 301, even when threads reach 640 or
// 999 first. It must do so for every thread count, including the serial case of one thread.
TEST(Support, ParallelMapReturnsTheLowestFailingIndexAtAnyThreadCount) {
  // Well above the size at which the map runs in parallel; three elements fail.
  constexpr std::size_t kCount = 1000;
  const auto body = [](std::size_t i) -> Result<std::size_t> {
    if (i == 301 || i == 640 || i == 999) return graph_error("element " + std::to_string(i));
    return i * 2;
  };
  const auto fine = [](std::size_t i) -> Result<std::size_t> { return i * 2; };
  for (const int threads : {1, 2, 3, 7, 16}) {
    SCOPED_TRACE(threads);
    EXPECT_THAT(parallel_map<std::size_t>(kCount, threads, body), testing::FailsWith("invalid graph: element 301"));
    ZARN_ASSERT_OK_AND_ASSIGN(values, parallel_map<std::size_t>(kCount, threads, fine));
    ASSERT_EQ(values.size(), kCount);
    // A successful map keeps results in index order, so element i holds i * 2 no matter which
    // thread computed it.
    for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(values[i], i * 2) << "element " << i;
    // A few heavy elements run in parallel when the work says so; the lowest
    // failure still wins.
    const auto few = [](std::size_t i) -> Result<std::size_t> {
      if (i == 1 || i == 3) return graph_error("element " + std::to_string(i));
      return i;
    };
    // Only four elements run here, and the extra fourth argument is what lets them run in parallel
    // according to the comment above. Element 1 must still be reported before element 3.
    EXPECT_THAT(parallel_map<std::size_t>(4, threads, few, std::size_t{1} << 24),
                testing::FailsWith("invalid graph: element 1"));
  }
}

// FailsWithError compares the error value itself and FailsWith compares the message text. Both
// matchers work for exchange::Result and for Result.
TEST(Support, MatchersAcceptBothResultTypes) {
  const exchange::Result<int> exchange_failure = tl::unexpected(ExchangeError::count(0));
  const Result<int> compile_failure = tl::unexpected(CompileError(ExchangeError::count(0)));
  EXPECT_THAT(exchange_failure, testing::FailsWithError(ExchangeError::count(0)));
  EXPECT_THAT(compile_failure, testing::FailsWithError(CompileError(ExchangeError::count(0))));
  EXPECT_THAT(exchange_failure, ::testing::Not(testing::FailsWithError(ExchangeError::count(1))));
  EXPECT_THAT(compile_failure, testing::FailsWith("exchange lowering failed: exchange count 0 is outside 1..=4148"));
  EXPECT_THAT(exchange::Result<int>(3), testing::HasValue(3));
  EXPECT_THAT(Result<int>(3), testing::HasValue(3));
  EXPECT_THAT(exchange::Result<int>(3), testing::IsOk());
  // Exchange errors explain themselves in their debug form.
  EXPECT_EQ(testing::describe(ExchangeError::count(0)), "Count(0)");
  ::testing::StringMatchResultListener listener;
  // On a failed match, IsOk explains itself with "error: " followed by the error's debug form.
  EXPECT_FALSE(::testing::ExplainMatchResult(testing::IsOk(), exchange_failure, &listener));
  EXPECT_EQ(listener.str(), "error: Count(0)");
}

}  // namespace
}  // namespace zarn
