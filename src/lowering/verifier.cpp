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
  std::size_t index = 0;  // position of the send word in its program
};

struct Receive {
  std::uint16_t source_physical = 0;
  std::uint64_t arrival = 0;
  std::uint32_t words = 0;
  std::uint32_t address = 0;
  std::size_t index = 0;  // position of the arrival word in its program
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

 private:
  static constexpr std::int32_t kNone = -1;
  std::vector<std::int32_t> logical_;
};

class EpochChecker {
 public:
  EpochChecker(const AllocationIndex& index, const exchange::Topology& topology, const LogicalTiles& logical_of,
               std::size_t phase, ExchangeVerification& out)
      : index_(index), topology_(topology), logical_of_(logical_of), phase_(phase), out_(out) {}

  void check(const LoweredExchangeEpoch& epoch, const std::vector<Transfer>& transfers) {
    ++out_.epochs;
    for (const auto& [tile, program] : epoch.tile_rows) walk(tile, *program, epoch.cost.estimated_cycles);
    match_receives_to_sends();
    match_receives_to_transfers(transfers);
  }

 private:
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
    std::uint64_t cycle = 0;
    for (std::size_t i = 0; i < program.size(); ++i) {
      const std::uint32_t w = program[i];
      const WordKind kind = classify(w);
      if (kind == WordKind::Send) {
        std::uint32_t words = instruction_advance(w);
        if (i + 1 < program.size() && classify(program[i + 1]) == WordKind::SendOff) {
          words += instruction_advance(program[i + 1]);
        }
        sends_[*physical].push_back(Send{cycle, words, i});
        ++out_.sends;
      } else if (kind == WordKind::XpicDelay && !exchange::is_pace_delay(w)) {
        // An arrival: the operand names the sending tile, the body after it
        // says how many words land where.
        const auto shape = exchange::decode_receive(std::span(program).subspan(i + 1), *physical);
        if (!shape) {
          mismatch(fmt::format("tile {} receive at cycle {} has no PIC word: {}", tile, cycle, around(program, i)));
        } else {
          const auto source = static_cast<std::uint16_t>(exchange::XpicDelayFormat::kOperand.get(w));
          receives_.push_back({tile, *physical,
                               Receive{source, cycle + instruction_advance(w) - 1, shape->words,
                                       exchange::pic_receive_address(shape->pic_word), i}});
          ++out_.receives;
        }
      }
      cycle += instruction_advance(w);
    }
    programs_[tile] = &program;
    if (cycle != horizon) {
      mismatch(fmt::format("tile {} program takes {} cycles, the epoch {}: {}", tile, cycle, horizon,
                           exchange::disassemble(program)));
    }
  }

  void match_receives_to_sends() {
    for (const auto& [tile, physical, r] : receives_) {
      const auto source = logical_of_.of(r.source_physical);
      const auto& program = *programs_.at(tile);
      if (!source) {
        mismatch(fmt::format("tile {} receives from physical tile {}, which is no tile: {}", tile, r.source_physical,
                             around(program, r.index)));
        continue;
      }
      const std::int64_t flight = exchange::time_to_mux(r.source_physical, physical);
      const std::int64_t send_cycle = static_cast<std::int64_t>(r.arrival) - flight;
      const auto sends = sends_.find(r.source_physical);
      const Send* match = nullptr;
      if (sends != sends_.end()) {
        for (const Send& s : sends->second) {
          if (static_cast<std::int64_t>(s.cycle) == send_cycle) match = &s;
        }
      }
      if (match == nullptr) {
        mismatch(
            fmt::format("tile {} expects data from tile {} arriving at cycle {}, but tile {} issues no send at "
                        "cycle {} (time_to_mux {}): {}",
                        tile, *source, r.arrival, *source, send_cycle, flight, around(program, r.index)));
        continue;
      }
      if (match->words != r.words) {
        mismatch(
            fmt::format("tile {} expects {} words from tile {} at cycle {}, the send issued at cycle {} carries {}: "
                        "{}",
                        tile, r.words, *source, r.arrival, match->cycle, match->words, around(program, r.index)));
      }
    }
  }

  void match_receives_to_transfers(const std::vector<Transfer>& transfers) {
    // Every piece of every transfer, keyed by where it must land: a sorted
    // list of keys with the number of pieces each still expects.
    using Key = std::tuple<std::uint16_t, std::uint16_t, std::uint32_t, std::uint32_t>;
    std::vector<std::pair<Key, std::size_t>> expected;
    expected.reserve(transfers.size());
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
      for (std::uint64_t offset = 0; offset < t.bytes; offset += kMaxTransferBytes) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxTransferBytes, t.bytes - offset));
        expected.emplace_back(
            Key{t.source_tile, t.destination_tile, static_cast<std::uint32_t>(*destination + offset), piece / 4}, 1);
      }
    }
    std::sort(expected.begin(), expected.end());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (kept > 0 && expected[kept - 1].first == expected[i].first) {
        ++expected[kept - 1].second;
      } else {
        expected[kept++] = expected[i];
      }
    }
    expected.resize(kept);
    const auto find = [&expected](const Key& key) {
      const auto it = std::lower_bound(expected.begin(), expected.end(), key,
                                       [](const std::pair<Key, std::size_t>& e, const Key& k) { return e.first < k; });
      return it != expected.end() && it->first == key ? it : expected.end();
    };
    for (const auto& [tile, physical, r] : receives_) {
      const auto source = logical_of_.of(r.source_physical);
      if (!source) continue;
      const auto it = find(Key{*source, tile, r.address, r.words});
      if (it == expected.end() || it->second == 0) {
        mismatch(
            fmt::format("tile {} receives {} words from tile {} at 0x{:x}, which no transfer piece sends there: {}",
                        tile, r.words, *source, r.address, around(*programs_.at(tile), r.index)));
        continue;
      }
      --it->second;
    }
    for (const auto& [key, left] : expected) {
      if (left == 0) continue;
      const auto& [source, destination, address, words] = key;
      mismatch(fmt::format("{} words from tile {} to tile {} at 0x{:x} are never received", words, source, destination,
                           address));
    }
  }

  const AllocationIndex& index_;
  const exchange::Topology& topology_;
  const LogicalTiles& logical_of_;
  std::size_t phase_;
  ExchangeVerification& out_;
  std::map<std::uint16_t, std::vector<Send>> sends_;                         // by physical tile
  std::vector<std::tuple<std::uint16_t, std::uint16_t, Receive>> receives_;  // (logical, physical, receive)
  std::map<std::uint16_t, const std::vector<std::uint32_t>*> programs_;
};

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
                              for (const LoweredExchangeEpoch& epoch : check.lowered->epochs) {
                                EpochChecker checker(index, topology, logical_of, check.phase, part);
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
