// The state folder: its fixed layout, private preparation and atomic private writes.
//
// Every folder made private here ends with mode 0700 and every file written is mode 0600. A
// symbolic link anywhere between the state folder and a path written inside it is refused, so a
// link planted in the folder can never redirect a write elsewhere.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>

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

// Replaces the file at `path` with exactly `bytes`, or throws StateError leaving the old file as
// it was and no temporary file behind: a same-folder temporary file (mode 0600, exclusive), the
// bytes, fsync, rename over the target, fsync of the folder. The folders from the root down to
// the file's folder are made private first. A path outside the root fails with "state write
// escaped the owned directory".
void write_atomic(const Paths& paths, const std::filesystem::path& path, std::string_view bytes);

}  // namespace quenda::tunnel
