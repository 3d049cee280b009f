/*
 * Finds a session's transcript, reads its tail and decides from the newest telling line whether a
 * turn is running. claude_transcript_turn is the path through it all: check the id, locate the
 * file, compare its length and time with the cached ones, read and classify only on a difference,
 * then look up since when the turn has lasted. The three maps of the cache are locked one at a
 * time and never during file access, and prune_transcript_cache trims them by the same session
 * ids.
 */
#include "notch/transcripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "lib/fd.h"
#include "lib/utf8.h"

namespace quenda::notch {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kInterrupted = "[Request interrupted by user";
constexpr std::uint64_t kTailBytes = 65'536;

bool interrupted(const json& text) {
  return text.is_string() && text.get_ref<const std::string&>().starts_with(kInterrupted);
}

// Looks for the notice in plain string content or in the text of each part of an array; a line
// without usable content counts as working.
TranscriptTurn user_turn(const json& line) {
  const json* content = nullptr;
  if (auto message = line.find("message"); message != line.end() && message->is_object()) {
    if (auto found = message->find("content"); found != message->end()) content = &*found;
  }
  if (content == nullptr) return TranscriptTurn::Working;
  if (content->is_string()) return interrupted(*content) ? TranscriptTurn::Ended : TranscriptTurn::Working;
  if (content->is_array()) {
    for (const json& part : *content) {
      if (part.is_object()) {
        if (auto text = part.find("text"); text != part.end() && interrupted(*text)) return TranscriptTurn::Ended;
      }
    }
  }
  return TranscriptTurn::Working;
}

// Only a stop_reason of tool_use means more is to come; a missing message, or an absent or null
// reason, counts as ended.
TranscriptTurn assistant_turn(const json& line) {
  if (auto message = line.find("message"); message != line.end() && message->is_object()) {
    if (auto reason = message->find("stop_reason"); reason != message->end() && *reason == "tool_use") {
      return TranscriptTurn::Working;
    }
  }
  return TranscriptTurn::Ended;
}

std::uint64_t mtime_ms(const struct stat& info) {
  // A time before 1970 would wrap to a huge number in the unsigned cast, so it becomes 0.
  if (info.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

// stat follows symbolic links, so a link to a regular file passes.
bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The last 64 KiB of the file, opened so that something other than a regular file in its place
// neither blocks nor is read.
std::optional<std::string> read_tail(const fs::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto length = static_cast<std::uint64_t>(info.st_size);
  // A file of 100,000 bytes is read from 34,464; one of up to 65,536 is read whole. The cut may
  // fall inside a line, which then normally fails to parse and is passed over.
  const std::uint64_t start = length > kTailBytes ? length - kTailBytes : 0;
  std::string bytes(length - start, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::pread(file.get(), bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(start + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    // The file became shorter after fstat; the resize below drops the unfilled zero bytes.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

std::optional<fs::path> scan_projects(const fs::path& projects, const std::string& file_name) {
  std::error_code error;
  fs::directory_iterator entries(projects, error);
  if (error) return std::nullopt;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    fs::path candidate = it->path() / file_name;
    if (is_plain_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Tries the folder derived from the working folder on every call, ahead of the cache, so a
// transcript that turns up there later is still found. The result of the scan of all project
// folders is kept per session id until pruned, a failure included, which spares a scan on every
// call.
std::optional<fs::path> find_transcript(TranscriptCache& cache, const fs::path& projects, const std::string& session_id,
                                        std::string_view cwd) {
  const std::string file_name = session_id + ".jsonl";
  fs::path expected = projects / transcript_folder_name(cwd) / file_name;
  if (is_plain_file(expected)) return expected;
  {
    std::lock_guard lock(cache.paths_mutex);
    if (auto found = cache.paths.find(session_id); found != cache.paths.end()) return found->second;
  }
  std::optional<fs::path> scanned = scan_projects(projects, file_name);
  std::lock_guard lock(cache.paths_mutex);
  cache.paths[session_id] = scanned;
  return scanned;
}

template <class Map>
void keep_only(std::mutex& mutex, Map& map, const std::set<std::string, std::less<>>& keep) {
  std::lock_guard lock(mutex);
  std::erase_if(map, [&](const auto& entry) { return !keep.contains(entry.first); });
}

}  // namespace

bool is_safe_session_id(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

// "/home/u/my.app" becomes "-home-u-my-app".
std::string transcript_folder_name(std::string_view cwd) {
  std::string name(cwd);
  std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '.'; }, '-');
  return name;
}

TranscriptTurn classify_transcript_tail(std::string_view tail) {
  std::size_t end = tail.size();
  if (end > 0 && tail[end - 1] == '\n') --end;
  // Goes backwards line by line and skips what is not a user or assistant line of the main
  // conversation: unparsable text, side chains, other types. For "a\nb\n" it looks at "b", then
  // "a", then gives up.
  while (true) {
    // For a tail that starts with a newline, end reaches 0; `end - 1` would then wrap, rfind would
    // search the whole tail again and the loop would not finish.
    const std::size_t newline = end == 0 ? std::string_view::npos : tail.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = tail.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const json value = json::parse(line, nullptr, false);
    const bool side = value.is_object() && value.contains("isSidechain") && value["isSidechain"] == true;
    if (value.is_object() && !side) {
      const auto type = value.find("type");
      if (type != value.end() && *type == "user") return user_turn(value);
      if (type != value.end() && *type == "assistant") return assistant_turn(value);
    }
    if (begin == 0) return TranscriptTurn::Undecided;
    end = begin - 1;
  }
}

TurnAnswer claude_transcript_turn(TranscriptCache& cache, const fs::path& projects, const std::string& session_id,
                                  std::string_view cwd, std::uint64_t now_ms) {
  if (!is_safe_session_id(session_id)) return {};
  const std::optional<fs::path> transcript = find_transcript(cache, projects, session_id, cwd);
  if (!transcript) return {};
  struct stat info {};
  if (::stat(transcript->c_str(), &info) != 0) return {};
  // The length and time are taken before the read, so lines appended in between leave an outdated
  // key and the next call reads again.
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t modified = mtime_ms(info);

  std::optional<TranscriptTurn> turn;
  {
    std::lock_guard lock(cache.turns_mutex);
    if (auto found = cache.turns.find(session_id);
        found != cache.turns.end() && found->second.size == size && found->second.mtime_ms == modified) {
      turn = found->second.turn;
    }
  }
  if (!turn) {
    const std::optional<std::string> tail = read_tail(*transcript);
    turn = tail ? classify_transcript_tail(lossy_utf8(*tail)) : TranscriptTurn::Undecided;
    std::lock_guard lock(cache.turns_mutex);
    cache.turns[session_id] = {modified, size, *turn};
    if (tail) cache.bytes_read += tail->size();
  }
  if (*turn == TranscriptTurn::Undecided) return {};

  std::lock_guard lock(cache.since_mutex);
  // An undecided answer has left above without touching this entry: working at 1000, undecided at
  // 2000 and working at 3000 still gives 1000.
  auto [entry, added] = cache.since.try_emplace(session_id, TranscriptCache::Since{*turn, now_ms});
  if (!added && entry->second.turn != *turn) entry->second = {*turn, now_ms};
  return {*turn, entry->second.since_ms};
}

void prune_transcript_cache(TranscriptCache& cache, const std::vector<std::string>& keep) {
  const std::set<std::string, std::less<>> kept(keep.begin(), keep.end());
  keep_only(cache.turns_mutex, cache.turns, kept);
  keep_only(cache.since_mutex, cache.since, kept);
  keep_only(cache.paths_mutex, cache.paths, kept);
}

}  // namespace quenda::notch
