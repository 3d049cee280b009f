#include "workspace/watch/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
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
  ready_.wait_until(lock, until, [this] { return !messages_.empty() || closed_; });
  closed = messages_.empty() && closed_;
  if (messages_.empty()) return std::nullopt;
  WatchMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

// -- Watcher ----------------------------------------------------------------------------------

std::unique_ptr<FileWatcher> FileWatcher::create(std::shared_ptr<NotificationQueue> queue) {
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return nullptr;
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(inotify);
    return nullptr;
  }
  std::unique_ptr<FileWatcher> watcher(new FileWatcher(inotify, wake, std::move(queue)));
  try {
    watcher->reader_ = std::thread([raw = watcher.get()] { raw->read_events(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return watcher;
}

FileWatcher::FileWatcher(int inotify, int wake, std::shared_ptr<NotificationQueue> queue)
    : inotify_(inotify), wake_(wake), queue_(std::move(queue)) {}

FileWatcher::~FileWatcher() {
  const std::uint64_t one = 1;
  if (reader_.joinable()) {
    [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
    reader_.join();
  }
  ::close(wake_);
  ::close(inotify_);
  queue_->close();
}

std::optional<std::string> FileWatcher::watch(const std::string& path) {
  std::lock_guard lock(mutex_);
  const int descriptor = ::inotify_add_watch(inotify_, path.c_str(), kMask);
  if (descriptor < 0) return std::strerror(errno);
  paths_by_descriptor_[descriptor].insert(path);
  descriptor_by_path_[path] = descriptor;
  return std::nullopt;
}

void FileWatcher::unwatch(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = descriptor_by_path_.find(path);
  if (it == descriptor_by_path_.end()) return;
  const int descriptor = it->second;
  descriptor_by_path_.erase(it);
  auto& paths = paths_by_descriptor_[descriptor];
  paths.erase(path);
  if (!paths.empty()) return;
  paths_by_descriptor_.erase(descriptor);
  ::inotify_rm_watch(inotify_, descriptor);
}

void FileWatcher::deliver(const inotify_event& event) {
  std::lock_guard lock(mutex_);
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    // Events were lost: every watched path may have changed.
    for (const auto& [path, descriptor] : descriptor_by_path_) {
      queue_->push(Notification{Notification::Kind::Other, Notification::Sub::Any, {path}});
    }
    return;
  }
  auto it = paths_by_descriptor_.find(event.wd);
  if (it == paths_by_descriptor_.end()) return;
  if ((event.mask & IN_IGNORED) != 0) {
    // The kernel dropped the watch (its path went away); a later watch of the path starts anew.
    for (const auto& path : it->second) descriptor_by_path_.erase(path);
    paths_by_descriptor_.erase(it);
    return;
  }
  Notification notification = classify(event.mask);
  for (const auto& path : it->second) {
    notification.paths.push_back(event.len > 0 && event.name[0] != '\0' ? joined(path, event.name) : path);
  }
  queue_->push(std::move(notification));
}

void FileWatcher::read_events() {
  alignas(inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      queue_->push(WatchFailure{std::string("poll: ") + std::strerror(errno)});
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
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
