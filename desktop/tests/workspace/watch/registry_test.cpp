// Watching paths with real inotify on a temporary folder, the "fs-watch" loop running on a thread
// of its own as in the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "workspace/watch/registry.h"

namespace quenda::watch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void write(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

struct Watching {
  fs::path root;
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<FileChangeEvent>> events = std::make_shared<std::vector<FileChangeEvent>>();
  std::shared_ptr<WatchRegistry> registry;

  // A test that queues notifications before the loop reads any starts the loop itself.
  explicit Watching(bool loop_now = true) {
    char pattern[] = "/tmp/quenda-watch-XXXXXX";
    root = ::mkdtemp(pattern);
    registry = std::make_shared<WatchRegistry>([mutex = mutex, events = events](const FileChangeEvent& event) {
      std::lock_guard lock(*mutex);
      events->push_back(event);
    });
    if (loop_now) start_loop();
  }
  void start_loop() {
    // As in the program, the loop lives as long as the process.
    std::thread([registry = registry] { registry->watch_loop(); }).detach();
  }
  ~Watching() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  WatchId watch(const fs::path& path) {
    auto id = registry->watch(path.string());
    EXPECT_TRUE(std::holds_alternative<WatchId>(id)) << std::get<std::string>(id);
    return std::holds_alternative<WatchId>(id) ? std::get<WatchId>(id) : 0;
  }
  std::size_t count(const FileChangeEvent& wanted) {
    std::lock_guard lock(*mutex);
    return static_cast<std::size_t>(std::count(events->begin(), events->end(), wanted));
  }
  bool saw(const FileChangeEvent& wanted) {
    return eventually([&] {
      std::lock_guard lock(*mutex);
      return std::find(events->begin(), events->end(), wanted) != events->end();
    });
  }
};

TEST(WatchMatch, notification_reaches_the_watch_it_concerns) {
  using K = Notification::Kind;
  using S = Notification::Sub;
  const WatchBook::Entry folder{"/p/dir", "/p/dir", true};
  const WatchBook::Entry file{"/p/f.txt", "/p/f.txt", false};
  struct Case {
    const char* name;
    WatchBook::Entry entry;
    Notification notification;
    WatchMatch match;
  };
  const Case cases[] = {
      {"entry_written_in_folder", folder, {K::Modify, S::Data, {"/p/dir/a"}}, WatchMatch::Change},
      {"entry_removed_from_folder", folder, {K::Remove, S::File, {"/p/dir/a"}}, WatchMatch::Change},
      {"change_in_a_subfolder_is_not_the_folders", folder, {K::Modify, S::Data, {"/p/dir/sub/a"}}, WatchMatch::None},
      {"folder_itself_removed", folder, {K::Remove, S::Any, {"/p/dir"}}, WatchMatch::SelfAffected},
      {"folder_itself_renamed", folder, {K::Modify, S::Name, {"/p/dir"}}, WatchMatch::SelfAffected},
      {"folder_metadata_changed", folder, {K::Modify, S::Metadata, {"/p/dir"}}, WatchMatch::Change},
      {"file_written", file, {K::Modify, S::Data, {"/p/f.txt"}}, WatchMatch::Change},
      {"file_removed", file, {K::Remove, S::File, {"/p/f.txt"}}, WatchMatch::SelfAffected},
      {"file_created_anew", file, {K::Create, S::File, {"/p/f.txt"}}, WatchMatch::SelfAffected},
      {"folder_created_at_the_files_path", file, {K::Create, S::Folder, {"/p/f.txt"}}, WatchMatch::Change},
      {"removal_of_other_kind_keeps_the_watch", file, {K::Remove, S::Other, {"/p/f.txt"}}, WatchMatch::Change},
      {"a_file_beside_the_watched_file", file, {K::Modify, S::Data, {"/p/g.txt"}}, WatchMatch::None},
      {"rename_names_the_file_second", file, {K::Modify, S::Name, {"/p/tmp", "/p/f.txt"}}, WatchMatch::SelfAffected},
  };
  for (const Case& c : cases) EXPECT_EQ(match_watch_event(c.notification, c.entry), c.match) << c.name;
}

TEST(WatchKey, spellings_of_one_path_are_one_key) {
  EXPECT_EQ(watch_key("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(watch_key("/a/b/c"), "/a/b/c");
  EXPECT_EQ(watch_key("/a/../b"), "/a/../b");
  EXPECT_EQ(watch_key("/"), "/");
}

TEST(WatchRegistry, one_path_is_one_watch_until_its_last_use_ends) {
  Watching w;
  const fs::path dir = w.root / "dir";
  fs::create_directory(dir);
  const WatchId first = w.watch(dir);
  EXPECT_EQ(w.watch(dir.string() + "/"), first);
  w.registry->unwatch(first);
  write(dir / "a", "1");
  EXPECT_TRUE(w.saw({first, dir.string(), "changed", true}));
  w.registry->unwatch(first);
  w.registry->unwatch(first);
  // The watch has ended: the path gets a new id.
  EXPECT_EQ(w.watch(dir), first + 1);
}

TEST(WatchRegistry, refused_paths_say_why_and_still_use_up_an_id) {
  Watching w;
  for (const std::string path : {"relative/path", " /leading/blank", ""}) {
    auto refused = w.registry->watch(path);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused)) << path;
    EXPECT_EQ(std::get<std::string>(refused), "Caminho precisa ser absoluto") << path;
  }
  const std::string missing = (w.root / "missing").string();
  auto refused = w.registry->watch(missing);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused).rfind("Não foi possível observar " + missing + ": ", 0), 0u)
      << std::get<std::string>(refused);
  write(w.root / "present", "x");
  EXPECT_EQ(w.watch(w.root / "present"), 2u);
}

TEST(WatchRegistry, removed_file_is_forgotten_and_a_file_saved_over_is_rearmed) {
  Watching w;
  const fs::path gone = w.root / "gone.txt";
  const fs::path saved = w.root / "saved.txt";
  write(gone, "1");
  write(saved, "1");
  const WatchId gone_id = w.watch(gone);
  const WatchId saved_id = w.watch(saved);

  fs::remove(gone);
  EXPECT_TRUE(w.saw({gone_id, gone.string(), "removed", false}));
  write(gone, "again");
  EXPECT_GT(w.watch(gone), saved_id);

  // An editor's save: a new file renamed over the old one.
  write(w.root / "saved.txt.tmp", "2");
  fs::rename(w.root / "saved.txt.tmp", saved);
  EXPECT_TRUE(w.saw({saved_id, saved.string(), "replaced", false}));
  write(saved, "3");
  EXPECT_TRUE(w.saw({saved_id, saved.string(), "changed", false}));
}

TEST(WatchRegistry, removed_folder_is_reported_removed) {
  Watching w;
  const fs::path dir = w.root / "dir";
  fs::create_directory(dir);
  write(dir / "inside", "x");
  const WatchId id = w.watch(dir);
  fs::remove_all(dir);
  EXPECT_TRUE(w.saw({id, dir.string(), "removed", true}));
}

// Takes from `queue` every notification up to and including the first that names `last`, and puts
// them back in their order: once it returns, the watcher's thread has delivered all of them.
bool await_queued(NotificationQueue& queue, const fs::path& last) {
  std::vector<WatchMessage> taken;
  bool reached = false;
  while (!reached) {
    bool closed = false;
    auto message = queue.pop_until(std::chrono::steady_clock::now() + 20s, closed);
    if (!message || closed) break;
    if (const auto* notification = std::get_if<Notification>(&*message)) {
      const auto& paths = notification->paths;
      reached = std::find(paths.begin(), paths.end(), watch_key(last.string())) != paths.end();
    }
    taken.push_back(std::move(*message));
  }
  for (auto& message : taken) queue.push(std::move(message));
  return reached;
}

TEST(WatchRegistry, quick_writes_coalesce_into_one_change) {
  Watching w(/*loop_now=*/false);
  const fs::path file = w.root / "quick.txt";
  const fs::path marker = w.root / "marker.txt";
  const fs::path other = w.root / "other.txt";
  for (const fs::path& path : {file, marker, other}) write(path, "0");
  const WatchId id = w.watch(file);
  const WatchId marker_id = w.watch(marker);
  const WatchId later = w.watch(other);
  // Ten writes in a row, all queued before the loop reads the first: however the machine schedules
  // the writer, they reach the loop as one burst.
  for (int i = 1; i <= 10; ++i) write(file, std::to_string(i));
  write(marker, "1");
  ASSERT_TRUE(await_queued(*w.registry->queue(), marker));
  w.start_loop();
  EXPECT_TRUE(w.saw({id, file.string(), "changed", false}));
  EXPECT_TRUE(w.saw({marker_id, marker.string(), "changed", false}));
  // A change made after that batch reports on its own. Its notification follows all of the burst's,
  // so once it is reported every event of the burst has been too.
  write(other, "1");
  EXPECT_TRUE(w.saw({later, other.string(), "changed", false}));
  EXPECT_EQ(w.count({id, file.string(), "changed", false}), 1u);
}

TEST(WatchRegistry, a_steady_stream_of_writes_is_reported_while_it_lasts) {
  Watching w;
  const fs::path file = w.root / "stream.txt";
  write(file, "0");
  const WatchId id = w.watch(file);
  const FileChangeEvent changed{id, file.string(), "changed", false};
  // A write every 20 ms never leaves the quiet window, so only the batch limit can report while the
  // writes keep coming: write until two reports came, or give up after 20 s of writing.
  int writes = 0;
  auto longest_gap = std::chrono::steady_clock::duration::zero();
  auto last_write = std::chrono::steady_clock::now();
  for (const auto end = last_write + 20s; w.count(changed) < 2 && std::chrono::steady_clock::now() < end; ++writes) {
    write(file, std::to_string(writes));
    const auto now = std::chrono::steady_clock::now();
    if (writes > 0) longest_gap = std::max(longest_gap, now - last_write);
    last_write = now;
    std::this_thread::sleep_for(20ms);
  }
  const std::size_t during = w.count(changed);
  EXPECT_GE(during, 2u) << "after " << writes << " writes";
  // The writes were batched, not reported one by one. When this writer itself paused for half the
  // quiet window or more, the loop may rightly have reported a quiet moment: then this says nothing.
  if (longest_gap < 40ms) {
    EXPECT_LT(during, static_cast<std::size_t>(writes) / 2) << "after " << writes << " writes";
  }
}

TEST(WatchRegistry, a_save_over_a_file_still_held_open_is_a_replacement) {
  Watching w;
  const fs::path file = w.root / "held.txt";
  write(file, "old");
  const WatchId id = w.watch(file);
  // Another process keeps the old file open: the kernel reports only its lost link, not its end.
  const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  write(w.root / "held.txt.tmp", "new");
  fs::rename(w.root / "held.txt.tmp", file);
  EXPECT_TRUE(w.saw({id, file.string(), "replaced", false}));
  write(file, "newer");
  EXPECT_TRUE(w.saw({id, file.string(), "changed", false}));
  ::close(holder);
}

TEST(WatchRegistry, hard_links_share_one_watch_and_each_name_keeps_its_own) {
  Watching w;
  const fs::path first = w.root / "first.txt";
  const fs::path second = w.root / "second.txt";
  const fs::path third = w.root / "third.txt";
  write(first, "x");
  fs::create_hard_link(first, second);
  fs::create_hard_link(first, third);
  const WatchId first_id = w.watch(first);
  const WatchId second_id = w.watch(second);
  const WatchId third_id = w.watch(third);
  w.registry->unwatch(first_id);
  write(second, "y");
  EXPECT_TRUE(w.saw({second_id, second.string(), "changed", false}));
  // Deleting one name leaves the inode to the others.
  fs::remove(third);
  EXPECT_TRUE(w.saw({third_id, third.string(), "removed", false}));
  write(second, "z");
  EXPECT_TRUE(eventually([&] { return w.count({second_id, second.string(), "changed", false}) >= 2; }));
}

// A watcher of its own over a fresh folder, read straight from its queue.
struct RawWatching {
  std::shared_ptr<NotificationQueue> queue = std::make_shared<NotificationQueue>();
  std::unique_ptr<FileWatcher> watcher = FileWatcher::create(queue);
  fs::path root;

  RawWatching() {
    char pattern[] = "/tmp/quenda-watch-XXXXXX";
    root = ::mkdtemp(pattern);
  }
  ~RawWatching() {
    watcher.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // The next notification, or none when none came within 20 s.
  std::optional<Notification> next() {
    bool closed = false;
    auto message = queue->pop_until(std::chrono::steady_clock::now() + 20s, closed);
    if (!message || !std::holds_alternative<Notification>(*message)) return std::nullopt;
    return std::get<Notification>(*message);
  }
};

TEST(FileWatcher, an_overflow_reports_every_watched_path) {
  RawWatching w;
  ASSERT_TRUE(w.watcher);
  fs::create_directory(w.root / "a");
  fs::create_directory(w.root / "b");
  ASSERT_FALSE(w.watcher->watch((w.root / "a").string()));
  ASSERT_FALSE(w.watcher->watch((w.root / "b").string()));
  inotify_event overflow{};
  overflow.wd = -1;
  overflow.mask = IN_Q_OVERFLOW;
  w.watcher->deliver(overflow);
  std::vector<std::string> reported;
  for (int i = 0; i < 2; ++i) {
    const auto notification = w.next();
    ASSERT_TRUE(notification);
    EXPECT_EQ(notification->kind, Notification::Kind::Other);
    reported.insert(reported.end(), notification->paths.begin(), notification->paths.end());
  }
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{(w.root / "a").string(), (w.root / "b").string()}));
  // An overflow is a change of every watch, never the loss of one.
  EXPECT_EQ(match_watch_event({Notification::Kind::Other, Notification::Sub::Any, {"/p/f"}}, {"/p/f", "/p/f", false}),
            WatchMatch::Change);
}

// The kernel reports a deleted name's lost link before the name is gone from its look-ups: the
// watcher, on its own thread, must not take the name for one still there.
TEST(FileWatcher, a_deleted_hard_link_is_reported_removed_however_soon_it_is_looked_at) {
  RawWatching w;
  ASSERT_TRUE(w.watcher);
  const fs::path kept = w.root / "kept.txt", link = w.root / "link.txt";
  write(kept, "x");
  int taken_for_a_change = 0;
  for (int round = 0; round < 10000 && taken_for_a_change == 0; ++round) {
    fs::create_hard_link(kept, link);
    ASSERT_FALSE(w.watcher->watch(link.string()));
    fs::remove(link);
    const auto notification = w.next();
    ASSERT_TRUE(notification) << "round " << round;
    EXPECT_EQ(notification->paths, std::vector<std::string>{link.string()});
    if (notification->kind != Notification::Kind::Remove) ++taken_for_a_change;
    w.watcher->unwatch(link.string());
  }
  EXPECT_EQ(taken_for_a_change, 0);
}

TEST(WatchRegistry, without_a_watcher_every_watch_is_refused) {
  WatchRegistry registry;
  EXPECT_FALSE(registry.has_watcher());
  auto refused = registry.watch("/tmp");
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), "Observador de arquivos indisponível");
  registry.unwatch(1);
  registry.watch_loop();  // returns at once: there is nothing to wait on
}

}  // namespace
}  // namespace quenda::watch
