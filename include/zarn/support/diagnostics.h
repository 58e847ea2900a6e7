// Structured diagnostic events and the sink that callers install to receive them.
//
// Events never change results. With no sink installed `enabled` is false and
// callers skip building the event altogether:
//
//   if (diagnostics::enabled(diagnostics::Level::Info))
//     diagnostics::emit({kTarget, Level::Info, "compiling graph", {{"operations", n}}});
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace zarn::diagnostics {

/// Severity, most severe first; a sink accepts every level up to its maximum.
enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

[[nodiscard]] const char* level_name(Level level) noexcept;

/// A named field: an integer or a text.
struct Field {
  std::string name;
  std::variant<std::int64_t, std::uint64_t, std::string> value;

  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
  template <typename I>
  requires std::is_integral_v<I> Field(std::string n, I v) : name(std::move(n)) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }

  friend bool operator==(const Field&, const Field&) = default;
};

struct Event {
  std::string target;  ///< module that emitted it, for example "zarn_compiler"
  Level level = Level::Info;
  std::string message;  ///< fixed event name, for example "compiling graph"
  std::vector<Field> fields;

  /// The field's value rendered as text, or nothing when absent.
  [[nodiscard]] std::string field_text(std::string_view name) const;
  /// "target level message name=value ..." on one line.
  [[nodiscard]] std::string to_string() const;
};

/// Receives events; called from whichever thread emits them, so must be thread safe.
class Sink {
 public:
  virtual ~Sink() = default;
  /// Most detailed level this sink wants.
  [[nodiscard]] virtual Level max_level() const noexcept = 0;
  virtual void record(const Event& event) = 0;
};

/// Installs `sink` (nullptr removes it). Returns the previous sink.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

/// True when an installed sink wants events of this level. Cheap: one atomic load.
[[nodiscard]] bool enabled(Level level) noexcept;

/// Hands the event to the installed sink, if it wants the level.
void emit(const Event& event);

/// A sink that keeps every event, in emission order; for tests and `--verbose`.
class CollectingSink final : public Sink {
 public:
  explicit CollectingSink(Level max = Level::Trace) : max_(max) {}
  [[nodiscard]] Level max_level() const noexcept override { return max_; }
  void record(const Event& event) override;
  [[nodiscard]] std::vector<Event> events() const;

 private:
  Level max_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

/// Installs a sink for the lifetime of this object and restores the previous one.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink) : previous_(set_sink(std::move(sink))) {}
  ~ScopedSink() { set_sink(std::move(previous_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_;
};

}  // namespace zarn::diagnostics
