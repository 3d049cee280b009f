/*
 * Runs the git program to report a folder's status and one file's diff, and turns both into JSON.
 * start_git launches a process and finish_git passes its output to a sink and reaps it; run_git
 * joins the two, and capture collects a short output whole. git_status keeps them apart so that
 * two runs overlap, and feeds raw chunks to StatusParser, which needs finish after the last chunk
 * before its status is taken. git_diff first asks whether the file is tracked, and the answer
 * picks the diff command. What is kept is capped, yet output past the cap is still read.
 */
#include "workspace/git/git.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <utility>

#include "i18n/catalog.h"
#include "lib/process.h"
#include "lib/utf8.h"
#include "lib/white_space.h"

namespace quenda::git {

namespace {

constexpr std::array<const char*, 8> kStatusWords{"modified", "added",      "deleted",   "renamed",
                                                  "copied",   "typechange", "untracked", "conflict"};
// The values index kStatusWords, so both must keep the same order.
enum Word { Modified, Added, Deleted, Renamed, Copied, Typechange, Untracked, Conflict };

// Before every subcommand: git must not start a file-system monitor the repository names, nor
// take the index lock only to refresh it.
std::vector<std::string> git_args(std::initializer_list<std::string> args) {
  // These are options of git itself, not of a subcommand, so they have to stand ahead of it in the
  // argument list.
  std::vector<std::string> all{"--no-optional-locks", "-c", "core.fsmonitor=false"};
  all.insert(all.end(), args);
  return all;
}

bool is_folder(const std::string& path) {
  struct stat info {};
  // A zero byte would make stat look at a shorter path than the one given, so such a path is
  // rejected first.
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string folder_not_found() { return i18n::tr("native.error.folderNotFound"); }

// The process runner names the program before its reason; the message names git already.
std::string git_unavailable(std::string why) {
  // "git: not found" becomes "not found"; a reason without that prefix is used as it is.
  if (why.starts_with("git: ")) why.erase(0, 5);
  return i18n::tr("native.error.gitUnavailable", {{"error", why}});
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Skips the first character and reads the rest, so "+12" and "-12" both give 12. Anything but
// digits to the end, or a number too large for 32 bits, gives 0. `part` must not be empty; callers
// have already matched its sign.
std::uint32_t number_after_sign(std::string_view part) {
  std::uint32_t value = 0;
  const char* end = part.data() + part.size();
  const auto [stop, failure] = std::from_chars(part.data() + 1, end, value);
  return failure == std::errc() && stop == end ? value : 0;
}

// Empty fields are kept and the result has at least one field, even for empty text. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t at = text.find(separator);
    fields.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + 1);
  }
}

// The named components of a path: empty and "." ones left out, ".." kept as written.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view part : split(path, '/')) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// `path` relative to `root`, compared folder by folder; `path` itself when it is not under it.
std::string relative_to(const std::string& root, const std::string& path) {
  const std::vector<std::string_view> outer = components(root);
  const std::vector<std::string_view> inner = components(path);
  // Under "/w/app", "/w/app/src/a.c" becomes "src/a.c", while "/w/apple/a.c" stays whole because
  // "apple" is a different name. A path that is already relative is passed through.
  if (!path.starts_with('/') || inner.size() < outer.size() ||
      !std::equal(outer.begin(), outer.end(), inner.begin())) {
    return lossy_utf8(path);
  }
  std::string relative;
  for (std::size_t i = outer.size(); i < inner.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += inner[i];
  }
  return lossy_utf8(relative);
}

ProcessSpec git_spec(const std::vector<std::string>& args, const std::string& folder) {
  ProcessSpec spec;
  spec.command.program = "git";
  spec.command.args = args;
  // With no terminal to answer, git must fail rather than wait for a user name or password.
  spec.command.set_env("GIT_TERMINAL_PROMPT", "0");
  // The C locale keeps git's own texts untranslated, whatever language the user has set.
  spec.command.set_env("LC_ALL", "C");
  // A path handed to git is a file name, never a pattern: "[draft].md" is only that file.
  spec.command.set_env("GIT_LITERAL_PATHSPECS", "1");
  child_env(spec.command);
  spec.folder = folder;
  spec.input = ChildStream::Null;
  spec.output = ChildStream::Pipe;
  // Git's error text is discarded, so a failed run is known only by its exit code.
  spec.errors = ChildStream::Null;
  return spec;
}

std::variant<Process, std::string> start_git(const std::vector<std::string>& args, const std::string& folder) {
  return Process::start(git_spec(args, folder));
}

// Reads the program's output to its end, then reaps it.
GitExit finish_git(Process& git, const std::function<bool(std::string_view)>& sink) {
  std::array<char, 64 * 1024> buffer;
  bool wanted = true;
  const int fd = git.output().get();
  while (fd >= 0) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      // Once the sink has declined, the output is still read and thrown away. Stopping would leave
      // git blocked on a full pipe, or end it by a signal when the pipe closes, and its exit code
      // would be lost.
      if (wanted) wanted = sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    // EAGAIN means the pipe is non-blocking and empty for now, so the loop waits in poll and tries
    // again. Other errors end the reading as the end of the output does.
    if (errno != EAGAIN) break;
    pollfd ready{fd, POLLIN, 0};
    ::poll(&ready, 1, -1);
  }
  // The read end is closed before waiting, so a git that is still writing after a read error
  // cannot block the reap for good.
  git.output() = Fd();
  const std::optional<ChildExit> end = git.reap();
  // A run ended by a signal, or one that could not be reaped, is reported as -1, which callers
  // testing for 0 treat as failure.
  if (!end || end->signal) return {-1};
  return {static_cast<int>(end->code)};
}

// The whole standard output of a short run, or why git could not start.
std::variant<std::pair<GitExit, std::string>, std::string> capture(const std::vector<std::string>& args,
                                                                   const std::string& folder) {
  std::string output;
  GitRun run = run_git(args, folder, [&](std::string_view bytes) {
    output += bytes;
    return true;
  });
  if (auto* failure = std::get_if<std::string>(&run)) return std::move(*failure);
  return std::pair{std::get<GitExit>(run), std::move(output)};
}

}  // namespace

nlohmann::ordered_json git_status_json(const GitStatus& status) {
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  for (const GitChange& change : status.changes) {
    // An absent original is written as null, so the key is present for each change, renamed or
    // not.
    changes.push_back({{"path", change.path},
                       {"status", change.status},
                       {"staged", change.staged},
                       {"worktree", change.worktree},
                       {"original", optional_text(change.original)}});
  }
  return {{"isRepo", status.is_repo},     {"root", optional_text(status.root)},
          {"branch", optional_text(status.branch)}, {"detached", status.detached},
          {"upstream", optional_text(status.upstream)}, {"ahead", status.ahead},
          {"behind", status.behind},       {"changes", std::move(changes)},
          {"truncated", status.truncated}};
}

nlohmann::ordered_json git_diff_json(const GitDiff& diff) {
  return {{"path", diff.path}, {"diff", diff.diff}, {"truncated", diff.truncated}, {"untracked", diff.untracked}};
}

// Records end with a zero byte, but chunks may break anywhere. "1 .M" followed by the rest of the
// record in the next chunk is put together in partial_, while a record lying whole in one chunk is
// taken without that copy. `done_` is tested each time round because take can set it.
void StatusParser::feed(std::string_view bytes) {
  while (!done_ && !bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    if (end == std::string_view::npos) {
      partial_ += bytes;
      return;
    }
    if (partial_.empty()) {
      take(bytes.substr(0, end));
    } else {
      partial_ += bytes.substr(0, end);
      take(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(end + 1);
  }
}

void StatusParser::finish() {
  // A last record without its closing zero byte still counts, unless the limit has already stopped
  // the parser.
  if (!done_ && !partial_.empty()) take(partial_);
  partial_.clear();
  done_ = true;
}

void StatusParser::take(std::string_view raw) {
  if (raw.empty()) return;
  const std::string record = lossy_utf8(raw);
  // With -z, a rename or copy is followed by its old path as a record of its own. This test must
  // come first: that path could itself begin with "# " or "1 ", and it still belongs to the last
  // change admitted under the limit.
  if (awaiting_original_) {
    status_.changes[*awaiting_original_].original = record;
    awaiting_original_.reset();
    return;
  }
  const std::string_view text = record;
  if (text.starts_with("# ")) {
    const std::string_view header = text.substr(2);
    if (header.starts_with("branch.head ")) {
      const std::string_view head = header.substr(12);
      if (head == "(detached)") status_.detached = true;
      else status_.branch = std::string(head);
    } else if (header.starts_with("branch.upstream ")) {
      status_.upstream = std::string(header.substr(16));
    } else if (header.starts_with("branch.ab ")) {
      // "+2 -1" means two commits ahead of the upstream and one behind.
      for (std::string_view part : split(header.substr(10), ' ')) {
        if (part.starts_with('+')) status_.ahead = number_after_sign(part);
        else if (part.starts_with('-')) status_.behind = number_after_sign(part);
      }
    }
    return;
  }
  // Exactly kMaxChanges changes are not a truncated status; it takes one more record to set the
  // flag.
  if (status_.changes.size() >= kMaxChanges) {
    status_.truncated = true;
    done_ = true;
    return;
  }
  const std::size_t blank = text.find(' ');
  const std::string_view kind = text.substr(0, blank);
  const std::string_view rest = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  if (kind.size() != 1) return;
  if (kind == "?") {
    status_.changes.push_back({std::string(rest), kStatusWords[Untracked], false, true, std::nullopt});
    return;
  }
  std::size_t path_field = 0;
  // The number of fields before the path depends on the record type. Counted after the type
  // letter, with the two status letters as field 0, a plain change has its path at 7. A rename or
  // copy adds a score, which makes it 8, and an unmerged file has more modes and hashes, which
  // makes it 9.
  switch (kind.front()) {
    case '1': path_field = 7; break;
    case '2': path_field = 8; break;
    case 'u': path_field = 9; break;
    default: return;
  }
  const std::vector<std::string_view> fields = split(rest, ' ');
  if (fields.size() <= path_field || fields[0].size() < 2) return;
  std::string path;
  // A path may contain spaces, and -z leaves it unquoted, so its pieces are joined again. Because
  // split keeps empty fields, a double space survives as well.
  for (std::size_t i = path_field; i < fields.size(); ++i) {
    if (i > path_field) path += ' ';
    path += fields[i];
  }
  if (path.empty()) return;
  const char x = fields[0][0];
  const char y = fields[0][1];
  Word word = Modified;
  if (kind == "u") {
    word = Conflict;
  } else {
    // The first letter is the index and the second the working tree, with "." for unchanged. The
    // working tree decides when it has a change: "A." is added, but "AM" is modified, with both
    // flags below set.
    switch (y == '.' ? x : y) {
      case 'A': word = Added; break;
      case 'C': word = Copied; break;
      case 'D': word = Deleted; break;
      case 'R': word = Renamed; break;
      case 'T': word = Typechange; break;
      case 'U': word = Conflict; break;
      default: word = Modified; break;
    }
  }
  status_.changes.push_back({std::move(path), kStatusWords[word], x != '.', y != '.', std::nullopt});
  // An index is remembered rather than a pointer, as the vector may move its elements when it
  // grows.
  if (kind == "2") awaiting_original_ = status_.changes.size() - 1;
}

GitRun run_git(const std::vector<std::string>& args, const std::string& folder,
               const std::function<bool(std::string_view)>& sink) {
  auto started = start_git(args, folder);
  if (auto* failure = std::get_if<std::string>(&started)) return std::move(*failure);
  return finish_git(std::get<Process>(started), sink);
}

std::variant<GitStatus, std::string> git_status(const std::string& dir) {
  if (!is_folder(dir)) return folder_not_found();
  // The status runs while the top folder is looked up: porcelain v2 paths are relative to the top
  // folder from wherever git runs, and the lookup alone costs a noticeable part of a status.
  auto status_run = start_git(git_args({"status", "--porcelain=v2", "--branch", "-z"}), dir);
  auto top = capture(git_args({"rev-parse", "--show-toplevel"}), dir);
  GitStatus outside;
  auto* found = std::get_if<std::pair<GitExit, std::string>>(&top);
  // A lookup that could not start, or that failed because no repository encloses the folder, gives
  // a default status and not an error message.
  if (found == nullptr || found->first.code != 0) return outside;
  const std::string root(trim_white_space(lossy_utf8(found->second)));
  if (root.empty()) return outside;

  if (auto* failure = std::get_if<std::string>(&status_run)) return git_unavailable(std::move(*failure));
  StatusParser parser;
  const GitExit end = finish_git(std::get<Process>(status_run), [&](std::string_view bytes) {
    parser.feed(bytes);
    return !parser.done();
  });
  GitStatus status;
  status.is_repo = true;
  status.root = root;
  // If the status run itself failed, the root is still known, so the folder is reported as a
  // repository without branch or changes.
  if (end.code != 0) return status;
  parser.finish();
  status = std::move(parser.status());
  // The move has replaced the whole struct, and the parser never fills in these two fields, so
  // they are set again.
  status.is_repo = true;
  status.root = root;
  return status;
}

std::variant<GitDiff, std::string> git_diff(const std::string& root, const std::string& path) {
  if (!is_folder(root)) return folder_not_found();
  GitDiff answer;
  answer.path = relative_to(root, path);
  // --error-unmatch makes git exit with an error for a path it does not track, which is how
  // tracked and untracked files are told apart below.
  auto listed = capture(git_args({"ls-files", "--error-unmatch", "--", answer.path}), root);
  if (auto* failure = std::get_if<std::string>(&listed)) return git_unavailable(std::move(*failure));
  const auto& [listing, names] = std::get<std::pair<GitExit, std::string>>(listed);
  const bool tracked = listing.code == 0 && !names.empty();
  answer.untracked = !tracked;
  // Neither an external diff program nor a text conversion the repository names may run.
  const std::vector<std::string> args =
      tracked ? git_args({"diff", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD", "--", answer.path})
              : git_args({"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--no-index", "--", "/dev/null",
                          answer.path});
  std::string kept;
  GitRun run = run_git(args, root, [&](std::string_view bytes) {
    // `kept` never exceeds kMaxDiffBytes, so the subtraction cannot wrap. Output of exactly that
    // size is not marked as truncated.
    const std::size_t room = kMaxDiffBytes - kept.size();
    if (bytes.size() > room) answer.truncated = true;
    kept.append(bytes.substr(0, room));
    return !answer.truncated;
  });
  // Only a failure to start is an error here. The exit code is not consulted, since with
  // --no-index git exits with 1 merely because the files differ.
  if (auto* failure = std::get_if<std::string>(&run)) return git_unavailable(std::move(*failure));
  // Converted once at the end, so a character split between two reads is whole again by then.
  answer.diff = lossy_utf8(kept);
  return answer;
}

}  // namespace quenda::git
