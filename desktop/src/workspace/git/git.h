// git status and diff for the explorer and the editor, from the git program on the machine. git is
// started so that it never runs a program the repository names (fsmonitor, external diff,
// textconv), never asks for input, and never stalls on a pipe: its output is read as it arrives and
// what is past the kept part is drained.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenda::git {

inline constexpr std::size_t kMaxChanges = 3000;
inline constexpr std::size_t kMaxDiffBytes = 1 << 20;

struct GitChange {
  std::string path;    // relative to the top folder, as git prints it
  std::string status;  // "modified", "added", "deleted", "renamed", "copied", "typechange",
                       // "untracked" or "conflict"
  bool staged = false;
  bool worktree = false;
  std::optional<std::string> original;  // where a rename or copy came from
  bool operator==(const GitChange&) const = default;
};

struct GitStatus {
  bool is_repo = false;
  std::optional<std::string> root;
  std::optional<std::string> branch;  // none when detached or unknown
  bool detached = false;
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::vector<GitChange> changes;  // git's order, at most kMaxChanges
  bool truncated = false;          // more changes followed
};

struct GitDiff {
  std::string path;  // relative to the root, or the path as given when it is not under it
  std::string diff;  // at most kMaxDiffBytes of git's output, invalid UTF-8 as U+FFFD
  bool truncated = false;
  bool untracked = false;  // compared with an empty file
};

nlohmann::ordered_json git_status_json(const GitStatus& status);
nlohmann::ordered_json git_diff_json(const GitDiff& diff);

// Reads `git status --porcelain=v2 --branch -z` as it arrives; past kMaxChanges it takes nothing
// more.
class StatusParser {
 public:
  void feed(std::string_view bytes);
  // The last record when the output did not end in a zero byte.
  void finish();
  bool done() const noexcept { return done_; }
  GitStatus& status() noexcept { return status_; }

 private:
  void take(std::string_view record);

  GitStatus status_;
  std::string partial_;
  bool done_ = false;
  // The rename or copy waiting for the record of the path it came from.
  std::optional<std::size_t> awaiting_original_;
};

// How one git run ended: its exit code (−1 when a signal ended it), or why it could not start.
struct GitExit {
  int code = 0;
};
using GitRun = std::variant<GitExit, std::string>;

// Runs git with `args` in `folder`, handing `sink` its standard output as it comes; `sink` answers
// whether it wants more (when not, the rest is read and dropped so git finishes its writes).
// Standard input is the null device, standard error is dropped, git leads a process group of its
// own, and no time limit applies.
GitRun run_git(const std::vector<std::string>& args, const std::string& folder,
               const std::function<bool(std::string_view)>& sink);

// The repository around `dir` and its changes; the failure text is for the user.
std::variant<GitStatus, std::string> git_status(const std::string& dir);
// The diff of the file `path` against HEAD, or against nothing when git does not track it.
std::variant<GitDiff, std::string> git_diff(const std::string& root, const std::string& path);

}  // namespace quenda::git
