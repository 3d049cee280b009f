#include "statedir/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace quenda::tunnel {

namespace {

constexpr int attempts = 4;
constexpr std::size_t lock_read_limit = 4096;

StateError failure(std::string_view what, int error) {
  return StateError(std::string(what) + ": " + std::strerror(error));
}

std::string random_nonce() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    throw failure("create lock nonce", errno);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string nonce;
  for (unsigned char byte : bytes) {
    nonce += digits[byte >> 4];
    nonce += digits[byte & 0xf];
  }
  return nonce;
}

struct LockRecord {
  long long pid = 0;
  std::string nonce;
};

// The record in the open lock file; pid 0 when it is unreadable or invalid.
LockRecord read_record(int fd) {
  std::string text(lock_read_limit + 1, '\0');
  ssize_t got = ::pread(fd, text.data(), text.size(), 0);
  LockRecord record;
  if (got <= 0 || static_cast<std::size_t>(got) > lock_read_limit) return record;
  text.resize(static_cast<std::size_t>(got));
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return record;
  auto pid = value.find("pid");
  auto nonce = value.find("nonce");
  if (pid == value.end() || !pid->is_number_integer() || nonce == value.end() ||
      !nonce->is_string() || nonce->get_ref<const std::string&>().empty()) {
    return record;
  }
  record.pid = pid->get<long long>();
  record.nonce = nonce->get<std::string>();
  if (record.pid <= 0) record = {};
  return record;
}

// Whether `path` still names the file open as `fd`.
bool names_same_file(const std::string& path, int fd) {
  struct stat opened {};
  struct stat now {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &now) == 0 &&
         opened.st_dev == now.st_dev && opened.st_ino == now.st_ino;
}

}  // namespace

StateLock StateLock::acquire(pid_t own_pid, const Paths& paths) {
  if (own_pid <= 0 || !contains(paths, paths.pid)) {
    throw StateError("a valid pid inside the state folder is required");
  }
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::string nonce = random_nonce();
    // O_NONBLOCK: whatever else sits at the path (a FIFO, a device) must not hold the open up.
    UniqueFd file(::open(paths.pid.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!file) {
      if (errno == ELOOP) {
        throw StateError("state path cannot be a symbolic link: " + paths.pid.native());
      }
      throw failure("create state lock", errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw failure("create state lock", errno);
    if (!S_ISREG(info.st_mode)) {
      throw StateError("create state lock: " + paths.pid.native() + " is not a regular file");
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) throw failure("create state lock", errno);
      LockRecord owner = read_record(file.get());
      std::string text = "tunnel state is already owned by a live process";
      if (owner.pid > 0) text += ": pid " + std::to_string(owner.pid);
      throw StateOwned(text);
    }
    // The previous owner may have deleted the file between our open and our flock; a lock on a
    // file that is no longer at the path guards nothing.
    if (!names_same_file(paths.pid.native(), file.get())) continue;
    std::string record = "{\"pid\":" + std::to_string(own_pid) + ",\"nonce\":\"" + nonce + "\"}\n";
    if (::ftruncate(file.get(), 0) != 0) throw failure("write state lock", errno);
    if (::pwrite(file.get(), record.data(), record.size(), 0) !=
        static_cast<ssize_t>(record.size())) {
      throw failure("write state lock", errno);
    }
    if (::fsync(file.get()) != 0) throw failure("sync state lock", errno);
    if (::fchmod(file.get(), 0600) != 0) throw failure("protect state lock", errno);
    StateLock lock;
    lock.path_ = paths.pid.native();
    lock.nonce_ = std::move(nonce);
    lock.file_ = std::move(file);
    return lock;
  }
  throw StateError("state lock changed during acquisition");
}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    release_quietly();
    path_ = std::move(other.path_);
    nonce_ = std::move(other.nonce_);
    file_ = std::move(other.file_);
  }
  return *this;
}

void StateLock::release() {
  if (!file_) return;
  // While the kernel lock is held nobody else can have rewritten the file, but it may have been
  // replaced by hand; only our own record is deleted.
  if (names_same_file(path_, file_.get()) && read_record(file_.get()).nonce == nonce_) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      int error = errno;
      file_.reset();
      throw failure("release state lock", error);
    }
  }
  file_.reset();
}

void StateLock::release_quietly() noexcept {
  try {
    release();
  } catch (const StateError&) {
    // Closing the descriptor gave the kernel lock back; a file left behind is taken over.
  }
}

}  // namespace quenda::tunnel
