// Structured diagnostic events and the process-wide sink.
#include "zarn/support/diagnostics.h"

#include <fmt/format.h>

#include <atomic>

namespace zarn::diagnostics {
namespace {

// Function-local statics are built on first use, so emitting is independent of
// static-initialization order. This mutex guards `sink_slot`.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

// The installed sink. It is read and replaced only while `sink_mutex` is held.
std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> s;
  return s;
}

// -1 when no sink is installed, else the sink's maximum level: the fast path of `enabled`.
std::atomic<int> g_max_level{-1};

// Strings are returned as they are, with no quoting or escaping. Every other alternative is
// formatted with "{}".
std::string value_text(const Field& f) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          return v;
        } else {
          return fmt::format("{}", v);
        }
      },
      f.value);
}

}  // namespace

const char* level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warn";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

// Returns the first field with that name. A missing field gives an empty string, the same as an
// empty string value.
std::string Event::field_text(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return value_text(f);
  }
  return {};
}

// Produces "target level message" followed by " name=value" for each field, in stored order.
std::string Event::to_string() const {
  std::string out = fmt::format("{} {} {}", target, level_name(level), message);
  for (const auto& f : fields) {
    out += fmt::format(" {}={}", f.name, value_text(f));
  }
  return out;
}

// Returns the previous sink so a caller can restore it. Passing null sets the fast-path level to
// -1. The level is stored under the lock, so it is set in the same locked step as the slot.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sink_mutex());
  auto previous = std::move(sink_slot());
  sink_slot() = std::move(sink);
  g_max_level.store(sink_slot() ? static_cast<int>(sink_slot()->max_level()) : -1, std::memory_order_release);
  return previous;
}

// An event passes when its level's integer is at most the installed maximum, so lower-numbered
// levels pass first.
bool enabled(Level level) noexcept { return static_cast<int>(level) <= g_max_level.load(std::memory_order_acquire); }

// The sink is copied under the lock and `record` runs outside it. The copy keeps the sink alive if
// `set_sink` replaces it meanwhile. The level is checked again against the copied sink, because
// the fast-path value may belong to a different sink.
void emit(const Event& event) {
  if (!enabled(event.level)) return;
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink && static_cast<int>(event.level) <= static_cast<int>(sink->max_level())) sink->record(event);
}

// Locked because events may arrive from several threads.
void CollectingSink::record(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

// Returns a copy taken under the lock.
std::vector<Event> CollectingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace zarn::diagnostics
