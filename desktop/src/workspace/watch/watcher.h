// The file-change notification facility over inotify: one watcher, a thread of its own that reads
// the kernel's events, and an unbounded queue into which it delivers what it saw.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lib/fd.h"

struct inotify_event;

namespace quenda::watch {

// The form a path is compared in: components joined by single slashes, without empty or "."
// components ("/a//b/./c/" and "/a/b/c" are the same path; ".." stays an ordinary component).
std::string watch_key(std::string_view path);
// The folder of an absolute path in that form: "/" for a top-level one.
std::string parent_key(const std::string& key);

struct Notification {
  enum class Kind { Create, Modify, Remove, Other };
  enum class Sub { Any, File, Folder, Data, Metadata, Name, Other };
  Kind kind = Kind::Other;
  Sub sub = Sub::Any;
  std::vector<std::string> paths;  // absolute, in watch_key form
};

// The facility failed in a way it cannot recover from.
struct WatchFailure {
  std::string text;
};

using WatchMessage = std::variant<Notification, WatchFailure>;

class NotificationQueue {
 public:
  void push(WatchMessage message);
  void close();
  // The next message, waiting until `until` (for ever with the clock's last point); nothing when
  // the wait ended first. `closed` is set once the queue is closed and empty.
  std::optional<WatchMessage> pop_until(std::chrono::steady_clock::time_point until, bool& closed);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WatchMessage> messages_;
  bool closed_ = false;
};

class FileWatcher {
 public:
  // Non-blocking and closed on exec; nothing when inotify, its polling set or its thread cannot be
  // made. The queue is closed when the watcher goes.
  static std::unique_ptr<FileWatcher> create(std::shared_ptr<NotificationQueue> queue);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches `path` (watch_key form) without descending; answers the system's refusal text.
  std::optional<std::string> watch(const std::string& path);
  void unwatch(const std::string& path);

  // Turns one kernel event into notifications, as the reading thread does with each it reads.
  void deliver(const ::inotify_event& event);

 private:
  // The inode a path named when it was watched: a path that names another one since was replaced.
  struct Armed {
    int descriptor = -1;
    dev_t device = 0;
    ino_t inode = 0;
  };

  FileWatcher(Fd inotify, Fd wake, std::shared_ptr<NotificationQueue> queue);
  void read_events();
  bool still_names(const std::string& path, const Armed& armed) const;

  Fd inotify_;
  Fd wake_;  // an eventfd that ends the reading thread
  std::shared_ptr<NotificationQueue> queue_;
  std::mutex mutex_;
  std::map<int, std::set<std::string>> paths_by_descriptor_;  // one inode may be reached by several
  std::map<std::string, Armed> armed_by_path_;
  std::thread reader_;
};

}  // namespace quenda::watch
