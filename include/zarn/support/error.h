// The library-wide error `CompileError`, the exchange library's `ExchangeError`
// that it wraps unchanged, and the `Result` types every fallible call returns.
//
// `ExchangeError` is defined here rather than in the exchange library because
// `CompileError` holds it by value and every layer returns `CompileError`;
// `zarn/exchange/error.h` re-exports it for the exchange library's users.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace zarn::exchange {

/// Error of every fallible operation of the exchange library.
///
/// Invariant: `value` is meaningful only for `Tile`, `Count` and `Address`;
/// `text` only for `Schedule`.
class ExchangeError {
 public:
  enum class Kind { Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket };

  [[nodiscard]] static ExchangeError tile(std::uint16_t logical_tile) { return {Kind::Tile, logical_tile, {}}; }
  [[nodiscard]] static ExchangeError duplicate_tile() { return {Kind::DuplicateTile, 0, {}}; }
  [[nodiscard]] static ExchangeError count(std::uint32_t words) { return {Kind::Count, words, {}}; }
  [[nodiscard]] static ExchangeError receiver_set() { return {Kind::ReceiverSet, 0, {}}; }
  [[nodiscard]] static ExchangeError schedule(std::string step) { return {Kind::Schedule, 0, std::move(step)}; }
  [[nodiscard]] static ExchangeError address(std::uint32_t byte_address) { return {Kind::Address, byte_address, {}}; }
  [[nodiscard]] static ExchangeError host_packet() { return {Kind::HostPacket, 0, {}}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::uint32_t value() const noexcept { return value_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  /// Display text, for example "exchange count 0 is outside 1..=4148".
  [[nodiscard]] std::string message() const;
  /// Debug form: the variant name and its payload, for example `Tile(1472)`.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;

 private:
  ExchangeError(Kind kind, std::uint32_t value, std::string text)
      : kind_(kind), value_(value), text_(std::move(text)) {}

  Kind kind_;
  std::uint32_t value_;
  std::string text_;
};

template <typename T>
using Result = tl::expected<T, ExchangeError>;

}  // namespace zarn::exchange

namespace zarn {

/// The one error every fallible operation of the compiler returns.
///
///   Result<Schedule> s = compile(graph, options);
///   if (!s) fmt::print(stderr, "{}\n", s.error().message());
class CompileError {
 public:
  enum class Kind { Graph, Configuration, Memory, Exchange, HostMemory };

  /// Malformed input or unsupported shape: displays as "invalid graph: {}".
  [[nodiscard]] static CompileError graph(std::string message) {
    return {Kind::Graph, std::move(message), exchange::ExchangeError::host_packet()};
  }
  /// Settings the caller chose rather than the graph it gave: compiler
  /// options, planner configurations and shapes passed to a planner directly,
  /// and schedules handed to composition or rewriting that break their rules.
  /// Displays as "invalid configuration: {}".
  [[nodiscard]] static CompileError configuration(std::string message) {
    return {Kind::Configuration, std::move(message), exchange::ExchangeError::host_packet()};
  }
  /// Capacity, address and arithmetic problems: "SRAM allocation failed: {}".
  [[nodiscard]] static CompileError memory(std::string message) {
    return {Kind::Memory, std::move(message), exchange::ExchangeError::host_packet()};
  }
  /// The compiler itself ran out of memory on the host (not the device's
  /// SRAM) while building `what`: "out of host memory: {}".
  [[nodiscard]] static CompileError host_memory(std::string what) {
    return {Kind::HostMemory, std::move(what), exchange::ExchangeError::host_packet()};
  }
  /// A failure of the exchange encoder, wrapped unchanged.
  [[nodiscard]] static CompileError exchange(exchange::ExchangeError error) {
    return {Kind::Exchange, {}, std::move(error)};
  }
  // Implicit on purpose: exchange errors pass through `?`-style returns unchanged.
  CompileError(exchange::ExchangeError error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Exchange), exchange_(std::move(error)) {}

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The payload text of every kind but `Exchange` (empty there).
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  /// The wrapped error; meaningful only for `Exchange`.
  [[nodiscard]] const exchange::ExchangeError& exchange_error() const noexcept { return exchange_; }

  /// Display text, for example "invalid graph: graph has no outputs".
  [[nodiscard]] std::string message() const;
  /// Debug form, for example `Graph("graph has no outputs")`.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const CompileError&, const CompileError&) = default;

 private:
  CompileError(Kind kind, std::string detail, exchange::ExchangeError error)
      : kind_(kind), detail_(std::move(detail)), exchange_(std::move(error)) {}

  Kind kind_;
  std::string detail_;
  exchange::ExchangeError exchange_ = exchange::ExchangeError::host_packet();
};

template <typename T>
using Result = tl::expected<T, CompileError>;

/// Shorthand for returning an error from a function that returns `Result<T>`.
[[nodiscard]] inline tl::unexpected<CompileError> graph_error(std::string message) {
  return tl::unexpected(CompileError::graph(std::move(message)));
}
[[nodiscard]] inline tl::unexpected<CompileError> configuration_error(std::string message) {
  return tl::unexpected(CompileError::configuration(std::move(message)));
}
/// A schedule the compiler produced that the exchange lowering cannot carry
/// out: a fault of an earlier stage, never of the user's graph.
[[nodiscard]] inline tl::unexpected<CompileError> schedule_error(std::string step) {
  return tl::unexpected(CompileError(exchange::ExchangeError::schedule(std::move(step))));
}
[[nodiscard]] inline tl::unexpected<CompileError> memory_error(std::string message) {
  return tl::unexpected(CompileError::memory(std::move(message)));
}
[[nodiscard]] inline tl::unexpected<CompileError> host_memory_error(std::string what) {
  return tl::unexpected(CompileError::host_memory(std::move(what)));
}

}  // namespace zarn

template <>
struct fmt::formatter<zarn::exchange::ExchangeError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zarn::exchange::ExchangeError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

template <>
struct fmt::formatter<zarn::CompileError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zarn::CompileError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
