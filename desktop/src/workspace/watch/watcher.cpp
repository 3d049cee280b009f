#include "workspace/watch/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quenda::watch {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_MOVE_SELF;

std::string joined(const std::string& folder, const char* name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + name;
}

Notification classify(std::uint32_t mask) {
  using K = Notification::Kind;
  using S = Notification::Sub;
  const bool folder = (mask & IN_ISDIR) != 0;
  if ((mask & IN_CREATE) != 0) return {K::Create, folder ? S::Folder : S::File, {}};
  if ((mask & IN_DELETE) != 0) return {K::Remove, folder ? S::Folder : S::File, {}};
  if ((mask & IN_DELETE_SELF) != 0) return {K::Remove, S::Any, {}};
  if ((mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) != 0) return {K::Modify, S::Name, {}};
  if ((mask & IN_MODIFY) != 0) return {K::Modify, S::Data, {}};
  if ((mask & IN_ATTRIB) != 0) return {K::Modify, S::Metadata, {}};
  return {K::Other, S::Any, {}};
}

}  // namespace

std::string watch_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::string parent_key(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  return slash == 0 ? "/" : key.substr(0, slash);
}

// -- Queue ------------------------------------------------------------------------------------

void NotificationQueue::push(WatchMessage message) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  messages_.push_back(std::move(message));
  ready_.notify_one();
}

void NotificationQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_all();
}

std::optional<WatchMessage> NotificationQueue::pop_until(std::chrono::steady_clock::time_point until, bool& closed) {
  std::unique_lock lock(mutex_);
  const auto ready = [this] { return !messages_.empty() || closed_; };
  if (until == std::chrono::steady_clock::time_point::max()) {
    ready_.wait(lock, ready);
  } else {
    ready_.wait_until(lock, until, ready);
  }
  closed = messages_.empty() && closed_;
  if (messages_.empty()) return std::nullopt;
  WatchMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

// -- Watcher ----------------------------------------------------------------------------------

std::unique_ptr<FileWatcher> FileWatcher::create(std::shared_ptr<NotificationQueue> queue) {
  Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return nullptr;
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return nullptr;
  std::unique_ptr<FileWatcher> watcher(new FileWatcher(std::move(inotify), std::move(wake), std::move(queue)));
  try {
    watcher->reader_ = std::thread([raw = watcher.get()] { raw->read_events(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return watcher;
}

FileWatcher::FileWatcher(Fd inotify, Fd wake, std::shared_ptr<NotificationQueue> queue)
    : inotify_(std::move(inotify)), wake_(std::move(wake)), queue_(std::move(queue)) {}

FileWatcher::~FileWatcher() {
  const std::uint64_t one = 1;
  if (reader_.joinable()) {
    [[maybe_unused]] const ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    reader_.join();
  }
  wake_ = Fd();
  inotify_ = Fd();
  queue_->close();
}

std::optional<std::string> FileWatcher::watch(const std::string& path) {
  std::lock_guard lock(mutex_);
  const int descriptor = ::inotify_add_watch(inotify_.get(), path.c_str(), kMask);
  if (descriptor < 0) return std::strerror(errno);
  Armed armed{descriptor};
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    armed.device = info.st_dev;
    armed.inode = info.st_ino;
  }
  paths_by_descriptor_[descriptor].insert(path);
  armed_by_path_[path] = armed;
  return std::nullopt;
}

namespace {

bool names(const std::string& path, dev_t device, ino_t inode) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

// Waits for a deletion under way in the folder of `path` to have taken its name away. The kernel
// reports the inode's lost link before it drops the name from its cache of names, so a look-up
// right after the report can still find it (about 1 in 250 deletions here, more under load). The
// deletion holds the folder's lock until the name is gone; reading the folder waits for that lock.
void settle_folder_of(const std::string& path) {
  const int fd = ::open(parent_key(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  char entries[512];
  [[maybe_unused]] const ssize_t got = ::getdents64(fd, entries, sizeof entries);
  ::close(fd);
}

}  // namespace

bool FileWatcher::still_names(const std::string& path, const Armed& armed) const {
  if (!names(path, armed.device, armed.inode)) return false;
  settle_folder_of(path);
  return names(path, armed.device, armed.inode);
}

void FileWatcher::unwatch(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = armed_by_path_.find(path);
  if (it == armed_by_path_.end()) return;
  const int descriptor = it->second.descriptor;
  armed_by_path_.erase(it);
  auto& paths = paths_by_descriptor_[descriptor];
  paths.erase(path);
  if (!paths.empty()) return;
  paths_by_descriptor_.erase(descriptor);
  ::inotify_rm_watch(inotify_.get(), descriptor);
}

void FileWatcher::deliver(const inotify_event& event) {
  std::lock_guard lock(mutex_);
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    // Events were lost: every watched path may have changed.
    for (const auto& [path, armed] : armed_by_path_) {
      queue_->push(Notification{Notification::Kind::Other, Notification::Sub::Any, {path}});
    }
    return;
  }
  auto it = paths_by_descriptor_.find(event.wd);
  if (it == paths_by_descriptor_.end()) return;
  if ((event.mask & IN_IGNORED) != 0) {
    // The kernel dropped the watch (its path went away); a later watch of the path starts anew.
    for (const auto& path : it->second) armed_by_path_.erase(path);
    paths_by_descriptor_.erase(it);
    return;
  }
  const bool about_itself = event.len == 0 || event.name[0] == '\0';
  Notification notification = classify(event.mask);
  for (const auto& path : it->second) {
    // A file saved by renaming another over it, while some process still holds it open, only
    // loses a link (its removal comes at the last close), and so does a hard link's inode when one
    // of its names is deleted: a path that no longer names the watched inode has gone as a path.
    const auto armed = armed_by_path_.find(path);
    if (about_itself && (event.mask & IN_ATTRIB) != 0 && armed != armed_by_path_.end() &&
        !still_names(path, armed->second)) {
      queue_->push(Notification{Notification::Kind::Remove, Notification::Sub::Any, {path}});
      continue;
    }
    notification.paths.push_back(about_itself ? path : joined(path, event.name));
  }
  if (!notification.paths.empty()) queue_->push(std::move(notification));
}

void FileWatcher::read_events() {
  alignas(inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      queue_->push(WatchFailure{std::string("poll: ") + std::strerror(errno)});
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      queue_->push(WatchFailure{std::string("inotify: ") + std::strerror(errno)});
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      deliver(*event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace quenda::watch
