// Display texts and debug forms of the library's errors.
#include "zarn/support/error.h"

#include "zarn/support/exchange_limits.h"
#include "zarn/support/format.h"

namespace zarn::exchange {

// `value_` is the tile, count or address, depending on the kind, and `text_` is used only by
// `Schedule`. For example, a `Count` error with value 0 reads "exchange count 0 is outside 1..="
// followed by `MAX_TRANSFER_WORDS`.
std::string ExchangeError::message() const {
  switch (kind_) {
    case Kind::Tile:
      return fmt::format("logical tile {} is out of range", value_);
    case Kind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case Kind::Count:
      return fmt::format("exchange count {} is outside 1..={}", value_, MAX_TRANSFER_WORDS);
    case Kind::ReceiverSet:
      return "invalid multicast receiver set";
    case Kind::Schedule:
      return fmt::format("exchange schedule is not encodable: {}", text_);
    case Kind::Address:
      return fmt::format("tile address 0x{:x} is not encodable", value_);
    case Kind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  // Only a value outside the listed kinds reaches this line, and it gets an empty message.
  return {};
}

// The form is the kind name with its payload. `Schedule` text passes through `debug_string`, so it
// is quoted and escaped. `Address` prints its value in decimal here, where `message` prints it in
// hex.
std::string ExchangeError::debug() const {
  switch (kind_) {
    case Kind::Tile:
      return fmt::format("Tile({})", value_);
    case Kind::DuplicateTile:
      return "DuplicateTile";
    case Kind::Count:
      return fmt::format("Count({})", value_);
    case Kind::ReceiverSet:
      return "ReceiverSet";
    case Kind::Schedule:
      return fmt::format("Schedule({})", debug_string(text_));
    case Kind::Address:
      return fmt::format("Address({})", value_);
    case Kind::HostPacket:
      return "HostPacket";
  }
  return {};
}

}  // namespace zarn::exchange

namespace zarn {

// Each kind prefixes `detail_`, except `Exchange`, which nests the wrapped exchange error's
// message and ignores `detail_`.
std::string CompileError::message() const {
  switch (kind_) {
    case Kind::Graph:
      return fmt::format("invalid graph: {}", detail_);
    case Kind::Configuration:
      return fmt::format("invalid configuration: {}", detail_);
    case Kind::Memory:
      return fmt::format("SRAM allocation failed: {}", detail_);
    case Kind::HostMemory:
      return fmt::format("out of host memory: {}", detail_);
    case Kind::Exchange:
      return fmt::format("exchange lowering failed: {}", exchange_.message());
  }
  return {};
}

// `detail_` is quoted and escaped by `debug_string`. For example, the detail a, newline, b prints
// as Graph("a\nb"). `Exchange` nests the inner error's debug form without quoting it.
std::string CompileError::debug() const {
  switch (kind_) {
    case Kind::Graph:
      return fmt::format("Graph({})", debug_string(detail_));
    case Kind::Configuration:
      return fmt::format("Configuration({})", debug_string(detail_));
    case Kind::Memory:
      return fmt::format("Memory({})", debug_string(detail_));
    case Kind::HostMemory:
      return fmt::format("HostMemory({})", debug_string(detail_));
    case Kind::Exchange:
      return fmt::format("Exchange({})", exchange_.debug());
  }
  return {};
}

}  // namespace zarn
