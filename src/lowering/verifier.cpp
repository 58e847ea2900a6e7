// An independent check of lowered exchange programs.
#include "zarn/lowering/verifier.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <tuple>

#include "verifier_internal.h"
#include "zarn/exchange/constants.h"
#include "zarn/exchange/disassembler.h"
#include "zarn/exchange/timing.h"
#include "zarn/exchange/word_format.h"
#include "zarn/exchange/words.h"
#include "zarn/lowering/allocation_index.h"
#include "zarn/support/parallel.h"
#include "zarn/support/try.h"

namespace zarn {
namespace {

using exchange::classify;
using exchange::instruction_advance;
using exchange::WordKind;

struct Send {
  std::uint64_t cycle = 0;
  std::uint32_t words = 0;
  std::uint16_t physical = 0;
  std::size_t index = 0;  // position of the send word in its program
};

struct Receive {
  const std::vector<std::uint32_t>* program = nullptr;
  std::uint16_t tile = 0;  // logical
  std::uint16_t physical = 0;
  std::uint16_t source_physical = 0;
  std::uint64_t arrival = 0;
  std::uint32_t words = 0;
  std::uint32_t address = 0;
  std::size_t index = 0;  // position of the arrival word in its program
};

/// One piece of a transfer as it must land: the receives it expects, merged
/// over pieces with the same key.
struct Piece {
  std::uint16_t source = 0;
  std::uint16_t destination = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  std::uint32_t left = 0;  // receives still expected

  [[nodiscard]] auto key() const noexcept { return std::tie(source, destination, address, words); }
  /// Order inside one destination's bucket.
  [[nodiscard]] auto bucket_key() const noexcept { return std::tie(source, address, words); }
};

std::string around(std::span<const std::uint32_t> program, std::size_t index) {
  const std::size_t from = index >= 2 ? index - 2 : 0;
  const std::size_t to = std::min(program.size(), index + 4);
  std::vector<std::string> words;
  for (std::size_t i = from; i < to; ++i) {
    words.push_back(fmt::format("{}{}", i == index ? "> " : "", exchange::disassemble(program[i])));
  }
  return fmt::format("[{}]", fmt::join(words, "; "));
}

/// Physical tile -> logical tile, as a flat table.
class LogicalTiles {
 public:
  explicit LogicalTiles(const exchange::Topology& topology) {
    const auto map = topology.logical_to_physical();
    for (std::size_t logical = 0; logical < map.size(); ++logical) {
      if (map[logical] >= logical_.size()) logical_.resize(std::size_t{map[logical]} + 1, kNone);
      logical_[map[logical]] = static_cast<std::int32_t>(logical);
    }
  }

  [[nodiscard]] std::optional<std::uint16_t> of(std::uint16_t physical) const {
    if (physical >= logical_.size() || logical_[physical] == kNone) return std::nullopt;
    return static_cast<std::uint16_t>(logical_[physical]);
  }

  /// One more than the largest physical tile number.
  [[nodiscard]] std::size_t physical_bound() const noexcept { return logical_.size(); }

 private:
  static constexpr std::int32_t kNone = -1;
  std::vector<std::int32_t> logical_;
};

/// Checks the epochs of one phase. Its lists are kept between epochs so that
/// checking one allocates only when an epoch is larger than all before it.
class EpochChecker {
 public:
  EpochChecker(const AllocationIndex& index, const exchange::Topology& topology, const LogicalTiles& logical_of,
               std::size_t phase, ExchangeVerification& out)
      : index_(index),
        topology_(topology),
        logical_of_(logical_of),
        phase_(phase),
        out_(out),
        send_range_(logical_of.physical_bound()) {}

  void check(const LoweredExchangeEpoch& epoch, const std::vector<Transfer>& transfers) {
    ++out_.epochs;
    ++stamp_;
    sends_.clear();
    receives_.clear();
    physical_repeats_ = false;
    // The programs live apart on the heap: fetching the vectors a few rows
    // ahead, and their words once those vectors have arrived, keeps the walk
    // from waiting on memory at every program.
    rows_.clear();
    for (const auto& [tile, program] : epoch.tile_rows) rows_.emplace_back(tile, program.get());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (i + kFetchAhead < rows_.size()) __builtin_prefetch(rows_[i + kFetchAhead].second);
      if (i + kFetchAhead / 2 < rows_.size()) __builtin_prefetch(rows_[i + kFetchAhead / 2].second->data());
      walk(rows_[i].first, *rows_[i].second, epoch.cost.estimated_cycles);
    }
    match_receives_to_sends();
    match_receives_to_transfers(transfers);
  }

 private:
  /// The sends of one physical tile in this epoch: a run of `sends_`, in
  /// ascending cycle (its program's order), valid while `stamp` is current.
  struct SendRange {
    std::uint32_t stamp = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };

  static constexpr std::size_t kFetchAhead = 8;

  void mismatch(std::string text) { out_.mismatches.push_back(fmt::format("phase {}: {}", phase_, text)); }

  void walk(std::uint16_t tile, const std::vector<std::uint32_t>& program, std::uint64_t horizon) {
    ++out_.programs;
    std::size_t entries = 0;
    std::size_t returns = 0;
    for (const std::uint32_t w : program) {
      entries += w == exchange::kEntryWord ? 1 : 0;
      returns += w == exchange::kReturnWord ? 1 : 0;
    }
    if (program.empty() || program.front() != exchange::kEntryWord || program.back() != exchange::kReturnWord ||
        entries != 1 || returns != 1) {
      mismatch(fmt::format("tile {} program does not run from one entry word to one return word: {}", tile,
                           exchange::disassemble(program)));
      return;
    }
    const auto physical = topology_.physical(tile);
    if (!physical) {
      mismatch(fmt::format("tile {} is not a tile of the topology", tile));
      return;
    }
    SendRange& range = send_range_[*physical];
    if (range.stamp == stamp_) {
      physical_repeats_ = true;  // two programs on one physical tile: their sends interleave
    } else {
      range = SendRange{stamp_, static_cast<std::uint32_t>(sends_.size()), 0};
    }
    std::uint64_t cycle = 0;
    const std::size_t size = program.size();
    for (std::size_t i = 0; i < size; ++i) {
      const std::uint32_t w = program[i];
      const WordKind kind = classify(w);
      const std::uint32_t advance = instruction_advance(w);
      if (kind == WordKind::Send) {
        std::uint32_t words = advance;
        if (i + 1 < size && classify(program[i + 1]) == WordKind::SendOff) words += instruction_advance(program[i + 1]);
        sends_.push_back(Send{cycle, words, *physical, i});
        ++range.count;
        ++out_.sends;
      } else if (kind == WordKind::XpicDelay && !exchange::is_pace_delay(w)) {
        // An arrival: the operand names the sending tile, the body after it
        // says how many words land where.
        const auto shape = exchange::decode_receive(std::span(program).subspan(i + 1), *physical);
        if (!shape) {
          mismatch(fmt::format("tile {} receive at cycle {} has no PIC word: {}", tile, cycle, around(program, i)));
        } else {
          receives_.push_back(
              Receive{&program, tile, *physical, static_cast<std::uint16_t>(exchange::XpicDelayFormat::kOperand.get(w)),
                      cycle + advance - 1, shape->words, exchange::pic_receive_address(shape->pic_word), i});
          ++out_.receives;
        }
      }
      cycle += advance;
    }
    if (cycle != horizon) {
      mismatch(fmt::format("tile {} program takes {} cycles, the epoch {}: {}", tile, cycle, horizon,
                           exchange::disassemble(program)));
    }
  }

  /// The last send of `physical` issued at `cycle`, or null.
  [[nodiscard]] const Send* send_at(std::uint16_t physical, std::int64_t cycle) const {
    if (physical_repeats_) {
      const Send* match = nullptr;
      for (const Send& s : sends_) {
        if (s.physical == physical && static_cast<std::int64_t>(s.cycle) == cycle) match = &s;
      }
      return match;
    }
    if (physical >= send_range_.size() || send_range_[physical].stamp != stamp_ || cycle < 0) return nullptr;
    const SendRange& range = send_range_[physical];
    // One program's sends start at strictly increasing cycles: every send
    // advances the clock.
    const auto first = sends_.begin() + range.first;
    const auto last = first + range.count;
    const auto it = std::lower_bound(first, last, static_cast<std::uint64_t>(cycle),
                                     [](const Send& s, std::uint64_t c) { return s.cycle < c; });
    return it != last && it->cycle == static_cast<std::uint64_t>(cycle) ? &*it : nullptr;
  }

  void match_receives_to_sends() {
    for (const Receive& r : receives_) {
      const auto source = logical_of_.of(r.source_physical);
      if (!source) {
        mismatch(fmt::format("tile {} receives from physical tile {}, which is no tile: {}", r.tile, r.source_physical,
                             around(*r.program, r.index)));
        continue;
      }
      const std::int64_t flight = exchange::time_to_mux(r.source_physical, r.physical);
      const std::int64_t send_cycle = static_cast<std::int64_t>(r.arrival) - flight;
      const Send* match = send_at(r.source_physical, send_cycle);
      if (match == nullptr) {
        mismatch(
            fmt::format("tile {} expects data from tile {} arriving at cycle {}, but tile {} issues no send at "
                        "cycle {} (time_to_mux {}): {}",
                        r.tile, *source, r.arrival, *source, send_cycle, flight, around(*r.program, r.index)));
        continue;
      }
      if (match->words != r.words) {
        mismatch(
            fmt::format("tile {} expects {} words from tile {} at cycle {}, the send issued at cycle {} carries {}: "
                        "{}",
                        r.tile, r.words, *source, r.arrival, match->cycle, match->words, around(*r.program, r.index)));
      }
    }
  }

  void match_receives_to_transfers(const std::vector<Transfer>& transfers) {
    // Every piece of every transfer, keyed by where it must land, bucketed by
    // destination tile; each bucket sorted, with equal keys merged into one
    // piece counting the receives it still expects.
    pieces_.clear();
    std::size_t destinations = 0;
    for (const Transfer& t : transfers) {
      std::optional<std::uint32_t> destination = t.staging_address;
      if (!destination) {
        for (const Allocation& a : index_.at(t.tensor, t.destination_tile)) {
          if (a.kind.is_exchange_staging() && a.kind.phase == phase_) {
            destination = a.address;
            break;
          }
        }
      }
      if (!destination) {
        mismatch(fmt::format("tensor {} to tile {} has no destination", t.tensor.value, t.destination_tile));
        continue;
      }
      destinations = std::max<std::size_t>(destinations, std::size_t{t.destination_tile} + 1);
      for (std::uint64_t offset = 0; offset < t.bytes; offset += kMaxTransferBytes) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxTransferBytes, t.bytes - offset));
        pieces_.push_back(
            Piece{t.source_tile, t.destination_tile, static_cast<std::uint32_t>(*destination + offset), piece / 4, 1});
      }
    }
    // Counting sort by destination: bucket d is [bucket_[d], bucket_[d + 1]).
    bucket_.assign(destinations + 1, 0);
    for (const Piece& p : pieces_) ++bucket_[std::size_t{p.destination} + 1];
    for (std::size_t d = 1; d <= destinations; ++d) bucket_[d] += bucket_[d - 1];
    sorted_.resize(pieces_.size());
    fill_.assign(bucket_.begin(), bucket_.end() - 1);
    for (const Piece& p : pieces_) sorted_[fill_[p.destination]++] = p;
    // Sort each bucket and merge its equal keys, moving the buckets down over
    // what merging freed.
    const auto by_bucket_key = [](const Piece& a, const Piece& b) { return a.bucket_key() < b.bucket_key(); };
    std::size_t kept = 0;
    std::size_t first = 0;
    for (std::size_t d = 0; d < destinations; ++d) {
      const std::size_t last = bucket_[d + 1];
      std::sort(sorted_.begin() + static_cast<std::ptrdiff_t>(first),
                sorted_.begin() + static_cast<std::ptrdiff_t>(last), by_bucket_key);
      bucket_[d] = static_cast<std::uint32_t>(kept);
      const std::size_t bucket_start = kept;
      for (std::size_t i = first; i < last; ++i) {
        if (kept > bucket_start && sorted_[kept - 1].bucket_key() == sorted_[i].bucket_key()) {
          ++sorted_[kept - 1].left;
        } else {
          sorted_[kept++] = sorted_[i];
        }
      }
      first = last;
    }
    bucket_[destinations] = static_cast<std::uint32_t>(kept);
    sorted_.resize(kept);
    for (const Receive& r : receives_) {
      const auto source = logical_of_.of(r.source_physical);
      if (!source) continue;
      Piece* found = nullptr;
      if (r.tile < destinations) {
        const auto begin = sorted_.begin() + bucket_[r.tile];
        const auto end = sorted_.begin() + bucket_[std::size_t{r.tile} + 1];
        const Piece probe{*source, r.tile, r.address, r.words, 0};
        const auto it = std::lower_bound(begin, end, probe, by_bucket_key);
        if (it != end && it->bucket_key() == probe.bucket_key()) found = &*it;
      }
      if (found == nullptr || found->left == 0) {
        mismatch(
            fmt::format("tile {} receives {} words from tile {} at 0x{:x}, which no transfer piece sends there: {}",
                        r.tile, r.words, *source, r.address, around(*r.program, r.index)));
        continue;
      }
      --found->left;
    }
    // What was never received, in (source, destination, address, words) order.
    pieces_.clear();
    for (const Piece& p : sorted_) {
      if (p.left > 0) pieces_.push_back(p);
    }
    std::sort(pieces_.begin(), pieces_.end(), [](const Piece& a, const Piece& b) { return a.key() < b.key(); });
    for (const Piece& p : pieces_) {
      mismatch(fmt::format("{} words from tile {} to tile {} at 0x{:x} are never received", p.words, p.source,
                           p.destination, p.address));
    }
  }

  const AllocationIndex& index_;
  const exchange::Topology& topology_;
  const LogicalTiles& logical_of_;
  std::size_t phase_;
  ExchangeVerification& out_;
  std::uint32_t stamp_ = 0;
  bool physical_repeats_ = false;
  std::vector<SendRange> send_range_;                                              // by physical tile
  std::vector<std::pair<std::uint16_t, const std::vector<std::uint32_t>*>> rows_;  // (tile, program)
  std::vector<Send> sends_;                                                        // in walk order
  std::vector<Receive> receives_;                                                  // in walk order
  std::vector<Piece> pieces_;
  std::vector<Piece> sorted_;          // pieces by destination, each bucket sorted and merged
  std::vector<std::uint32_t> bucket_;  // start of each destination's bucket in `sorted_`
  std::vector<std::uint32_t> fill_;    // next free place in each bucket while filling
};

/// Steps of work beyond which counting them further changes nothing.
constexpr std::size_t kEnoughWords = std::size_t{1} << 20;

}  // namespace

std::string ExchangeVerification::summary() const {
  if (ok()) {
    return fmt::format("verified {} epochs, {} programs, {} sends, {} receives: timing, sizes and addresses match",
                       epochs, programs, sends, receives);
  }
  return fmt::format("{} mismatches; first: {}", mismatches.size(), mismatches.front());
}

Result<ExchangeVerification> verify_exchange_programs(const Schedule& schedule, const exchange::Topology& topology,
                                                      const std::vector<LoweredExchangePhase>& lowered) {
  const AllocationIndex index(schedule.allocations.values());
  return verify_exchange_programs_in_parallel(schedule, topology, lowered, index, 1);
}

Result<ExchangeVerification> verify_exchange_programs_in_parallel(const Schedule& schedule,
                                                                  const exchange::Topology& topology,
                                                                  const std::vector<LoweredExchangePhase>& lowered,
                                                                  const AllocationIndex& index, int threads) {
  const LogicalTiles logical_of(topology);
  // Pair each exchange phase with its lowered result, in phase order; a phase
  // without one is a mismatch found here, in its place among the others.
  struct Check {
    std::size_t phase = 0;
    const LoweredExchangePhase* lowered = nullptr;  ///< nothing: `note` says why
    std::string note;
  };
  std::vector<Check> checks;
  std::size_t next = 0;
  std::size_t words = 0;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* phase = std::get_if<ExchangePhase>(&schedule.phases[p]);
    if (phase == nullptr) continue;
    if (next >= lowered.size() || lowered[next].phase != p) {
      checks.push_back({p, nullptr, fmt::format("phase {}: exchange phase has no lowered result", p)});
      continue;
    }
    const LoweredExchangePhase& l = lowered[next++];
    checks.push_back({p, &l, {}});
    // The words only decide whether threads are worth waking; past a
    // million the answer is yes, and the rows need not be visited here.
    if (words >= kEnoughWords) continue;
    words += phase->transfers.size();
    for (const LoweredExchangeEpoch& epoch : l.epochs) {
      for (const auto& row : epoch.tile_rows) words += row.second->size();
    }
  }

  // Phases are checked independently, in parallel, and their findings joined
  // in phase order, so the report is the same at every thread count.
  ZARN_ASSIGN_OR_RETURN(std::vector<ExchangeVerification> parts,
                        parallel_map<ExchangeVerification>(
                            checks.size(), threads,
                            [&](std::size_t i) -> Result<ExchangeVerification> {
                              const Check& check = checks[i];
                              ExchangeVerification part;
                              if (check.lowered == nullptr) {
                                part.mismatches.push_back(check.note);
                                return part;
                              }
                              const auto& transfers = std::get<ExchangePhase>(schedule.phases[check.phase]).transfers;
                              if (check.lowered->epochs.empty() && !transfers.empty()) {
                                part.mismatches.push_back(
                                    fmt::format("phase {}: {} transfers but no epoch", check.phase, transfers.size()));
                              }
                              EpochChecker checker(index, topology, logical_of, check.phase, part);
                              for (const LoweredExchangeEpoch& epoch : check.lowered->epochs) {
                                checker.check(epoch, transfers);
                              }
                              return part;
                            },
                            words));

  ExchangeVerification out;
  for (ExchangeVerification& part : parts) {
    out.epochs += part.epochs;
    out.programs += part.programs;
    out.sends += part.sends;
    out.receives += part.receives;
    std::move(part.mismatches.begin(), part.mismatches.end(), std::back_inserter(out.mismatches));
  }
  if (next != lowered.size()) {
    out.mismatches.push_back(fmt::format("{} lowered phases match no exchange phase", lowered.size() - next));
  }
  return out;
}

}  // namespace zarn
