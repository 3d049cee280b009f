/*
 * Checks the private state folder on a real filesystem: its preparation, atomic writes into it,
 * the sweep of leftover temporaries and the pid-file lock that allows one owner at a time. Each
 * test works in a TempDir of its own, and the Paths that prepare returns lead the later writes and
 * locks. Refusals are compared by their whole message, so the wording is part of what is pinned.
 * Where a refusal protects something outside the folder, the test also looks there for traces.
 */
#include "statedir/statedir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "statedir/lock.h"
#include "support.h"

namespace quenda::tunnel {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Only StateError is caught; another exception escapes and fails the test. The empty text stands
// for success, so a step that wrongly succeeds cannot match an expected message.
std::string failure_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const StateError& error) {
    return error.what();
  }
  return "";
}

TEST(StateDir, prepare_cleans_the_root_and_makes_it_private) {
  TempDir dir;
  auto root = dir.path() / "state";
  fs::create_directories(root / "tsnet");
  fs::permissions(root, fs::perms::all);
  fs::permissions(root / "tsnet", fs::perms::all);
  // The doubled slash and the trailing "/./" must disappear: "<dir>//state/./" comes back as
  // "<dir>/state". Folders that already exist are tightened from 0777 to 0700, while the missing
  // tor folder is not created yet.
  Paths paths = prepare(dir.path().native() + "//state/./");
  EXPECT_EQ(paths.root, root);
  EXPECT_EQ(paths.onion_key, root / "tor" / "onion.key");
  EXPECT_EQ(paths.pid, root / "pid");
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "tsnet"), 0700u);
  EXPECT_FALSE(fs::exists(root / "tor"));
}

TEST(StateDir, prepare_refuses_relative_empty_and_linked_roots) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_EQ(failure_of([] { prepare("relative/state"); }), "state directory must be absolute");
  EXPECT_EQ(failure_of([] { prepare(""); }), "state directory must be absolute");
  // The link leads to a real folder, so it is refused for being a link and not for a missing
  // target.
  EXPECT_EQ(failure_of([&] { prepare((dir.path() / "link").native()); }),
            "state path cannot be a symbolic link: " + (dir.path() / "link").native());
}

TEST(StateDir, write_atomic_stays_inside_the_root) {
  TempDir dir;
  Paths paths = prepare((dir.path() / "state").native());
  // The second path begins with the root as text but resolves to a sibling of it, so a plain
  // prefix comparison would let it through. The last is the root itself, which is not a file
  // inside it.
  for (auto path : {dir.path() / "outside.json", paths.root / ".." / "escape.json",
                    fs::path("relative.json"), paths.root}) {
    EXPECT_EQ(failure_of([&] { write_atomic(paths, path, "x"); }),
              "state write escaped the owned directory")
        << path;
  }
  // A refusal must come before anything is written, not after.
  EXPECT_FALSE(fs::exists(dir.path() / "outside.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "escape.json"));
}

TEST(StateDir, write_atomic_replaces_whole_and_private) {
  TempDir dir;
  Paths paths = prepare((dir.path() / "state").native());
  write_atomic(paths, paths.devices, "old");
  write_atomic(paths, paths.devices, "new contents");
  EXPECT_EQ(read_file(paths.devices), "new contents");
  EXPECT_EQ(mode_of(paths.devices), 0600u);
  // The tor folder does not exist at this point; the write has to create it, and as private as the
  // root.
  write_atomic(paths, paths.onion_key, "key");
  EXPECT_EQ(mode_of(paths.tor), 0700u);
  EXPECT_EQ(read_file(paths.onion_key), "key");
  for (const auto& entry : fs::directory_iterator(paths.root)) {
    // rfind with position 0 returns 0 only for a name that starts with the prefix, so this finds a
    // temporary left behind by the writes above.
    EXPECT_NE(entry.path().filename().native().rfind(".quenda-state-", 0), 0u) << entry.path();
  }
}

TEST(StateDir, write_atomic_refuses_a_link_along_the_path) {
  TempDir dir;
  Paths paths = prepare((dir.path() / "state").native());
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", paths.tor);
  EXPECT_EQ(failure_of([&] { write_atomic(paths, paths.onion_key, "key"); }),
            "state path cannot be a symbolic link: " + paths.tor.native());
  // Writing through the link would have put the key in this other folder.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "onion.key"));
}

// A file goes only if it is a regular one, is older than the start, and has a requested prefix
// followed by a fitting random part. Each row that must survive breaks one of these conditions.
TEST(StateDir, only_stale_temporaries_of_ours_are_swept) {
  TempDir dir;
  Paths paths = prepare((dir.path() / "state").native());
  fs::create_directories(paths.tor);
  write_file(dir.path() / "outside", "outside");
  auto old_file = [](const fs::path& path) {
    write_file(path, "left by a killed run");
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  const std::vector<std::string_view> prefixes{".quenda-state-", ".quenda-identity-"};
  struct Case {
    fs::path path;
    std::function<void(const fs::path&)> plant;
    bool swept;
  } cases[] = {
      {paths.root / ".quenda-state-12345678901234", old_file, true},
      {paths.root / ".quenda-identity-00ff00ff00ff00ff", old_file, true},
      {paths.tor / ".quenda-state-42", old_file, true},
      // Changed after the start: a live writer's, were there one.
      {paths.root / ".quenda-state-7",
       [](const fs::path& path) {
         write_file(path, "new");
         fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::hours(1));
       },
       false},
      {paths.root / ".quenda-onion-ab", old_file, false},       // a prefix not asked for
      {paths.root / ".quenda-state-notes", old_file, false},    // not a random part
      {paths.root / ".quenda-state-", old_file, false},         // no random part
      {paths.root / "devices.json", old_file, false},
      {paths.root / ".quenda-state-99",
       [&](const fs::path& path) { fs::create_symlink(dir.path() / "outside", path); }, false},
      {paths.root / ".quenda-state-98",
       [](const fs::path& path) { ::mkfifo(path.c_str(), 0600); }, false},
      {paths.root / ".quenda-state-97", [](const fs::path& path) { fs::create_directory(path); },
       false},
  };
  for (const auto& c : cases) c.plant(c.path);
  // Taken after planting, so the link, the pipe and the folder are older than the start as well;
  // their type alone has to save them.
  auto started = std::chrono::system_clock::now();
  // A folder that does not exist is passed over without being counted as a failure.
  auto swept = remove_stale_temporaries({paths.root, paths.tor, dir.path() / "missing"}, prefixes,
                                        started);
  EXPECT_TRUE(swept.failures.empty());
  std::vector<fs::path> expected;
  for (const auto& c : cases) {
    // symlink_status looks at the link itself, so a planted link is judged by its own presence and
    // not by its target's.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.swept) << c.path;
    if (c.swept) expected.push_back(c.path);
  }
  // Directories are listed in no fixed order, so both lists are sorted before they are compared.
  std::sort(expected.begin(), expected.end());
  std::sort(swept.removed.begin(), swept.removed.end());
  EXPECT_EQ(swept.removed, expected);
  EXPECT_EQ(read_file(dir.path() / "outside"), "outside");
}

TEST(StateLock, second_owner_is_refused_with_the_holders_pid) {
  TempDir dir;
  Paths paths = prepare(dir.path().native());
  StateLock first = StateLock::acquire(::getpid(), paths);
  // The same process with the same pid is refused too: holding the lock counts, not who asks.
  EXPECT_EQ(failure_of([&] { StateLock::acquire(::getpid(), paths); }),
            "tunnel state is already owned by a live process: pid " + std::to_string(::getpid()));
  EXPECT_EQ(mode_of(paths.pid), 0600u);
  EXPECT_EQ(read_file(paths.pid),
            R"({"pid":)" + std::to_string(::getpid()) + R"(,"nonce":")" + first.nonce() + "\"}\n");
}

TEST(StateLock, leftover_files_are_taken_over) {
  TempDir dir;
  Paths paths = prepare(dir.path().native());
  // None of these contents may block a new owner, not even the pid of a running process: a record
  // without a held lock is only a leftover. Broken, empty and oversized records are treated alike.
  const std::string leftovers[] = {
      R"({"pid":1,"nonce":"00112233445566778899aabbccddeeff"})"
      "\n",  // a live, unrelated pid
      R"({"pid":999999999,"nonce":"ab"})",
      R"({"pid":1,"nonce":""})",
      "{broken",
      "",
      std::string(5000, ' ') + R"({"pid":1,"nonce":"ab"})",
  };
  for (const auto& leftover : leftovers) {
    write_file(paths.pid, leftover);
    StateLock lock = StateLock::acquire(::getpid(), paths);
    EXPECT_TRUE(lock.held());
    lock.release();
    EXPECT_FALSE(fs::exists(paths.pid));
  }
}

TEST(StateLock, release_is_idempotent_and_spares_a_foreign_record) {
  TempDir dir;
  Paths paths = prepare(dir.path().native());
  StateLock lock = StateLock::acquire(::getpid(), paths);
  lock.release();
  EXPECT_FALSE(fs::exists(paths.pid));
  write_file(paths.pid, "someone else's");
  // The lock is already released, so this call must not delete a file that has appeared since.
  lock.release();
  EXPECT_TRUE(fs::exists(paths.pid));

  StateLock other = StateLock::acquire(::getpid(), paths);
  // Here the lock is still held, but the nonce in the file is no longer its own, so release leaves
  // the file alone.
  write_file(paths.pid, R"({"pid":1,"nonce":"not-ours"})");
  other.release();
  EXPECT_EQ(read_file(paths.pid), R"({"pid":1,"nonce":"not-ours"})");
}

TEST(StateLock, linked_pid_file_is_refused) {
  TempDir dir;
  Paths paths = prepare((dir.path() / "state").native());
  // An empty pid file would be taken over as a leftover, so the refusal below is due to the link
  // alone.
  write_file(dir.path() / "target", "");
  fs::create_symlink(dir.path() / "target", paths.pid);
  EXPECT_EQ(failure_of([&] { StateLock::acquire(::getpid(), paths); }),
            "state path cannot be a symbolic link: " + paths.pid.native());
  // The link is still in place, yet the message is about the pid: the pid is checked first.
  EXPECT_EQ(failure_of([&] { StateLock::acquire(0, paths); }),
            "a valid pid inside the state folder is required");
}

}  // namespace
}  // namespace quenda::tunnel
