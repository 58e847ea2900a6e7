// Offsets, address patches and point-to-point receiver finalization of rows.
//
// Each edit checks everything before it writes, so a failure leaves the row
// untouched.
#include "zarn/exchange/row_edits.h"

#include <optional>

#include "zarn/exchange/constants.h"

namespace zarn::exchange {
namespace {

// Largest offset one inserted delay word can express.
constexpr std::uint32_t kMaxOffsetCycles = DelayFormat::kCycles.max() + 1;

// Index of the first word of `kind` at or after `from`, if any. Edits run
// for every row lowering produces, so the word kind is a template argument
// and each look costs a compare or two.
template <WordKind kind>
std::optional<std::size_t> find_word(const Row& row, std::size_t from = 0) {
  for (std::size_t i = from; i < row.size(); ++i) {
    if (classify(row[i]) == kind) return i;
  }
  return std::nullopt;
}

}  // namespace

Result<void> offset_plan(Row& row, std::uint32_t cycles) {
  if (cycles == 0) return {};
  if (row[0] != kEntryWord) return tl::unexpected(ExchangeError::schedule("plan offset entry"));
  const auto ret = find_word<WordKind::Return>(row, 1);
  if (!ret) return tl::unexpected(ExchangeError::schedule("plan offset return"));
  if (*ret + 1 >= row.size() || cycles > kMaxOffsetCycles) {
    return tl::unexpected(ExchangeError::schedule("plan offset range"));
  }
  for (std::size_t i = *ret + 1; i >= 2; --i) row[i] = row[i - 1];
  row[1] = delay(cycles - 1);
  return {};
}

Result<void> patch_sender_address(Row& row, std::uint32_t byte_address) {
  const std::uint32_t word_address = byte_address / 4;
  if (byte_address % 4 != 0 || word_address > SendFormat::kAddress.max()) {
    return tl::unexpected(ExchangeError::address(byte_address));
  }
  const auto send = find_word<WordKind::Send>(row);
  if (!send) return tl::unexpected(ExchangeError::address(byte_address));
  row[*send] = SendFormat::kAddress.set(row[*send], word_address);
  return {};
}

Result<void> patch_receiver_address(Row& row, std::uint32_t byte_address) {
  if (byte_address < EXCHANGE_WINDOW_BASE || byte_address % 4 != 0) {
    return tl::unexpected(ExchangeError::address(byte_address));
  }
  const std::uint32_t offset = (byte_address - EXCHANGE_WINDOW_BASE) / 4;
  if (offset > PicDelayFormat::kWindowOffset.max()) return tl::unexpected(ExchangeError::address(byte_address));
  const auto pic = find_word<WordKind::PicDelay>(row);
  if (!pic) return tl::unexpected(ExchangeError::address(byte_address));
  row[*pic] = (row[*pic] & ~PicDelayFormat::kWindowPatchMask) | PicDelayFormat::kWindowBits |
              PicDelayFormat::kWindowOffset.place(offset);
  return {};
}

Result<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical) {
  const std::uint32_t k = row[0];
  // The index must name a word of the shifted row, and that word must be the
  // arrival XPIC delay: writing the operand into any other word would turn it
  // into a different instruction.
  if (k >= kRowWords - 1 || source_physical > XpicDelayFormat::kOperand.max() ||
      classify(row[k + 1]) != WordKind::XpicDelay) {
    return tl::unexpected(ExchangeError::schedule("point receiver patch index"));
  }
  Row out{};
  for (std::size_t i = 0; i + 1 < kRowWords; ++i) out[i] = row[i + 1];
  out[k] = XpicDelayFormat::kOperand.set(out[k], source_physical);
  return out;
}

}  // namespace zarn::exchange
