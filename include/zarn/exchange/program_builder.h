// PlanProgramBuilder: concatenates the rows one tile plays in an exchange
// epoch into one straight-line program of exactly the epoch's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zarn/exchange/error.h"
#include "zarn/exchange/words.h"

namespace zarn::exchange {

/// Builds one tile's exchange program for an epoch.
///
/// Every row handed to `append_scheduled_row` is timed from cycle 0 of the
/// epoch; the builder shortens the first timed word of each later row by the
/// cycles already taken, so every word keeps its absolute cycle. Rows must
/// therefore arrive in time order and must not overlap.
///
/// Invariant: `words()` starts with the entry word and has no return word yet;
/// `event_cycles()` is the sum of the advances of `words()`.
///
///   PlanProgramBuilder builder;
///   ZARN_TRY(builder.append_scheduled_row(sender_row));
///   Result<std::vector<std::uint32_t>> program = std::move(builder).finish(horizon);
class PlanProgramBuilder {
 public:
  /// A builder holding only the entry word, at cycle 0.
  PlanProgramBuilder() { words_.push_back(kEntryWord); }

  /// Appends the body of `row` (the words between its entry and its first
  /// return) so that it runs at the cycles the row was planned for.
  ///
  /// Fails with Schedule("exchange row entry") or ("exchange row return") for a
  /// row without entry or return word; once the program has timed words, with
  /// "exchange row has no timed event" for a body without timed words,
  /// "overlapping tile exchange roles" when the row's first timed word would
  /// end no later than the program so far, and the errors of
  /// `set_instruction_advance` when that word is not a delay. A failed append
  /// leaves the builder unchanged.
  [[nodiscard]] Result<void> append_scheduled_row(const Row& row);

  /// Makes room for `rows` more rows and the words that close the program,
  /// so that appending them does not reallocate.
  void reserve_rows(std::size_t rows);

  /// The cycle at which the program so far ends.
  [[nodiscard]] std::uint32_t event_cycles() const noexcept { return event_cycles_; }

  /// The program so far (entry word first, no return word yet).
  [[nodiscard]] const std::vector<std::uint32_t>& words() const noexcept { return words_; }

  /// Pads the program with delays up to exactly `horizon` cycles and closes it
  /// with the return word. A gap longer than one delay word can hold (524288
  /// cycles) is padded with several delay words.
  ///
  /// Fails with Schedule("plan horizon precedes tile events") when `horizon` is
  /// below `event_cycles()`.
  [[nodiscard]] Result<std::vector<std::uint32_t>> finish(std::uint32_t horizon) &&;

 private:
  std::vector<std::uint32_t> words_;
  std::uint32_t event_cycles_ = 0;
};

}  // namespace zarn::exchange
