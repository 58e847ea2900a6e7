// Assembly of one tile's exchange rows into a program of exact length.
#include "zarn/exchange/program_builder.h"

#include <algorithm>
#include <optional>
#include <span>

#include "zarn/support/checked.h"
#include "zarn/support/try.h"

namespace zarn::exchange {
namespace {

// Cycles one delay word can take at most.
constexpr std::uint32_t kMaxDelayCycles = DelayFormat::kCycles.max() + 1;

}  // namespace

Result<void> PlanProgramBuilder::append_scheduled_row(const Row& row) {
  if (row[0] != kEntryWord) return tl::unexpected(ExchangeError::schedule("exchange row entry"));
  const auto* ret = std::find(row.begin() + 1, row.end(), kReturnWord);
  if (ret == row.end()) return tl::unexpected(ExchangeError::schedule("exchange row return"));

  // Work on a copy of the body so that a failure leaves the builder as it was.
  Row body{};
  const auto body_size = static_cast<std::size_t>(ret - (row.begin() + 1));
  std::copy(row.begin() + 1, ret, body.begin());
  const std::span<std::uint32_t> body_words(body.data(), body_size);

  if (event_cycles_ != 0) {
    // The row was timed from cycle 0 of the epoch; its first timed word must
    // end after the program so far and is shortened by the cycles already
    // spent, so every later word keeps its planned cycle.
    const auto first_timed = std::find_if(body_words.begin(), body_words.end(),
                                          [](std::uint32_t word) { return instruction_advance(word) != 0; });
    if (first_timed == body_words.end()) {
      return tl::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    }
    const std::uint32_t advance = instruction_advance(*first_timed);
    if (advance <= event_cycles_) return tl::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    ZARN_TRY(set_instruction_advance(*first_timed, advance - event_cycles_));
  }

  // Counting only the appended body keeps appends linear; the sum equals
  // plan_event_cycles over the whole program.
  ZARN_ASSIGN_OR_RETURN(const std::uint32_t body_cycles, plan_event_cycles(body_words));
  const auto total = checked::add<std::uint32_t>(event_cycles_, body_cycles);
  if (!total) return tl::unexpected(ExchangeError::schedule("plan event horizon overflow"));

  words_.insert(words_.end(), body_words.begin(), body_words.end());
  event_cycles_ = *total;
  return {};
}

Result<std::vector<std::uint32_t>> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  if (horizon < event_cycles_) return tl::unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
  // One delay word holds at most 524288 cycles; a longer gap takes several,
  // so the program always lasts exactly `horizon` cycles.
  std::uint32_t gap = horizon - event_cycles_;
  words_.reserve(words_.size() + gap / kMaxDelayCycles + 2);
  while (gap > 0) {
    const std::uint32_t step = std::min(gap, kMaxDelayCycles);
    words_.push_back(delay(step - 1));
    gap -= step;
  }
  words_.push_back(kReturnWord);
  event_cycles_ = horizon;
  return std::move(words_);
}

}  // namespace zarn::exchange
