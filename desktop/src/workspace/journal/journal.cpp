/*
 * Keeps the raw output and the metadata of terminals on disk by tag and gives both back for a
 * replay. Live sessions of one tag share a HistoryFile, which appends until the file passes its
 * limit, then rewrites it with its tail and opens it anew. Metadata is written whole, and a
 * signature of the last save skips equal ones. Forgetting a tag blocks it first, then switches its
 * history off, then deletes its files. Locks nest in one direction: the signatures' lock before
 * the forgotten set's, and the histories' lock before a HistoryFile's own.
 */
#include "workspace/journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "lib/atomic_file.h"
#include "lib/clock.h"
#include "lib/damaged_file.h"
#include "lib/log.h"
#include "lib/read_file.h"

namespace quenda::journal {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateFolder = 0700;

// Resetting the scroll region moves the cursor home, so ESC 7 saves the position before it and ESC
// 8 restores it after. The escape stands apart from the digits 7 and 8 because a hex escape in a
// literal takes in every hex digit that follows. The last line moves down 999 rows, which stops at
// the bottom.
constexpr std::string_view kResetSequence =
    "\x1b[?2026l"
    "\x1b[?1049l"
    "\x1b" "7" "\x1b[r" "\x1b" "8"
    "\x1b[?25h"
    "\x1b[?1l" "\x1b>"
    "\x1b[?1000l" "\x1b[?1002l" "\x1b[?1003l" "\x1b[?1006l" "\x1b[?1015l"
    "\x1b[?1004l"
    "\x1b[?2004l"
    "\x1b[<u"
    "\x1b[>4;0m"
    "\x1b[?7h"
    "\x1b[0m"
    "\x1b[999B\r\n";

std::string system_text(int error) { return std::strerror(error); }

std::string system_text(const std::error_code& error) { return error.message(); }

// Makes the folder (and its missing parents) and keeps it readable by the user only, also when
// an earlier version created it open to everyone.
std::optional<std::string> ensure_private_folder(const fs::path& folder) {
  std::error_code error;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
  if (error) return system_text(error);
  // mkdir applies the umask and leaves an existing folder as it is, so EEXIST passes and chmod
  // then sets the exact mode. Parents made above keep the default permissions.
  if (::mkdir(folder.c_str(), kPrivateFolder) != 0 && errno != EEXIST) return system_text(errno);
  if (::chmod(folder.c_str(), kPrivateFolder) != 0) return system_text(errno);
  return std::nullopt;
}

// One call may take just part of the bytes, so the write goes on from where it stopped. On failure
// errno still holds the cause for the caller, and some of the bytes may already be in the file.
bool write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Where the kept part of a history starts: just after the first line feed among its first
// 64 KiB, so a replay begins at a line start; the whole text without one.
std::size_t line_start_cut(std::string_view bytes) {
  // With the first line feed at index 99 the cut is 100. Without one in the searched part it is 0,
  // so a very long line is kept rather than lost.
  std::size_t feed = bytes.substr(0, kLineStartSearch).find('\n');
  return feed == std::string_view::npos ? 0 : feed + 1;
}

// The size of a regular file at `path` itself; nothing for a link, a FIFO or anything else.
std::optional<std::uintmax_t> size_of_file(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uintmax_t>(status.st_size);
}

// Splits at the first dot, which a valid tag cannot contain: "t1.log" gives the tag t1, while
// "t1.old.log" has the extension "old.log" and is refused. The tag may be changed even when the
// answer is false.
bool is_name_of_tag_file(const std::string& name, std::string* tag) {
  std::size_t dot = name.find('.');
  if (dot == std::string::npos) return false;
  std::string_view extension = std::string_view(name).substr(dot + 1);
  if (extension != "json" && extension != "log") return false;
  *tag = name.substr(0, dot);
  return valid_terminal_tag(*tag);
}

}  // namespace

// Dots and slashes do not fit, so a tag joined to the folder names a file directly inside it.
bool valid_terminal_tag(std::string_view tag) noexcept {
  if (tag.empty() || tag.size() > 80) return false;
  for (char c : tag) {
    bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    if (!fits) return false;
  }
  return true;
}

std::string_view terminal_reset_sequence() noexcept { return kResetSequence; }

std::string local_time_text(std::string_view pattern) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return {};
  // strftime needs a text that ends in a zero byte, which a view does not promise. It returns 0
  // when the result does not fit in the buffer, and the answer is then empty.
  std::string format(pattern);
  char text[128];
  std::size_t length = std::strftime(text, sizeof text, format.c_str(), &local);
  return std::string(text, length);
}

// The folder's mode is set to 0700 on each call, so this must not be used for a file in a folder
// that others need to read.
std::optional<std::string> write_private_file_atomic(const fs::path& file, std::string_view bytes) {
  fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  if (auto failure = ensure_private_folder(folder)) return "criar " + folder.string() + ": " + *failure;
  return write_file_atomic(file, bytes, {.mode = kPrivateFile});
}

std::optional<FileTail> tail_file(const fs::path& file, std::uint64_t limit, std::string* failure) {
  auto fail = [&](const std::string& text) -> std::optional<FileTail> {
    if (failure) *failure = text;
    return std::nullopt;
  };
  // A link in the file's place is not followed, and a FIFO neither blocks the reader nor feeds it.
  RegularFile opened = open_regular_file(file, false);
  if (!opened.fd) {
    log_refused_file(file, opened.error);
    return fail(refusal_reason(opened.error));
  }
  const Fd fd = std::move(opened.fd);
  auto length = static_cast<std::uint64_t>(opened.info.st_size);
  FileTail tail;
  tail.truncated = length > limit;
  // A file of 3,000,000 bytes with a limit of 1,048,576 is read from offset 1,951,424. That may
  // fall inside a line, so callers cut the tail at a line start.
  off_t start = tail.truncated ? static_cast<off_t>(length - limit) : 0;
  if (::lseek(fd.get(), start, SEEK_SET) < 0) return fail(system_text(errno));
  char buffer[65'536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (n == 0) break;
    tail.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return tail;
}

HistoryFile::HistoryFile(fs::path path, Fd fd, std::uint64_t size)
    : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}

void HistoryFile::append(std::span<const std::uint8_t> bytes) {
  append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Once the file is off, bytes are dropped silently and the session goes on. The limit is tested
// after the write, so the file may exceed it until the trim is done.
void HistoryFile::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!fd_) return;
  if (!write_all(fd_.get(), bytes)) return fail(system_text(errno));
  size_ += bytes.size();
  if (size_ > kHistoryLimit) trim();
}

// Taking the lock waits for an append in progress; after this returns, nothing more is written
// through this object.
void HistoryFile::switch_off() {
  std::lock_guard lock(mutex_);
  fd_ = Fd();
}

bool HistoryFile::is_on() {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(fd_);
}

// Closing the descriptor is what turns the history off. open_history notices it through is_on and
// makes a new HistoryFile the next time the tag is opened.
void HistoryFile::fail(const std::string& reason) {
  log_raw("[terminais] historico interrompido em " + path_.string() + ": " + reason + "\n");
  fd_ = Fd();
}

void HistoryFile::trim() {
  std::string failure;
  std::optional<FileTail> tail = tail_file(path_, kHistoryKept, &failure);
  if (!tail) return fail(failure);
  std::string_view kept = std::string_view(tail->bytes).substr(line_start_cut(tail->bytes));
  if (auto written = write_private_file_atomic(path_, kept)) return fail(*written);
  // The atomic write put a new file in the old one's place, while fd_ still refers to the replaced
  // one. Without reopening, later output would go to a file that no longer has a name.
  RegularFile reopened = open_regular_file_for_append(path_, kPrivateFile);
  if (!reopened.fd) return fail(refusal_reason(reopened.error));
  fd_ = std::move(reopened.fd);
  size_ = kept.size();
}

TerminalJournal::TerminalJournal(fs::path folder, std::function<std::string()> reopen_text)
    : folder_(std::move(folder)), reopen_text_(std::move(reopen_text)) {}

fs::path TerminalJournal::history_path(const std::string& tag) const {
  return folder_ / (tag + ".log");
}

fs::path TerminalJournal::meta_path(const std::string& tag) const {
  return folder_ / (tag + ".json");
}

// The reset comes first so that modes left on by earlier output do not affect the marker text.
std::string TerminalJournal::reopen_marker() const {
  std::string marker(kResetSequence);
  marker += "\x1b[2m";
  if (reopen_text_) marker += reopen_text_();
  marker += "\x1b[0m\r\n";
  return marker;
}

bool TerminalJournal::accepts_tag(std::string_view tag) {
  if (!valid_terminal_tag(tag)) return false;
  std::lock_guard lock(forgotten_mutex_);
  return !forgotten_.contains(std::string(tag));
}

std::shared_ptr<HistoryFile> TerminalJournal::open_history(const std::string& tag) {
  if (!accepts_tag(tag)) return nullptr;
  std::lock_guard lock(histories_mutex_);
  // The map holds weak pointers, so a file closes when its last session lets go, and an expired
  // entry gives null here. A live one that was switched off is replaced too.
  std::shared_ptr<HistoryFile> history = histories_[tag].lock();
  if (history && history->is_on()) {
    history->append(reopen_marker());
    return history;
  }
  if (auto failure = ensure_private_folder(folder_)) {
    log_raw("[terminais] pasta do historico indisponivel em " + folder_.string() + ": " + *failure +
            "\n");
    return nullptr;
  }
  fs::path path = history_path(tag);
  // Only a regular file of its own: output is never appended to where a link points, nor to a FIFO.
  RegularFile file = open_regular_file_for_append(path, kPrivateFile);
  if (!file.fd) {
    log_raw("[terminais] historico indisponivel em " + path.string() + ": " + refusal_reason(file.error) +
            "\n");
    return nullptr;
  }
  ::fchmod(file.fd.get(), kPrivateFile);  // a file left by an earlier version may be open to everyone
  const auto size = static_cast<std::uint64_t>(file.info.st_size);
  history = std::make_shared<HistoryFile>(path, std::move(file.fd), size);
  if (size > 0) history->append(reopen_marker());
  histories_[tag] = history;
  return history;
}

void TerminalJournal::save_meta_if_changed(SavedMeta meta,
                                           const std::function<bool()>& still_current) {
  std::string signature = meta_signature(meta);
  std::lock_guard lock(signatures_mutex_);
  // Tested under the signatures' lock: a forget in between cannot be undone by this write.
  if (!accepts_tag(meta.tag)) return;
  auto remembered = signatures_.find(meta.tag);
  if (remembered != signatures_.end() && remembered->second == signature) return;
  // Asked with signatures_mutex_ held, so the callback must not call save_meta_if_changed, forget
  // or prune, which lock it again.
  if (still_current && !still_current()) return;
  meta.updated_at_ms = now_ms();
  if (auto failure = write_private_file_atomic(meta_path(meta.tag), saved_meta_json(meta))) {
    log_raw("[terminais] estado da sessao " + meta.tag + " nao gravado: " + *failure + "\n");
    return;
  }
  // Remembered after a successful write only, so a failed save is tried again by the next call
  // with the same meta.
  signatures_[meta.tag] = std::move(signature);
}

std::optional<SavedMeta> TerminalJournal::saved_meta(const std::string& tag) {
  if (!accepts_tag(tag)) return std::nullopt;
  fs::path path = meta_path(tag);
  const RegularFileBytes read = read_regular_file(path, {.limit = kMetaFileLimit, .follow_links = false});
  if (read.error == ENOENT) return std::nullopt;
  // What cannot be read is set aside, not dropped: the next save of the tag would replace it.
  if (!read.bytes) {
    set_damaged_file_aside(path, refusal_reason(read.error, kMetaFileLimit));
    return std::nullopt;
  }
  std::optional<SavedMeta> meta = read_saved_meta(*read.bytes);
  if (!meta || meta->version != kSavedMetaVersion) {
    set_damaged_file_aside(path, meta ? "versao " + std::to_string(meta->version) + " desconhecida" : "conteudo invalido");
    return std::nullopt;
  }
  return meta;
}

std::uint64_t TerminalJournal::history_bytes(const std::string& tag) {
  if (!accepts_tag(tag)) return 0;
  return std::min<std::uint64_t>(size_of_file(history_path(tag)).value_or(0), kHistoryLimit);
}

std::string TerminalJournal::saved_history(const std::string& tag) {
  if (!accepts_tag(tag)) return {};
  std::optional<FileTail> tail = tail_file(history_path(tag), kHistoryLimit);
  if (!tail) return {};
  // A tail may begin in the middle of a line and is cut; a whole file is not. The reset sequence
  // goes into the returned text, not into the file.
  std::string bytes = tail->truncated ? tail->bytes.substr(line_start_cut(tail->bytes))
                                      : std::move(tail->bytes);
  if (!bytes.empty()) bytes += kResetSequence;
  return bytes;
}

void TerminalJournal::forget(const std::string& tag) {
  if (!valid_terminal_tag(tag)) return;
  {
    // Blocked before anything is deleted, so a later open or save of the tag is refused and cannot
    // bring its files back.
    std::lock_guard lock(forgotten_mutex_);
    forgotten_.insert(tag);
  }
  {
    std::lock_guard lock(histories_mutex_);
    auto found = histories_.find(tag);
    if (found != histories_.end()) {
      if (auto history = found->second.lock()) history->switch_off();
      histories_.erase(found);
    }
  }
  // Held during the deletion: a save that has already passed its tag check finishes first, and its
  // file is then removed.
  std::lock_guard lock(signatures_mutex_);
  signatures_.erase(tag);
  std::error_code ignored;
  fs::remove(history_path(tag), ignored);
  fs::remove(meta_path(tag), ignored);
}

void TerminalJournal::prune(const std::set<std::string>& keep) {
  std::error_code error;
  fs::directory_iterator it(folder_, error);
  if (error) return;
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    std::string tag;
    if (!is_name_of_tag_file(name, &tag) || keep.contains(tag)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
  std::lock_guard lock(signatures_mutex_);
  // Without this, a later save of a pruned tag with the same meta would be taken for unchanged and
  // its file would stay missing.
  std::erase_if(signatures_, [&](const auto& entry) { return !keep.contains(entry.first); });
}

}  // namespace quenda::journal
