// Edits applied to a planned row before it is assembled into a tile program:
// a time offset, the sender's and receiver's SRAM addresses, and finalizing a
// point-to-point receiver with its sender's physical tile number.
//
// Every edit is allocation-free, and a failed edit leaves the row exactly as it
// was, so a caller may try an edit and fall back without copying the row first.
//
//   Row receiver = *finalize_point_receiver(plan.receiver, sender_physical);
//   ZARN_TRY(patch_receiver_address(receiver, 0x52000));
#pragma once

#include <cstdint>

#include "zarn/exchange/error.h"
#include "zarn/exchange/words.h"

namespace zarn::exchange {

/// Delays the whole row by `cycles`: a delay of `cycles` cycles is inserted
/// right after the entry word and the rest moves up one word. 0 cycles changes
/// nothing, whatever the row holds.
///
/// Fails with Schedule("plan offset entry") when word 0 is not the entry word,
/// "plan offset return" when the row has no return word, and "plan offset
/// range" when no free word follows the return word or `cycles` > 0x80000.
[[nodiscard]] Result<void> offset_plan(Row& row, std::uint32_t cycles);

/// Points the row's first send at `byte_address` (a send_off continues from
/// the send's address and is left alone).
///
/// Fails with `Address(byte_address)` when the address is not word aligned,
/// does not fit the send's 18-bit word address, or the row has no send.
[[nodiscard]] Result<void> patch_sender_address(Row& row, std::uint32_t byte_address);

/// Points the row's first PIC delay at `byte_address` inside the receive
/// window (0x50000 to 0x57ffc), keeping its advance and flags.
///
/// Fails with `Address(byte_address)` when the address is outside the window,
/// not word aligned, or the row has no PIC delay.
[[nodiscard]] Result<void> patch_receiver_address(Row& row, std::uint32_t byte_address);

/// Turns the unfinalized receiver row of a point-to-point `Plan` into a normal
/// row: drops the patch index in word 0, shifts the row down by one word, and
/// writes `source_physical` into the XPIC operand of the arrival delay the
/// index names. Finalize first, then patch the receive address.
///
/// Fails with Schedule("point receiver patch index") when the index is 8 or
/// more, `source_physical` does not fit the 13-bit operand, or the indexed
/// word is not an XPIC delay (patching any other word would corrupt it).
[[nodiscard]] Result<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical);

}  // namespace zarn::exchange
