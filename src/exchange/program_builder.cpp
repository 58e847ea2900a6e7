// Assembly of one tile's exchange rows into a program of exact length.
#include "zarn/exchange/program_builder.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "zarn/support/try.h"

namespace zarn::exchange {
namespace {

// Cycles one delay word can take at most.
constexpr std::uint32_t kMaxDelayCycles = DelayFormat::kCycles.max() + 1;

}  // namespace

Result<void> PlanProgramBuilder::append_scheduled_row(const Row& row) {
  if (row[0] != kEntryWord) return tl::unexpected(ExchangeError::schedule("exchange row entry"));
  std::size_t end = 1;
  while (end < kRowWords && row[end] != kReturnWord) ++end;
  if (end == kRowWords) return tl::unexpected(ExchangeError::schedule("exchange row return"));

  // Work on a copy of the body so that a failure leaves the builder as it was.
  Row body{};
  const std::size_t body_size = end - 1;
  std::copy(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end), body.begin());
  // The body's cycles from the start of the epoch, and its first timed word.
  // Seven advances of at most 2^19 cycles each cannot overflow.
  std::uint64_t row_cycles = 0;
  std::size_t first_timed = body_size;
  for (std::size_t i = 0; i < body_size; ++i) {
    const std::uint32_t advance = instruction_advance(body[i]);
    if (advance != 0 && first_timed == body_size) first_timed = i;
    row_cycles += advance;
  }

  if (event_cycles_ != 0) {
    // The row was timed from cycle 0 of the epoch; its first timed word must
    // end after the program so far and is shortened by the cycles already
    // spent, so every later word keeps its planned cycle and the program then
    // ends where the row does.
    if (first_timed == body_size) return tl::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    const std::uint32_t advance = instruction_advance(body[first_timed]);
    if (advance <= event_cycles_) return tl::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    ZARN_TRY(set_instruction_advance(body[first_timed], advance - event_cycles_));
  }
  if (row_cycles > std::numeric_limits<std::uint32_t>::max()) {
    return tl::unexpected(ExchangeError::schedule("plan event horizon overflow"));
  }

  words_.insert(words_.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(body_size));
  event_cycles_ = static_cast<std::uint32_t>(row_cycles);
  return {};
}

void PlanProgramBuilder::reserve_rows(std::size_t rows) {
  // A row adds at most its body (all but the entry and return words); one
  // delay pads the usual program and the return word closes it.
  words_.reserve(words_.size() + rows * (kRowWords - 2) + 2);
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
