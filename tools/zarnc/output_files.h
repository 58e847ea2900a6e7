// The files one zarnc run writes, committed together so that a failed run leaves
// none of them behind and an existing path is never clobbered in the wrong way.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zarnc {

/// Rejects an empty FILE argument at parse time (a usage error, status 2).
inline const CLI::Validator kNonEmptyPath(
    [](const std::string& value) { return value.empty() ? std::string("the path is empty") : std::string(); }, "",
    "non-empty path");

/// The outputs of one run. Rules, by what the path names:
///   "-"                          standard output;
///   a device, FIFO or socket     written in place, never replaced;
///   a symbolic link              followed: its final target is replaced, the link kept;
///   a regular file, or nothing   a temporary beside it is written, flushed to disk and
///                                renamed over it; an existing file keeps its mode and owner.
/// Every regular file's temporary is written first; then the in-place outputs, then
/// the renames. A run that fails before `commit` removes its temporaries, so it
/// leaves no output behind.
class OutputFiles {
 public:
  /// `inputs` are the files the run reads; no output may name one of them.
  explicit OutputFiles(std::vector<std::string> inputs);
  ~OutputFiles();
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  /// Declares an output before any work is done (an empty `path` is "not asked
  /// for" and ignored). Ends the run with a usage error (status 2) when the path
  /// is empty, names an input or another output. When any output is "-", the
  /// run's report moves to standard error so standard output carries only data.
  void declare(const std::string& option, const std::string& path);

  /// Queues `contents` for the declared output `path` (as it was resolved when
  /// declared, before standard output moved): a regular file's temporary
  /// is written now. Ends the run with status 1, the system's reason given, on failure.
  void stage(const std::string& path, std::string_view contents);

  /// Writes the in-place outputs, renames every temporary over its target and
  /// prints "wrote" for each output, in the order they were staged.
  void commit();

 private:
  struct Declared;
  struct Pending;
  std::vector<std::string> inputs_;
  std::vector<Declared> declared_;
  std::vector<Pending> pending_;
  int stdout_fd_ = -1;  ///< the original standard output, kept for "-" once the report moved
};

}  // namespace zarnc
