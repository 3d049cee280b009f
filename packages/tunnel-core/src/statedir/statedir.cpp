/*
 * Names the files of the state folder, creates its private folders, replaces files atomically and
 * sweeps leftover temporaries. state_paths builds the Paths that the other operations rely on, and
 * prepare also puts the root and tsnet folders on disk. write_atomic checks its target against
 * those Paths, makes the folders above it private, then writes a temporary file and renames it
 * into place. Failures there are thrown as StateError, while the sweep collects them and carries
 * on.
 */
#include "statedir/statedir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "logx/fd.h"

namespace quenda::tunnel {

namespace fs = std::filesystem;

namespace {

// The error number is an argument so that it is read from errno before the work done here can
// change it.
StateError failure(std::string_view what, int error) {
  return StateError(std::string(what) + ": " + std::strerror(error));
}

// Works on the text alone and resolves no links: "/a/b/../c/" becomes "/a/c". The trailing slash
// has to go, or parent_path() of "/a/c/" would be "/a/c" itself and comparisons with the root
// would miss.
fs::path clean(std::string_view root) {
  fs::path cleaned = fs::path(root).lexically_normal();
  std::string text = cleaned.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// Creates `folder` and its missing parents with mode 0700 (under the file-creation mask).
void make_folders(const fs::path& folder) {
  fs::path walk;
  for (const auto& part : folder) {
    walk /= part;
    // EEXIST is also reported for a file or a link, so private_dir inspects the result afterwards.
    if (::mkdir(walk.c_str(), 0700) != 0 && errno != EEXIST) {
      throw failure("create private state directory", errno);
    }
  }
}

// Makes one existing-or-missing folder private. Never follows a symbolic link at `folder`.
void private_dir(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) {
      throw StateError("state path cannot be a symbolic link: " + folder.native());
    }
  } else if (errno != ENOENT) {
    throw failure("inspect state directory", errno);
  }
  make_folders(folder);
  // Looks again because make_folders accepts whatever already exists, and something may have
  // appeared since the first look.
  if (::lstat(folder.c_str(), &info) != 0) throw failure("inspect state directory", errno);
  if (S_ISLNK(info.st_mode)) {
    throw StateError("state path cannot be a symbolic link: " + folder.native());
  }
  if (!S_ISDIR(info.st_mode)) {
    throw StateError("create private state directory: " + folder.native() + " is not a folder");
  }
  // Needed for folders that already existed with wider permissions, and because the creation mask
  // may have removed bits from a new one.
  if (::chmod(folder.c_str(), 0700) != 0) throw failure("protect state directory", errno);
}

// Makes every folder from the root down to `folder` private, refusing links along the way.
void private_chain(const Paths& paths, const fs::path& folder) {
  private_dir(paths.root);
  fs::path walk = paths.root;
  // For root "/s" and folder "/s/tor" the only part is "tor"; for the root itself it is ".",
  // skipped below. The caller must have checked contains() first, so no ".." part can climb out.
  for (const auto& part : folder.lexically_relative(paths.root)) {
    if (part == ".") continue;
    walk /= part;
    private_dir(walk);
  }
}

std::string random_suffix() {
  unsigned long long value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    throw failure("create temporary state file", errno);
  }
  // Decimal digits are a subset of the hexadecimal ones that temporary_name accepts, so the sweep
  // can recognise these names.
  return std::to_string(value);
}

// Requires at least one character after the prefix, all lower-case hexadecimal. With prefix
// "tmp-", "tmp-12af" matches, but "tmp-" and "tmp-12x" do not.
bool temporary_name(std::string_view name, const std::vector<std::string_view>& prefixes) {
  for (auto prefix : prefixes) {
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
    std::string_view random = name.substr(prefix.size());
    if (random.find_first_not_of("0123456789abcdef") == std::string_view::npos) return true;
  }
  return false;
}

bool changed_before(const struct stat& info, std::chrono::system_clock::time_point started) {
  auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  // Strictly earlier: a file modified at or after `started` may belong to the current run and is
  // kept.
  return changed < started;
}

void sweep_folder(const fs::path& folder, const std::vector<std::string_view>& prefixes,
                  std::chrono::system_clock::time_point started, SweptTemporaries& swept) {
  auto failed = [&](const fs::path& path, int error) {
    swept.failures.push_back(path.native() + ": " + std::strerror(error));
  };
  // Refuses a link at the folder's own name; later calls go through this descriptor, so they stay
  // in the same folder even if its path is replaced.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Missing, or not a folder (a link, a file): no temporary of ours can be in it, and whatever
    // stands there is refused when it is used.
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) failed(folder, errno);
    return;
  }
  // On success the DIR owns the descriptor and closedir closes it; on failure it is still ours to
  // close.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    int error = errno;
    ::close(fd);
    failed(folder, error);
    return;
  }
  // The names first, then the removals, so the listing is not read while it changes.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (temporary_name(entry->d_name, prefixes)) names.emplace_back(entry->d_name);
  }
  for (const auto& name : names) {
    struct stat info {};
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // A file that vanished meanwhile needs no removal and is not a failure.
      if (errno != ENOENT) failed(folder / name, errno);
      continue;
    }
    if (!S_ISREG(info.st_mode) || !changed_before(info, started)) continue;
    if (::unlinkat(::dirfd(dir.get()), name.c_str(), 0) != 0) {
      if (errno != ENOENT) failed(folder / name, errno);
      continue;
    }
    swept.removed.push_back(folder / name);
  }
}

}  // namespace

// Touches no disk: it only checks that the root is absolute and derives the names.
Paths state_paths(std::string_view root) {
  if (root.empty() || root.front() != '/') throw StateError("state directory must be absolute");
  Paths paths;
  paths.root = clean(root);
  paths.tsnet = paths.root / "tsnet";
  paths.devices = paths.root / "devices.json";
  paths.identity = paths.root / "identity.json";
  paths.identity_key = paths.root / "identity.key";
  paths.tor = paths.root / "tor";
  paths.onion_key = paths.tor / "onion.key";
  paths.pair_lock = paths.root / "pair.lock";
  paths.log = paths.root / "tunnel.log";
  paths.pid = paths.root / "pid";
  return paths;
}

// Creates only the root and tsnet; the tor folder appears when write_atomic first writes into it.
Paths prepare(std::string_view root) {
  Paths paths = state_paths(root);
  private_dir(paths.root);
  private_dir(paths.tsnet);
  return paths;
}

// Compares names without reading the disk. For root "/s", "/s/../x" cleans to "/x", which is
// "../x" from the root and is refused, as is "/s2". The root itself gives "." and counts as
// inside, so write_atomic rejects it separately.
bool contains(const Paths& paths, const fs::path& path) {
  if (!path.is_absolute()) return false;
  fs::path relative = clean(path.native()).lexically_relative(paths.root);
  if (relative.empty() || relative.is_absolute()) return false;
  auto first = relative.begin();
  return *first != "..";
}

void write_atomic(const Paths& paths, const fs::path& path, std::string_view bytes) {
  fs::path target = clean(path.native());
  if (!contains(paths, target) || target == paths.root) {
    throw StateError("state write escaped the owned directory");
  }
  fs::path folder = target.parent_path();
  private_chain(paths, folder);

  fs::path temporary;
  UniqueFd file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    // The temporary sits in the target's folder because rename cannot cross file systems.
    temporary = folder / (std::string(state_temporary_prefix) + random_suffix());
    file.reset(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a name already taken leads to another try, up to 16; other errors end the write.
    if (!file && errno != EEXIST) throw failure("create temporary state file", errno);
  }
  if (!file) throw failure("create temporary state file", EEXIST);
  // The StateError is built before this runs, so closing and unlinking cannot alter the reported
  // cause.
  auto discard = [&](StateError error) {
    file.reset();
    ::unlink(temporary.c_str());
    return error;
  };
  // The creation mask can take bits away from the 0600 given to open; this sets the mode exactly.
  if (::fchmod(file.get(), 0600) != 0)
    throw discard(failure("protect temporary state file", errno));
  if (int error = write_all(file.get(), bytes); error != 0) {
    throw discard(failure("write temporary state file", error));
  }
  // The content must reach the disk before the rename, or a crash could leave the new name on
  // incomplete data.
  if (::fsync(file.get()) != 0) throw discard(failure("sync temporary state file", errno));
  if (int error = file.reset(); error != 0) {
    ::unlink(temporary.c_str());
    throw failure("close temporary state file", error);
  }
  // Readers see either the old file or the whole new one. A link at the target is itself replaced,
  // not followed.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw failure("replace state file", error);
  }
  // Without this the rename itself may be lost in a crash, leaving the old file in place.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The new file is already in place here, so this error means its durability is unconfirmed, not
  // that the old content is back.
  if (!dir || ::fsync(dir.get()) != 0) throw failure("sync state directory", errno);
}

SweptTemporaries remove_stale_temporaries(const std::vector<fs::path>& folders,
                                          const std::vector<std::string_view>& prefixes,
                                          std::chrono::system_clock::time_point started) {
  SweptTemporaries swept;
  // One folder's failure is recorded in `swept` and the remaining folders are still visited.
  for (const auto& folder : folders) sweep_folder(folder, prefixes, started, swept);
  return swept;
}

}  // namespace quenda::tunnel
