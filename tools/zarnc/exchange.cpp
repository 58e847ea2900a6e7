// zarnc exchange: plans one transfer on the 1472-tile card and prints the
// sender's and receivers' rows disassembled, with the cycle of every word.
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "zarn/exchange/disassembler.h"
#include "zarn/exchange/row_edits.h"
#include "zarn/exchange/timing.h"
#include "zarn/exchange/topology.h"
#include "zarn/exchange/words.h"

namespace zarnc {
namespace {

namespace ex = zarn::exchange;

// Holds the parsed command line. An offset of 0 together with a single receiver selects the
// point-to-point planner. Any other combination goes to the multicast planner.
struct ExchangeOptions {
  std::uint16_t from = 0;
  std::vector<std::uint16_t> to;
  std::uint32_t words = 0;
  std::uint32_t offset = 0;
};

// The value of a planner result, or the library's error text with status 1.
template <typename T>
T value_or_fail(ex::Result<T> result) {
  // The Result is taken by value and not used again, so its value is moved out rather than copied.
  if (!result) fail(result.error().message());
  return std::move(*result);
}

// Counts a row's cycles with the library's event planner. An error there ends the command the same
// way a planner error does.
std::uint32_t row_cycles(const ex::Row& row) { return value_or_fail(ex::plan_event_cycles(row)); }

void print_rows_of_point_to_point(const ex::Topology& topology, const ExchangeOptions& options) {
  // run sends only single-receiver requests here, so the first entry of --to is the only receiver.
  const std::uint16_t receiver = options.to.front();
  const ex::Plan plan = value_or_fail(topology.point_to_point(options.from, receiver, options.words));
  // The planner has validated both tiles.
  const std::uint16_t s = value_or_fail(topology.physical(options.from));
  // The direction and time_to_mux printed below are computed from physical tile numbers, not
  // logical ones.
  const std::uint16_t d = value_or_fail(topology.physical(receiver));
  // Finalizing needs the sender's physical tile. The planned receiver row is therefore printed raw
  // first, and only this finalized copy is disassembled and timed.
  const ex::Row finalized = value_or_fail(ex::finalize_point_receiver(plan.receiver, s));

  fmt::print(
      "point-to-point: {} words from tile {} (physical {}) to tile {} (physical {}), direction {}, "
      "time_to_mux {}\n\n",
      options.words, options.from, s, receiver, d, ex::direction(s, d), ex::time_to_mux(s, d));
  fmt::print("sender row, tile {}, {} cycles:\n{}\n", options.from, row_cycles(plan.sender),
             ex::disassemble(plan.sender));
  std::vector<std::string> raw;
  // Prints each planned receiver word as zero-padded hexadecimal. For example, 42 prints as
  // 0x0000002a.
  for (const std::uint32_t word : plan.receiver) raw.push_back(fmt::format("0x{:08x}", word));
  fmt::print("receiver row, tile {}, as planned (word 0 is the index of the word awaiting the sender):\n  {}\n\n",
             receiver, fmt::join(raw, " "));
  fmt::print("receiver row, tile {}, finalized with sender physical tile {}, {} cycles:\n{}", receiver, s,
             row_cycles(finalized), ex::disassemble(finalized));
}

void print_rows_of_multicast(const ex::Topology& topology, const ExchangeOptions& options) {
  // The offset is passed through, so a single receiver with a nonzero offset is also planned here.
  const ex::MulticastPlan plan =
      value_or_fail(topology.multicast(options.from, options.to, options.words, options.offset));
  const std::uint16_t s = value_or_fail(topology.physical(options.from));

  fmt::print("multicast: {} words from tile {} (physical {}) to {} tile(s), schedule offset {}\n\n", options.words,
             options.from, s, options.to.size(), options.offset);
  fmt::print("sender row, tile {}, {} cycles:\n{}", options.from, row_cycles(plan.sender),
             ex::disassemble(plan.sender));
  // Pairs receiver row i with the i-th tile of --to. This relies on plan.receivers following the
  // order of --to.
  for (std::size_t i = 0; i < options.to.size(); ++i) {
    const std::uint16_t d = value_or_fail(topology.physical(options.to[i]));
    fmt::print("\nreceiver row, tile {} (physical {}), direction {}, time_to_mux {}, {} cycles:\n{}", options.to[i], d,
               ex::direction(s, d), ex::time_to_mux(s, d), row_cycles(plan.receivers[i]),
               ex::disassemble(plan.receivers[i]));
  }
}

/// Rejects the tile lists the planners would refuse with one general message, naming
/// the tile at fault instead.
void check_tiles(const ex::Topology& topology, const ExchangeOptions& options) {
  // Accepts tiles 0 to tile_count()-1 and names the option the bad tile came from.
  const auto check_range = [&](std::uint16_t tile, const char* option) {
    if (tile >= topology.tile_count()) {
      fail(fmt::format("logical tile {} is out of range ({}): the card has tiles 0 to {}", tile, option,
                       topology.tile_count() - 1));
    }
  };
  check_range(options.from, "--from");
  // Marks each --to tile once it has been seen. Each tile is range-checked before it is used as an
  // index here, so the lookup stays in bounds.
  std::vector<bool> seen(topology.tile_count(), false);
  for (const std::uint16_t tile : options.to) {
    check_range(tile, "--to");
    // A tile may not send to itself, even when it is one receiver among several.
    if (tile == options.from) {
      fail(fmt::format("exchange endpoints must be distinct: the sender, tile {} (--from), is also in --to", tile));
    }
    if (seen[tile]) fail(fmt::format("invalid multicast receiver set: tile {} appears more than once in --to", tile));
    seen[tile] = true;
  }
}

/// The largest schedule offset whose multicast is still encodable, or nothing when even
/// offset 0 is not. Only the start and receive cycles depend on the offset, and both grow
/// with it, so a binary search over the 12-bit cycle range finds the bound.
std::optional<std::uint32_t> largest_offset(const ex::Topology& topology, const ExchangeOptions& options) {
  // Plans the whole multicast and keeps only whether it succeeded, so each probe costs a full
  // planning run.
  const auto fits = [&](std::uint32_t offset) {
    return topology.multicast(options.from, options.to, options.words, offset).has_value();
  };
  // If even offset 0 fails, no offset can help and the caller reports the planner's own error.
  if (!fits(0)) return std::nullopt;
  // Invariant: good always plans and bad never does. The range halves on each pass, so about
  // twelve probes narrow 0..4096 to adjacent values.
  std::uint32_t good = 0;
  std::uint32_t bad = 4096;  // a start cycle above 4095 never encodes
  while (bad - good > 1) {
    // The midpoint always lies strictly between good and bad, so each pass shrinks the range.
    // Computing it as good plus half the gap keeps it in range.
    const std::uint32_t middle = good + (bad - good) / 2;
    (fits(middle) ? good : bad) = middle;
  }
  // For example, if offsets up to 100 fit, the probes at 2048, 1024 and so on all fail until bad
  // reaches 101. Then good is 100.
  return good;
}

void run(const ExchangeOptions& options) {
  const ex::Topology topology = ex::Topology::pelm();
  // Tile errors are reported here by name before any planner would reject the list with a general
  // message.
  check_tiles(topology, options);
  // The largest working offset is searched for only when a nonzero offset fails. Failures at
  // offset 0 come from the printing functions below.
  if (options.offset > 0) {
    // This plan only tests whether the offset works. print_rows_of_multicast plans the same
    // transfer again.
    if (auto planned = topology.multicast(options.from, options.to, options.words, options.offset); !planned) {
      if (const auto largest = largest_offset(topology, options)) {
        fail(fmt::format("{}; the largest --offset that works for these tiles is {}", planned.error().message(),
                         *largest));
      }
      fail(planned.error().message());
    }
  }
  // For example, --to 7 is planned point-to-point, while --to 7 --offset 3 and --to 7,8 are both
  // multicasts.
  if (options.to.size() == 1 && options.offset == 0) {
    print_rows_of_point_to_point(topology, options);
  } else {
    print_rows_of_multicast(topology, options);
  }
}

}  // namespace

void add_exchange_command(CLI::App& root) {
  auto* command =
      root.add_subcommand("exchange",
                          "Plan one transfer on the 1472-tile card and print the sender and receiver rows.\n"
                          "One receiver at offset 0 is planned point-to-point, anything else as a multicast.");
  // The options live in shared storage because the callback runs after this function returns, once
  // parsing has filled them in.
  auto options = std::make_shared<ExchangeOptions>();
  command->add_option("--from", options->from, "Sending logical tile")->required();
  // Takes comma-separated values such as --to 3,5,9, each converted to a 16-bit tile number.
  command->add_option("--to", options->to, "Receiving logical tile(s), comma separated")->required()->delimiter(',');
  command
      ->add_option("--words", options->words,
                   fmt::format("Number of 32-bit words to send (1 to {})", zarn::MAX_TRANSFER_WORDS))
      ->required();
  // The default of 0 is shown in --help and keeps the point-to-point path available.
  command->add_option("--offset", options->offset, "Cycles by which to delay the whole exchange")
      ->capture_default_str();
  command->callback([options] { run(*options); });
}

}  // namespace zarnc
