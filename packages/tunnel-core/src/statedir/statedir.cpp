#include "statedir/statedir.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "logx/fd.h"

namespace quenda::tunnel {

namespace fs = std::filesystem;

namespace {

StateError failure(std::string_view what, int error) {
  return StateError(std::string(what) + ": " + std::strerror(error));
}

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
  if (::lstat(folder.c_str(), &info) != 0) throw failure("inspect state directory", errno);
  if (S_ISLNK(info.st_mode)) {
    throw StateError("state path cannot be a symbolic link: " + folder.native());
  }
  if (!S_ISDIR(info.st_mode)) {
    throw StateError("create private state directory: " + folder.native() + " is not a folder");
  }
  if (::chmod(folder.c_str(), 0700) != 0) throw failure("protect state directory", errno);
}

// Makes every folder from the root down to `folder` private, refusing links along the way.
void private_chain(const Paths& paths, const fs::path& folder) {
  private_dir(paths.root);
  fs::path walk = paths.root;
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
  return std::to_string(value);
}

}  // namespace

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

Paths prepare(std::string_view root) {
  Paths paths = state_paths(root);
  private_dir(paths.root);
  private_dir(paths.tsnet);
  return paths;
}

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
    temporary = folder / (".quenda-state-" + random_suffix());
    file.reset(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) throw failure("create temporary state file", errno);
  }
  if (!file) throw failure("create temporary state file", EEXIST);
  auto discard = [&](StateError error) {
    file.reset();
    ::unlink(temporary.c_str());
    return error;
  };
  if (::fchmod(file.get(), 0600) != 0)
    throw discard(failure("protect temporary state file", errno));
  if (int error = write_all(file.get(), bytes); error != 0) {
    throw discard(failure("write temporary state file", error));
  }
  if (::fsync(file.get()) != 0) throw discard(failure("sync temporary state file", errno));
  if (int error = file.reset(); error != 0) {
    ::unlink(temporary.c_str());
    throw failure("close temporary state file", error);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw failure("replace state file", error);
  }
  // Without this the rename itself may be lost in a crash, leaving the old file in place.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) throw failure("sync state directory", errno);
}

}  // namespace quenda::tunnel
