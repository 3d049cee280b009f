// The store of saved terminals: per tag, <tag>.log with the raw output of the terminal and
// <tag>.json with its SavedMeta, in one folder that only the user can read (terminal output often
// holds secrets). A tag's files are written only while the tag is accepted; a tag forgotten in
// this run is never written again until the program restarts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "lib/fd.h"
#include "workspace/journal/saved_meta.h"

namespace quenda::journal {

inline constexpr std::uint64_t kHistoryLimit = 2'097'152;  // more than this is trimmed
inline constexpr std::uint64_t kHistoryKept = 1'048'576;   // at most this much stays after a trim
inline constexpr std::size_t kLineStartSearch = 65'536;    // where a trim looks for a line start
inline constexpr std::uintmax_t kMetaFileLimit = 262'144;  // larger metadata files are not read

// 1 to 80 bytes of A-Z, a-z, 0-9, "_" and "-": safe as a file name on every system.
bool valid_terminal_tag(std::string_view tag) noexcept;

// The 120 bytes that return a terminal emulator to normal modes, at the bottom line, on a new
// line, whatever a replayed program had switched on.
std::string_view terminal_reset_sequence() noexcept;

// The local time of this moment in a strftime pattern ("%d/%m", "%I:%M %p").
std::string local_time_text(std::string_view pattern);

// Replaces `file` through a temporary file beside it (".quenda-<name>.<pid>.<n>.tmp") and a rename, so
// no reader ever meets half a file; new files are readable by the user only. Creates the folder
// when missing. The failure as "<what failed> <path>: <the system's text>".
std::optional<std::string> write_private_file_atomic(const std::filesystem::path& file,
                                                     std::string_view bytes);

struct FileTail {
  std::string bytes;
  bool truncated = false;  // the file held more than the limit
};
// The last `limit` bytes of the file, or the failure text.
std::optional<FileTail> tail_file(const std::filesystem::path& file, std::uint64_t limit,
                                  std::string* failure = nullptr);

// The history of one tag, shared by every live session with that tag so that a trim by one
// never cuts the other off from the file. Appends from any thread; the first failure switches
// it off for good.
class HistoryFile {
 public:
  HistoryFile(std::filesystem::path path, Fd fd, std::uint64_t size);
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  void append(std::string_view bytes);
  void append(std::span<const std::uint8_t> bytes);
  void switch_off();
  bool is_on();

 private:
  void fail(const std::string& reason);  // mutex held
  void trim();                           // mutex held

  std::mutex mutex_;
  std::filesystem::path path_;
  Fd fd_;
  std::uint64_t size_;
};

class TerminalJournal {
 public:
  // `reopen_text` gives the line a history gets when its tag is opened again, in the user's
  // language of the moment.
  TerminalJournal(std::filesystem::path folder, std::function<std::string()> reopen_text);

  const std::filesystem::path& folder() const noexcept { return folder_; }
  bool accepts_tag(std::string_view tag);

  // The tag's history with the reopen marker when it already holds output; none when the tag is
  // not accepted or the file cannot be opened (the session then runs without history).
  std::shared_ptr<HistoryFile> open_history(const std::string& tag);

  // Writes <tag>.json when the meta differs from what this run last wrote for the tag.
  // `still_current` is asked between the comparison and the write; false skips the write.
  void save_meta_if_changed(SavedMeta meta, const std::function<bool()>& still_current = {});

  // The tag's metadata when its file is readable, not oversized and of version 1.
  std::optional<SavedMeta> saved_meta(const std::string& tag);
  // The size of <tag>.log, at most kHistoryLimit; 0 without one.
  std::uint64_t history_bytes(const std::string& tag);
  // The history from a line start with the reset sequence after it; empty without one.
  std::string saved_history(const std::string& tag);

  // Deletes the tag's files and refuses the tag for the rest of this run.
  void forget(const std::string& tag);
  // Deletes <tag>.log and <tag>.json of every tag not in `keep`; nothing else in the folder.
  void prune(const std::set<std::string>& keep);

 private:
  std::filesystem::path history_path(const std::string& tag) const;
  std::filesystem::path meta_path(const std::string& tag) const;
  std::string reopen_marker() const;

  std::filesystem::path folder_;
  std::function<std::string()> reopen_text_;
  std::mutex signatures_mutex_;  // held across a whole save, file write included
  std::map<std::string, std::string> signatures_;
  std::mutex forgotten_mutex_;
  std::set<std::string> forgotten_;
  std::mutex histories_mutex_;
  std::map<std::string, std::weak_ptr<HistoryFile>> histories_;
};

}  // namespace quenda::journal
