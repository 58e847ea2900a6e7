// The files one zarnc run writes; see output_files.h for the rules.
#include "output_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <tl/expected.hpp>
#include <utility>

#include "commands.h"
#include "zarn/support/invariant.h"

namespace zarnc {
namespace fs = std::filesystem;

namespace {

// The system's reason for `error`, lower-cased to read as part of a sentence.
std::string reason(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] < 'A' || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

enum class Kind {
  Stdout,   // "-", or a path that is this process's standard output
  InPlace,  // an existing device, FIFO or socket
  Replace,  // a regular file, or a path where nothing exists yet
};

struct Target {
  Kind kind = Kind::Replace;
  std::string path;  // after following symbolic links
  std::optional<struct stat> existing;
  std::string identity;  // equal for two paths that name the same file
};

std::string file_identity(const struct stat& st) { return fmt::format("inode {}:{}", st.st_dev, st.st_ino); }

// Links are followed by hand rather than with realpath so that a link to a file
// that does not exist yet still names where the output goes.
tl::expected<Target, std::string> resolve(const std::string& path) {
  Target t;
  if (path == "-") {
    t.kind = Kind::Stdout;
    t.identity = "standard output";
    return t;
  }
  fs::path current(path);
  constexpr int kMaxLinks = 40;  // what the kernel allows before ELOOP
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return tl::unexpected(reason(errno));
      std::error_code ec;
      const fs::path absolute = fs::weakly_canonical(fs::absolute(current, ec), ec);
      t.path = current.string();
      t.identity = ec ? t.path : absolute.string();
      return t;
    }
    if (S_ISLNK(st.st_mode)) {
      if (links == kMaxLinks) return tl::unexpected(reason(ELOOP));
      struct stat followed {};
      if (::stat(current.c_str(), &followed) == 0) {
        if (S_ISREG(followed.st_mode)) {
          std::error_code ec;
          fs::path final_path = fs::canonical(current, ec);
          if (ec) return tl::unexpected(reason(ec.value()));
          current = std::move(final_path);
          continue;
        }
        // Anything else (a device, a pipe behind /dev/stdout) is opened through the
        // link itself: such links need not name a path at all ("pipe:[123]").
        st = followed;
      } else if (errno != ENOENT) {
        return tl::unexpected(reason(errno));
      }
    }
    if (S_ISLNK(st.st_mode)) {
      // A link to nothing yet: the output is created where it points.
      std::error_code ec;
      const fs::path link = fs::read_symlink(current, ec);
      if (ec) return tl::unexpected(reason(ec.value()));
      current = link.is_absolute() ? link : current.parent_path() / link;
      continue;
    }
    if (S_ISDIR(st.st_mode)) return tl::unexpected(reason(EISDIR));
    t.path = current.string();
    t.existing = st;
    t.identity = file_identity(st);
    struct stat out {};
    // A path that is this process's own standard output (/dev/stdout into a pipe or
    // a file) is standard output; a terminal or /dev/null is simply written in place.
    if (::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino &&
        !S_ISCHR(st.st_mode)) {
      t.kind = Kind::Stdout;
      t.identity = "standard output";
    } else if (!S_ISREG(st.st_mode)) {
      t.kind = Kind::InPlace;
    }
    return t;
  }
}

// Writes all of `data` to `fd`; returns 0 or the errno of the failure.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

struct OutputFiles::Declared {
  std::string option;
  std::string path;
  Target target;
};

struct OutputFiles::Pending {
  std::string path;  // as the user gave it
  Target target;
  std::string temporary;  // a regular file's temporary, until it is renamed
  std::string contents;   // an in-place output's data, written at commit
};

OutputFiles::OutputFiles(std::vector<std::string> inputs) : inputs_(std::move(inputs)) {}

OutputFiles::~OutputFiles() {
  for (const Pending& p : pending_) {
    if (!p.temporary.empty()) ::unlink(p.temporary.c_str());
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

void OutputFiles::declare(const std::string& option, const std::string& path) {
  if (path.empty()) return;
  auto target = resolve(path);
  if (!target) fail(fmt::format("cannot write {}: {}", path, target.error()));
  for (const std::string& input : inputs_) {
    if (input == "-" || input.empty()) continue;
    struct stat st {};
    if (::stat(input.c_str(), &st) == 0 && target->existing && file_identity(st) == target->identity) {
      usage_error(fmt::format("{} {} is the input file {}; choose another output path", option, path, input));
    }
  }
  for (const Declared& other : declared_) {
    if (other.target.identity == target->identity) {
      usage_error(fmt::format("{} {} and {} {} name the same file", other.option, other.path, option, path));
    }
  }
  declared_.push_back({option, path, *target});
  if (target->kind == Kind::Stdout && stdout_fd_ < 0) {
    // Standard output now carries the data alone: the report goes to standard error.
    std::fflush(stdout);
    stdout_fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (stdout_fd_ < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      fail(fmt::format("cannot write {}: {}", path, reason(errno)));
    }
  }
}

void OutputFiles::stage(const std::string& path, std::string_view contents) {
  const auto declared =
      std::find_if(declared_.begin(), declared_.end(), [&](const Declared& d) { return d.path == path; });
  if (declared == declared_.end()) ZARN_UNREACHABLE("an output is staged before it is declared");
  Pending p{path, declared->target, {}, {}};
  if (p.target.kind != Kind::Replace) {
    p.contents.assign(contents);
    pending_.push_back(std::move(p));
    return;
  }
  // The temporary lives in the target's directory so the rename cannot cross file systems.
  const fs::path target_path(p.target.path);
  const fs::path directory = target_path.has_parent_path() ? target_path.parent_path() : fs::path(".");
  std::string name = (directory / ("." + target_path.filename().string() + ".zarnc-XXXXXX")).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fail(fmt::format("cannot write {}: {}", path, reason(errno)));
  p.temporary = name;
  pending_.push_back(p);  // from here the destructor removes the temporary on any failure

  // A replaced file keeps its mode and, where allowed, its owner; a new one gets
  // the mode any newly created file would.
  const mode_t mode = p.target.existing ? (p.target.existing->st_mode & 07777) : (0666 & ~current_umask());
  int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
  if (error == 0 && p.target.existing) {
    // Failure only means the owner changes to the user writing it, as with any new file.
    [[maybe_unused]] const int ignored = ::fchown(fd, p.target.existing->st_uid, p.target.existing->st_gid);
  }
  if (error == 0) error = write_all(fd, contents);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) fail(fmt::format("cannot write {}: {}", path, reason(error)));
}

void OutputFiles::commit() {
  // In-place outputs cannot be taken back, so they go only once every temporary
  // is complete; the renames, which hardly fail, come last.
  for (Pending& p : pending_) {
    if (p.target.kind == Kind::Replace) continue;
    std::fflush(stdout);
    int error = 0;
    if (p.target.kind == Kind::Stdout) {
      error = write_all(stdout_fd_ >= 0 ? stdout_fd_ : STDOUT_FILENO, p.contents);
    } else {
      const int fd = ::open(p.target.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) {
        error = errno;
      } else {
        error = write_all(fd, p.contents);
        if (::close(fd) != 0 && error == 0) error = errno;
      }
    }
    if (error != 0) fail(fmt::format("cannot write {}: {}", p.path, reason(error)));
  }
  for (Pending& p : pending_) {
    if (p.target.kind != Kind::Replace) continue;
    if (::rename(p.temporary.c_str(), p.target.path.c_str()) != 0) {
      fail(fmt::format("cannot write {}: {}", p.path, reason(errno)));
    }
    p.temporary.clear();
    // Make the rename itself durable; a directory that cannot be synced changes nothing above.
    const fs::path parent = fs::path(p.target.path).parent_path();
    const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  for (const Pending& p : pending_) fmt::print("wrote        {}\n", p.path);
  pending_.clear();
}

}  // namespace zarnc
