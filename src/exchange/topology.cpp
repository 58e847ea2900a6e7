// The pelm tile numbering and the point-to-point and multicast planners.
#include "zarn/exchange/topology.h"

#include <algorithm>
#include <limits>

#include "zarn/exchange/timing.h"
#include "zarn/support/checked.h"
#include "zarn/support/diagnostics.h"
#include "zarn/support/format.h"
#include "zarn/support/invariant.h"
#include "zarn/support/try.h"

namespace zarn::exchange {
namespace {

constexpr const char* kTarget = "zarn_exchange";

// Cycle at which a point-to-point receiver waits for the first word; the
// sender issues time_to_mux cycles earlier.
constexpr std::int32_t kPointArrivalCycle = 112;
// Largest cycle a multicast send or arrival may be planned at (the XPIC
// advance field).
constexpr std::int64_t kMaxMulticastCycle = XpicDelayFormat::kAdvance.max();
// Words one send instruction carries; the rest goes in a send_off.
constexpr std::uint32_t kSendWords = 64;
// The tail delay, 4 - (issue cycle - 1) - count, pads a short sender row to
// six cycles.
constexpr std::int64_t kTailBase = 4;
// Below this many receivers a linear scan beats a tile bitmap.
constexpr std::size_t kLinearReceiverCheck = 16;

static_assert(pelm_logical_to_physical(0) == 0 && pelm_logical_to_physical(1) == 2 &&
                  pelm_logical_to_physical(2) == 64 && pelm_logical_to_physical(3) == 66 &&
                  pelm_logical_to_physical(46) == 1409 && pelm_logical_to_physical(47) == 1411 &&
                  pelm_logical_to_physical(1471) == 63,
              "pelm numbering examples");

// Appends words to a row after its entry word. The planners below put at most
// six words in a row (entry, start delay, send, send_off or tail delay,
// return; or entry and five receive words), so a full row is a planner bug.
class RowWriter {
 public:
  RowWriter() { row_[0] = kEntryWord; }
  void push(std::uint32_t word) noexcept {
    if (size_ == kRowWords) ZARN_UNREACHABLE("a planned exchange row holds at most nine words");
    row_[size_++] = word;
  }
  [[nodiscard]] const Row& row() const noexcept { return row_; }

 private:
  Row row_{};
  std::size_t size_ = 1;
};

// The sender's words after the optional start delay: the send, its
// continuation, and a tail delay that keeps very short sends at least six
// cycles long. `issue_cycle` is the cycle the send starts at.
void push_send_words(RowWriter& out, std::uint32_t first_send, std::uint32_t count,
                     std::uint32_t continuation_direction, std::int64_t issue_cycle) {
  out.push(first_send);
  if (count > kSendWords) out.push(send_off(count - kSendWords - 1, continuation_direction, 0));
  const std::int64_t tail = kTailBase - (issue_cycle - 1) - static_cast<std::int64_t>(count);
  if (tail >= 0) out.push(delay(static_cast<std::uint32_t>(tail)));
  out.push(kReturnWord);
}

// The receive body after the arrival delay: a pacing XPIC delay and the PIC
// delay that will carry the receive address, in the order the count needs,
// then a closing delay. `pic_bits` is ORed into every PIC delay. The shapes
// are those `decode_receive` reads back.
void push_receive_words(RowWriter& out, std::uint32_t count, std::uint32_t dcol2, std::uint32_t pic_bits) {
  const auto pic = [pic_bits](std::uint32_t a) { return delay_pic(a, 0, 0) | pic_bits; };
  if (count <= kPacedReceiveMaxWords) {
    out.push(delay_xpic(count - 1, 0, kXpicPaceOperand));
    out.push(pic(kReceivePicAdvance - count + dcol2));
    out.push(delay(count + 4));
  } else if (count == kPicLeadReceiveWords) {
    out.push(pic(dcol2 + kReceivePicAdvance - 1));
    out.push(delay_xpic(0, 0, kXpicPaceOperand));
    out.push(delay(56));
  } else {
    out.push(pic(dcol2 + kReceivePicAdvance));
    out.push(delay_xpic(count - kPicLeadReceiveBase, 0, kXpicPaceOperand));
    out.push(delay(56));
  }
  out.push(kReturnWord);
}

// The receive rows' row-dependent wait.
std::uint32_t dcol2_of(std::uint32_t physical) { return receive_row_wait(physical); }

// True when `receivers` is non-empty and names distinct tiles below
// `tile_count`, none of them the sender.
bool is_receiver_set(std::span<const std::uint16_t> receivers, std::uint16_t sender, std::size_t tile_count) {
  if (receivers.empty()) return false;
  // Strictly ascending lists, what lowering passes, need one look at each.
  bool ascending = true;
  for (std::size_t i = 0; i < receivers.size() && ascending; ++i) {
    ascending = receivers[i] < tile_count && receivers[i] != sender && (i == 0 || receivers[i - 1] < receivers[i]);
  }
  if (ascending) return true;
  if (receivers.size() <= kLinearReceiverCheck) {
    for (auto it = receivers.begin(); it != receivers.end(); ++it) {
      if (*it >= tile_count || *it == sender || std::find(receivers.begin(), it, *it) != it) return false;
    }
    return true;
  }
  std::vector<bool> seen(tile_count, false);
  seen[sender] = true;
  for (const std::uint16_t r : receivers) {
    if (r >= tile_count || seen[r]) return false;
    seen[r] = true;
  }
  return true;
}

}  // namespace

Topology Topology::pelm() {
  static const auto map = [] {
    auto physical = std::make_shared<std::vector<std::uint16_t>>(kPelmTileCount);
    for (std::size_t logical = 0; logical < kPelmTileCount; ++logical) {
      (*physical)[logical] = pelm_logical_to_physical(static_cast<std::uint16_t>(logical));
    }
    return std::shared_ptr<const std::vector<std::uint16_t>>(std::move(physical));
  }();
  return Topology(map);
}

Result<std::uint16_t> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical_->size()) return tl::unexpected(ExchangeError::tile(logical));
  return (*logical_to_physical_)[logical];
}

Result<Plan> Topology::point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                      std::uint32_t count) const {
  ZARN_TRY(validate_count(count));
  if (sender_logical == receiver_logical) return tl::unexpected(ExchangeError::duplicate_tile());
  ZARN_ASSIGN_OR_RETURN(const std::uint16_t s, physical(sender_logical));
  ZARN_ASSIGN_OR_RETURN(const std::uint16_t d, physical(receiver_logical));

  const std::uint32_t dir = direction(s, d);
  const std::int32_t t = time_to_mux(s, d);
  const std::uint32_t dcol2 = dcol2_of(d);
  const std::int64_t sender_delay = std::int64_t{kPointArrivalCycle} - 1 - t;
  if (sender_delay < -1 || sender_delay > DelayFormat::kCycles.max())
    return tl::unexpected(ExchangeError::schedule("sender delay"));

  // Sender: wait so that the send issues at cycle 112 - t.
  RowWriter sender;
  if (sender_delay >= 0) sender.push(delay(static_cast<std::uint32_t>(sender_delay)));
  ZARN_ASSIGN_OR_RETURN(const std::uint32_t send, encode_send(std::min(count, kSendWords) - 1, dir, 0));
  push_send_words(sender, send, count, dir, sender_delay + 1);

  // Receiver, unfinalized: word 0 names the arrival delay (index 1 of the
  // shifted row) whose operand becomes the sender's physical tile number.
  RowWriter body;
  body.push(delay_xpic(kPointArrivalCycle, 0, 0));
  push_receive_words(body, count, dcol2, 0);
  Row receiver{};
  receiver[0] = 1;
  std::copy(body.row().begin(), body.row().end() - 1, receiver.begin() + 1);

  if (diagnostics::enabled(diagnostics::Level::Debug)) {
    diagnostics::emit({kTarget,
                       diagnostics::Level::Debug,
                       "assembled point-to-point exchange",
                       {{"sender_logical", sender_logical}, {"receiver_logical", receiver_logical}, {"count", count}}});
  }
  return Plan{sender.row(), receiver};
}

Result<MulticastPlan> Topology::multicast(std::uint16_t sender_logical, std::span<const std::uint16_t> receivers,
                                          std::uint32_t count, std::uint32_t schedule_offset) const {
  MulticastPlan plan;
  ZARN_TRY(validate_count(count));
  ZARN_ASSIGN_OR_RETURN(const std::uint16_t s, physical(sender_logical));

  if (!is_receiver_set(receivers, sender_logical, tile_count())) {
    return tl::unexpected(ExchangeError::receiver_set());
  }

  // The send issues once every receiver can wait for a non-negative arrival
  // cycle, plus the requested offset.
  const std::uint16_t* const map = logical_to_physical_->data();
  std::int32_t earliest = std::numeric_limits<std::int32_t>::max();
  // Each receiver's time to mux, kept in the rows' first words until the
  // start cycle is known.
  plan.receivers.resize(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::int32_t t = time_to_mux(s, map[receivers[i]]);
    plan.receivers[i][0] = static_cast<std::uint32_t>(t);
    earliest = std::min(earliest, t);
  }
  const auto lead = static_cast<std::uint32_t>(std::max(-earliest, 0));
  const auto start = checked::add<std::uint32_t>(lead, schedule_offset);
  if (!start || *start > kMaxMulticastCycle) return tl::unexpected(ExchangeError::schedule("multicast start cycle"));

  const std::uint32_t first_direction = receivers.size() == 1 ? direction(s, map[receivers[0]]) : 3U;
  ZARN_ASSIGN_OR_RETURN(const std::uint32_t send, encode_send(std::min(count, kSendWords) - 1, first_direction, 0));
  RowWriter sender;
  if (*start >= 1) sender.push(delay(*start - 1));
  push_send_words(sender, send, count, 3, *start);

  plan.sender = sender.row();
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t rp = map[receivers[i]];
    const std::int64_t arrival = std::int64_t{*start} + static_cast<std::int32_t>(plan.receivers[i][0]);
    if (arrival < 0 || arrival > kMaxMulticastCycle) {
      return tl::unexpected(ExchangeError::schedule("multicast receive cycle"));
    }
    RowWriter receiver;
    receiver.push(delay_xpic(static_cast<std::uint32_t>(arrival), 0, s));
    const std::uint32_t dcol2 = dcol2_of(rp);
    if (count == 1) {
      // A single word needs no pacing delay; the PIC delay absorbs its cycle.
      receiver.push(delay_pic(dcol2 + kReceivePicAdvance, 0, 0) | kPicWindowBits);
      receiver.push(delay(5));
      receiver.push(kReturnWord);
    } else {
      push_receive_words(receiver, count, dcol2, kPicWindowBits);
    }
    plan.receivers[i] = receiver.row();
  }

  if (diagnostics::enabled(diagnostics::Level::Debug)) {
    const std::vector<std::uint16_t> list(receivers.begin(), receivers.end());
    diagnostics::emit({kTarget,
                       diagnostics::Level::Debug,
                       "assembled multicast exchange",
                       {{"sender_logical", sender_logical},
                        {"receiver_logical", bracketed(list)},
                        {"count", count},
                        {"schedule_offset", schedule_offset}}});
  }
  return plan;
}

}  // namespace zarn::exchange
