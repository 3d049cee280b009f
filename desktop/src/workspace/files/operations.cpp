#include "workspace/files/operations.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <gio/gio.h>

#include "host/glib_glue.h"
#include "lib/fd.h"
#include "lib/lower_case.h"
#include "workspace/files/paths.h"

namespace quenda::files {

namespace {

// Something is at `path` when its metadata can be read with links followed or, failing that,
// without: a dangling link is there; a path whose metadata cannot be read at all counts as free.
Expected<std::monostate> refuse_existing(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 || ::lstat(path.c_str(), &info) == 0) {
    return refusal(error_code::exists, "native.error.exists", {{"name", entry_display_name(path)}});
  }
  return std::monostate{};
}

// A folder (links followed) cannot go inside itself.
Expected<std::monostate> refuse_inside_source(const std::string& source, const std::string& target,
                                              std::string_view key) {
  struct stat info {};
  if (::stat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && path_starts_with(target, source)) {
    return refusal(error_code::invalid, key, {{"name", entry_display_name(source)}});
  }
  return std::monostate{};
}

// mkdir -p: every missing folder, bits 0777 less the umask; a folder already there is fine.
int make_folders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return error ? error.value() : 0;
}

Expected<std::monostate> copy_tree(const std::string& source, const std::string& target, mode_t type, int level);

Expected<std::monostate> copy_folder(const std::string& source, const std::string& target, int level) {
  if (::mkdir(target.c_str(), 0777) != 0) return io_failure("native.error.createFolder", errno);
  OpenFolder folder(source);
  if (!folder) return io_failure("native.error.listFolder", folder.error());
  while (const dirent* entry = folder.next()) {
    const std::string_view name(entry->d_name);
    struct stat info {};
    if (::fstatat(folder.fd(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return io_failure("native.error.readEntry", errno);
    }
    Expected<std::monostate> copied = copy_tree(join_path(source, name), join_path(target, name), info.st_mode, level + 1);
    if (!copied.ok()) return copied;
  }
  return std::monostate{};
}

Expected<std::monostate> copy_link(const std::string& source, const std::string& target) {
  std::string text;
  if (const int error = read_link_text(source, text); error != 0) return io_failure("native.error.readLink", error);
  if (::symlink(text.c_str(), target.c_str()) != 0) return io_failure("native.error.recreateLink", errno);
  return std::monostate{};
}

int copy_bytes(int from, int to) {
  while (true) {
    const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (copied > 0) continue;
    if (copied == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    break;
  }
  // Where the file systems cannot copy between themselves, the bytes go through here.
  char chunk[65536];
  while (true) {
    const ssize_t got = ::read(from, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, chunk + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errno;
      done += put;
    }
  }
}

Expected<std::monostate> copy_file(const std::string& source, const std::string& target) {
  // Opened without waiting, and looked at again once open: a FIFO swapped in after the type was
  // read is neither waited on nor read.
  Fd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!from) return io_failure("native.error.copyFile", errno);
  struct stat info {};
  if (::fstat(from.get(), &info) != 0) return io_failure("native.error.copyFile", errno);
  if (!S_ISREG(info.st_mode)) return not_regular_failure("native.error.copyFile");
  const mode_t mode = info.st_mode & 07777;
  Fd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
  if (!to) return io_failure("native.error.copyFile", errno);
  int error = copy_bytes(from.get(), to.get());
  // The bits as the source has them, whatever the umask took away at creation.
  if (error == 0 && ::fchmod(to.get(), mode) != 0) error = errno;
  if (error == 0 && ::close(to.release()) != 0) error = errno;
  if (error != 0) {
    // A file this copy made and could not finish is not left looking like a copy.
    ::unlink(target.c_str());
    return io_failure("native.error.copyFile", error);
  }
  return std::monostate{};
}

Expected<std::monostate> copy_tree(const std::string& source, const std::string& target, mode_t type, int level) {
  if (level > kMaxCopyDepth) return refusal(error_code::io, "native.error.copyTooDeep");
  if (S_ISDIR(type)) return copy_folder(source, target, level);
  if (S_ISLNK(type)) return copy_link(source, target);
  if (S_ISREG(type)) return copy_file(source, target);
  return not_regular_failure("native.error.copyFile");
}

}  // namespace

Expected<StatRecord> create_dir(std::string_view path_text) {
  Expected<std::string> path = require_absolute_path(path_text);
  if (!path.ok()) return path.error();
  if (auto refused = refuse_existing(path.value()); !refused.ok()) return refused.error();
  if (const int error = make_folders(path.value()); error != 0) return io_failure("native.error.createFolder", error);
  return stat_path(path.value());
}

Expected<StatRecord> create_file(std::string_view path_text) {
  Expected<std::string> path = require_absolute_path(path_text);
  if (!path.ok()) return path.error();
  if (auto refused = refuse_existing(path.value()); !refused.ok()) return refused.error();
  const std::filesystem::path parent = std::filesystem::path(path.value()).parent_path();
  if (!parent.empty()) {
    if (const int error = make_folders(parent.string()); error != 0) return io_failure("native.error.createFolder", error);
  }
  Fd file(::open(path.value().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (!file) return io_failure("native.error.createFile", errno);
  return stat_path(path.value());
}

Expected<StatRecord> rename_entry(std::string_view from_text, std::string_view to_text) {
  Expected<std::string> from = require_absolute_path(from_text);
  if (!from.ok()) return from.error();
  Expected<std::string> to = require_absolute_path(to_text);
  if (!to.ok()) return to.error();
  if (same_path(from.value(), to.value())) return stat_path(to.value());
  if (auto refused = refuse_inside_source(from.value(), to.value(), "native.error.moveInsideItself"); !refused.ok()) {
    return refused.error();
  }
  const bool case_only = lower_case(from.value()) == lower_case(to.value());
  if (!case_only) {
    if (auto refused = refuse_existing(to.value()); !refused.ok()) return refused.error();
  }
  // Never over an entry, also one that arrived after the check above.
  if (::renameat2(AT_FDCWD, from.value().c_str(), AT_FDCWD, to.value().c_str(), RENAME_NOREPLACE) == 0) {
    return stat_path(to.value());
  }
  int error = errno;
  if (error == EEXIST && case_only) {
    // On a file system that ignores case the new name already is the entry itself: then only
    // its spelling changes. Two entries are two, and neither is lost.
    struct stat source {};
    struct stat target {};
    const bool one_entry = ::lstat(from.value().c_str(), &source) == 0 && ::lstat(to.value().c_str(), &target) == 0 &&
                           source.st_dev == target.st_dev && source.st_ino == target.st_ino;
    if (!one_entry) return refusal(error_code::exists, "native.error.exists", {{"name", entry_display_name(to.value())}});
    error = ::rename(from.value().c_str(), to.value().c_str()) == 0 ? 0 : errno;
  } else if (error == EEXIST) {
    return refusal(error_code::exists, "native.error.exists", {{"name", entry_display_name(to.value())}});
  } else if (error == EINVAL) {
    // A file system that cannot refuse to replace: the check above is all there is.
    error = ::rename(from.value().c_str(), to.value().c_str()) == 0 ? 0 : errno;
  }
  if (error != 0) return io_failure("native.error.move", error);
  return stat_path(to.value());
}

Expected<StatRecord> copy_entry(std::string_view from_text, std::string_view to_text) {
  Expected<std::string> from = require_absolute_path(from_text);
  if (!from.ok()) return from.error();
  Expected<std::string> to = require_absolute_path(to_text);
  if (!to.ok()) return to.error();
  if (same_path(from.value(), to.value())) return refusal(error_code::invalid, "native.error.sameSourceTarget");
  struct stat info {};
  if (::lstat(from.value().c_str(), &info) != 0) return io_failure("native.error.readSource", errno);
  if (auto refused = refuse_inside_source(from.value(), to.value(), "native.error.copyInsideItself"); !refused.ok()) {
    return refused.error();
  }
  if (auto refused = refuse_existing(to.value()); !refused.ok()) return refused.error();
  if (auto copied = copy_tree(from.value(), to.value(), info.st_mode, 0); !copied.ok()) return copied.error();
  return stat_path(to.value());
}

Expected<std::monostate> trash_entry(std::string_view path_text) {
  Expected<std::string> path = require_absolute_path(path_text);
  if (!path.ok()) return path.error();
  struct stat info {};
  if (::lstat(path.value().c_str(), &info) != 0) return refusal(error_code::not_found, "native.error.itemMissing");
  const auto file = host::glib::Object<GFile>::adopt(g_file_new_for_path(path.value().c_str()));
  host::glib::Error error;
  if (g_file_trash(file.get(), nullptr, error.out())) return std::monostate{};
  return CommandError{std::string(error_code::trash), "Error during a `trash` operation: " + error.message()};
}

}  // namespace quenda::files
