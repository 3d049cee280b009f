// The state folder: its fixed layout, private preparation and atomic private writes.
//
// Every folder made private here ends with mode 0700 and every file written is mode 0600. A
// symbolic link anywhere between the state folder and a path written inside it is refused, so a
// link planted in the folder can never redirect a write elsewhere.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quenda::tunnel {

// A failure of the state folder, its writes or its lock; what() says what failed and why.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Paths {
  std::filesystem::path root;          // the state folder, cleaned
  std::filesystem::path tsnet;         // "tsnet": created by prepare, otherwise unused
  std::filesystem::path devices;       // "devices.json": the device registry
  std::filesystem::path identity;      // "identity.json": the desktop identity record
  std::filesystem::path identity_key;  // "identity.key": the desktop identity key
  std::filesystem::path tor;           // "tor": the Tor program's working folder
  std::filesystem::path onion_key;     // "tor/onion.key": the onion service key
  std::filesystem::path pair_lock;     // "pair.lock": reserved
  std::filesystem::path log;           // "tunnel.log": the default log file
  std::filesystem::path pid;           // "pid": the single-instance lock file
};

// The layout under `root` after lexical cleaning ("//", "." and ".." elements and a trailing
// slash removed). Throws StateError "state directory must be absolute".
Paths state_paths(std::string_view root);

// state_paths, then makes the root and "tsnet" private (creating them and missing parents with
// mode 0700). Throws StateError: "state directory must be absolute", "state path cannot be a
// symbolic link: <path>", "create private state directory: <cause>", "protect state directory:
// <cause>".
Paths prepare(std::string_view root);

// Whether `path`, cleaned, lies inside the root (the root itself included).
bool contains(const Paths& paths, const std::filesystem::path& path);

// The names of write_atomic's temporary files begin with this, then a random number.
inline constexpr std::string_view state_temporary_prefix = ".quenda-state-";

// Replaces the file at `path` with exactly `bytes`, or throws StateError leaving the old file as
// it was and no temporary file behind: a same-folder temporary file (mode 0600, exclusive), the
// bytes, fsync, rename over the target, fsync of the folder. The folders from the root down to
// the file's folder are made private first. A path outside the root fails with "state write
// escaped the owned directory".
void write_atomic(const Paths& paths, const std::filesystem::path& path, std::string_view bytes);

struct SweptTemporaries {
  std::vector<std::filesystem::path> removed;
  std::vector<std::string> failures;  // "<path>: <cause>" of what could not be looked at or removed
};

// Removes the temporary files that a run killed in the middle of a write left in `folders`:
// regular files named after one of `prefixes` and a random part of hexadecimal digits, last
// changed before `started`. Links, folders, special files and every other name stay; a folder
// that does not exist is skipped. Call it only while holding the state lock, so that no live
// writer's temporary file can be among them.
SweptTemporaries remove_stale_temporaries(const std::vector<std::filesystem::path>& folders,
                                          const std::vector<std::string_view>& prefixes,
                                          std::chrono::system_clock::time_point started);

}  // namespace quenda::tunnel
