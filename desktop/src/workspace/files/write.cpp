#include "workspace/files/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <string>

#include "lib/display_path.h"
#include "lib/fd.h"
#include "workspace/files/entries.h"
#include "workspace/files/paths.h"

namespace quenda::files {

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinkHops = 40;
// The longest part of the file's own name that goes into the temporary name, which must stay
// within a file-name length the file system takes.
constexpr std::size_t kTempNameStem = 200;

// The process's file-creation mask, read without changing it (umask(2) can only set it).
mode_t creation_mask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The entry the path finally names, every link followed, even a dangling one (writing through it
// creates its target), with what lstat says of it; `error` is that of the lookup that ended the
// chase (ENOENT for an entry still to be made).
struct Target {
  std::string path;
  struct stat info {};
  int error = 0;
};

Target final_target(std::string path) {
  // A trailing slash names the folder's own entry; the write then fails on it as a folder.
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  Target target{std::move(path)};
  for (int hops = 0;; ++hops) {
    if (::lstat(target.path.c_str(), &target.info) != 0) {
      target.error = errno;
      return target;
    }
    if (!S_ISLNK(target.info.st_mode)) return target;
    if (hops == kMaxLinkHops) {
      target.error = ELOOP;
      return target;
    }
    std::string link;
    if (const int error = read_link_text(target.path, link); error != 0) {
      target.error = error;
      return target;
    }
    target.path = link.starts_with('/') ? link : join_path(folder_of(target.path), link);
    while (target.path.size() > 1 && target.path.ends_with('/')) target.path.pop_back();
  }
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

// The Part's own way, for where no file can be made beside the target: open, truncate, write.
int write_in_place(const std::string& path, std::string_view content) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (!file) return errno;
  if (const int error = write_all(file.get(), content); error != 0) return error;
  return ::close(file.release()) == 0 ? 0 : errno;
}

// Writes `content` into a new file beside `target`, flushes it and renames it over the target:
// 0, or the errno of what failed, with nothing left behind and the target untouched. Nothing when
// no such file can be made there, or it cannot be given the target's owner.
std::optional<int> replace_whole(const Target& target, std::string_view content) {
  const bool exists = target.error == 0;
  std::string temp = folder_of(target.path) + "/." + name_of(target.path).substr(0, kTempNameStem) + ".quenda-XXXXXX";
  Fd file(::mkostemp(temp.data(), O_CLOEXEC));
  if (!file) {
    if (errno == EACCES || errno == EPERM) return std::nullopt;
    return errno;
  }
  auto fail = [&temp](int error) -> std::optional<int> {
    ::unlink(temp.c_str());
    return error;
  };
  struct stat made {};
  if (::fstat(file.get(), &made) != 0) return fail(errno);
  if (exists && (made.st_uid != target.info.st_uid || made.st_gid != target.info.st_gid) &&
      ::fchown(file.get(), target.info.st_uid, target.info.st_gid) != 0) {
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  // After fchown, which clears the set-id bits.
  const mode_t mode = exists ? (target.info.st_mode & 07777) : (0666 & ~creation_mask());
  if (::fchmod(file.get(), mode) != 0) return fail(errno);
  if (const int error = write_all(file.get(), content); error != 0) return fail(error);
  if (::fsync(file.get()) != 0) return fail(errno);
  if (::close(file.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.path.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the folder.
  if (Fd folder(::open(folder_of(target.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) {
    ::fsync(folder.get());
  }
  return 0;
}

}  // namespace

nlohmann::ordered_json saved_file_json(const SavedFile& file) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["path"] = file.path;
  json["size"] = file.size;
  json["modifiedMs"] = file.modified_ms ? nlohmann::ordered_json(*file.modified_ms) : nullptr;
  return json;
}

Expected<SavedFile> write_text_file(std::string_view path_text, std::string_view content,
                                    std::optional<std::uint64_t> expected_modified_ms) {
  Expected<std::string> checked = require_absolute_path(path_text);
  if (!checked.ok()) return checked.error();
  const std::string& path = checked.value();
  if (expected_modified_ms) {
    struct stat info {};
    // A file that is gone or unreadable skips the test.
    if (::stat(path.c_str(), &info) == 0 && system_time_ms(info.st_mtim) != expected_modified_ms) {
      return refusal(error_code::conflict, "native.error.changedOnDisk");
    }
  }

  const Target target = final_target(path);
  if (target.error != 0 && target.error != ENOENT) return io_failure("native.error.save", target.error);
  if (target.error == 0 && S_ISDIR(target.info.st_mode)) return io_failure("native.error.save", EISDIR);
  if (target.error == 0 && !S_ISREG(target.info.st_mode)) return not_regular_failure("native.error.save");
  // A file the user may not write stays as it is, though its folder would let it be replaced.
  if (target.error == 0 && ::access(target.path.c_str(), W_OK) != 0) return io_failure("native.error.save", errno);
  std::optional<int> error = replace_whole(target, content);
  if (!error) error = write_in_place(target.path, content);
  if (*error != 0) return io_failure("native.error.save", *error);

  struct stat after {};
  if (::stat(path.c_str(), &after) != 0) return io_failure("native.error.verifySaved", errno);
  return SavedFile{display_path(path), static_cast<std::uint64_t>(after.st_size), system_time_ms(after.st_mtim)};
}

}  // namespace quenda::files
