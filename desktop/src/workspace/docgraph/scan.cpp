/*
 * Turns a folder tree into a sorted list of Markdown documents and a hash over that list.
 * scan_document_graph checks and resolves the root, then a Walk takes folders off a queue, reads
 * each one and queues its subfolders; run() leaves sorting, hashing and totals to finish(). A
 * limit ends the walk early with what was found so far, while a cancel discards it. The registry
 * and its guards share one mutex-protected table of running scans: begin() supplies the guard a
 * scan needs, and the walk polls that guard's flag.
 */
#include "workspace/docgraph/scan.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <set>
#include <utility>

#include "lib/utf8.h"
#include "workspace/files/entries.h"
#include "workspace/files/paths.h"

namespace quenda::docgraph {

namespace {

using Clock = std::chrono::steady_clock;

// Entries between two looks at the cancel flag and the clock inside a folder. The count runs
// across the whole walk, so many small folders reach it too.
constexpr std::uint64_t kCheckEvery = 256;
// Compared with elapsed time cut down to whole seconds: 9.99 s gives 9 and goes on, 10.0 s gives
// 10 and stops.
constexpr std::chrono::seconds::rep kLastWholeSecond = 9;  // the walk stops once 10 s have passed

// `b` must lie between 1 and 63, since a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  // One round per 8-byte word is the "1" of SipHash-1-3; the three closing rounds are in
  // siphash13.
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::string hex16(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Fixed width and low byte first, so the hashed bytes don't depend on the machine: 258 becomes 02
// 01 and six zero bytes.
void put_le64(std::string& stream, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) stream += static_cast<char>((value >> (8 * i)) & 0xff);
}

// realpath allocates the text it returns, hence the `free` deleter. `error` is set on both
// outcomes, so callers test it and not the empty string.
std::string canonical_path(const std::string& path, int& error) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), ::free);
  if (!resolved) {
    error = errno;
    return {};
  }
  error = 0;
  return resolved.get();
}

std::string join_relative(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + '/' + std::string(name);
}

std::string_view issue_code(int error) { return error == EACCES || error == EPERM ? "denied" : "io"; }

enum class Type { Folder, File, Link, Other };

// The entry's type without following links; nothing when it is gone.
std::optional<Type> type_of(int folder_fd, const dirent& entry) {
  // Some file systems leave the type unknown, and then the entry's metadata decides. Any failure
  // of that lookup yields nothing, which read() counts as vanished.
  switch (entry.d_type) {
    case DT_DIR: return Type::Folder;
    case DT_REG: return Type::File;
    case DT_LNK: return Type::Link;
    case DT_UNKNOWN: break;
    default: return Type::Other;
  }
  struct stat info {};
  if (::fstatat(folder_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISDIR(info.st_mode)) return Type::Folder;
  if (S_ISREG(info.st_mode)) return Type::File;
  return S_ISLNK(info.st_mode) ? Type::Link : Type::Other;
}

// Good for one run: run() moves the result out at its end. Folders are opened through `root_` as
// given; `canonical_` serves to judge where links lead.
class Walk {
 public:
  Walk(std::string root, std::string canonical, ScanGuard& guard, Clock::time_point start)
      : root_(std::move(root)), canonical_(std::move(canonical)), guard_(guard), start_(start) {}

  // The walk's result, or the failure that ended it (the root's listing, a cancel).
  Expected<ScanResult> run();

 private:
  struct Folder {
    std::string path;
    std::string relative;
    std::uint32_t depth = 0;
    // Whether the folder's own name starts with a dot; read() needs it when it meets a child
    // called "worktrees". The root counts as not dotted, whatever its name.
    bool dot = false;
  };
  enum class Outcome { Done, Stopped, Cancelled };

  bool out_of_time() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count() > kLastWholeSecond;
  }
  // The total goes on counting after the kept list is full, so with 250 issues 200 are kept and
  // 250 reported.
  void record_issue(const std::string& relative, std::string_view code) {
    ++result_.issues_total;
    if (result_.issues.size() < kIssuesKept) result_.issues.push_back({relative, std::string(code)});
  }
  // Reads one folder; a failure of the root's own listing is the scan's failure.
  std::optional<CommandError> read(const Folder& folder, Outcome& outcome);
  void look_at_link(const Folder& folder, std::string_view name, std::vector<ScanDoc>& docs);
  void finish();

  std::string root_;
  std::string canonical_;
  ScanGuard& guard_;
  Clock::time_point start_;
  std::deque<Folder> queue_;
  ScanResult result_;
};

Expected<ScanResult> Walk::run() {
  queue_.push_back({root_, {}, 0, false});
  while (!queue_.empty()) {
    const Folder folder = std::move(queue_.front());
    queue_.pop_front();
    // Tested before each folder as well as inside read(), because a run of folders with few
    // entries could otherwise go long without a check.
    if (guard_.cancelled()) return files::refusal(error_code::cancelled, "native.error.scanCancelled");
    if (out_of_time()) {
      result_.stopped = "timeout";
      break;
    }
    Outcome outcome = Outcome::Done;
    if (auto failure = read(folder, outcome)) return std::move(*failure);
    if (outcome == Outcome::Cancelled) return files::refusal(error_code::cancelled, "native.error.scanCancelled");
    // Leaves the loop but still reaches finish(), so a stopped scan is sorted and hashed like a
    // complete one.
    if (outcome == Outcome::Stopped) break;
  }
  finish();
  return std::move(result_);
}

std::optional<CommandError> Walk::read(const Folder& folder, Outcome& outcome) {
  files::OpenFolder listing(folder.path);
  if (!listing) {
    // Without the root there is nothing to answer. Deeper down, one unreadable folder costs an
    // issue or a vanished count and the walk goes on.
    if (folder.depth == 0) return files::io_failure("native.error.listFolder", listing.error());
    if (listing.error() == ENOENT) ++result_.excluded.vanished;
    else record_issue(folder.relative, issue_code(listing.error()));
    return std::nullopt;
  }
  // Held back until the listing ends, because a cache tag may turn up after documents and
  // subfolders have already been seen.
  std::vector<ScanDoc> docs;
  std::vector<std::string> subfolders;
  bool cache_folder = false;
  while (true) {
    // A null entry means either the end or a read error, and errno alone tells them apart. Other
    // calls in the loop may set it, so it is cleared each time round. After a read error, what was
    // already gathered is kept.
    errno = 0;
    const dirent* entry = listing.next();
    if (entry == nullptr) {
      if (errno != 0) record_issue(folder.relative, issue_code(errno));
      break;
    }
    // The entry that crosses the limit is counted but not examined, so a walk stopped here reports
    // 400001 visited.
    if (++result_.visited > kEntryLimit) {
      result_.stopped = "limit";
      outcome = Outcome::Stopped;
      break;
    }
    if (result_.visited % kCheckEvery == 0) {
      if (guard_.cancelled()) {
        outcome = Outcome::Cancelled;
        return std::nullopt;
      }
      if (out_of_time()) {
        result_.stopped = "timeout";
        outcome = Outcome::Stopped;
        break;
      }
    }
    const std::string_view name(entry->d_name);
    if (!is_valid_utf8(name)) {
      ++result_.excluded.invalid_names;
      continue;
    }
    if (files::is_system_entry_name(name)) continue;
    // The root is exempt: a project that carries the tag itself is still scanned.
    if (folder.depth > 0 && name == "CACHEDIR.TAG") {
      ++result_.excluded.cache_dirs;
      cache_folder = true;
      break;
    }
    const std::optional<Type> type = type_of(listing.fd(), *entry);
    if (!type) {
      ++result_.excluded.vanished;
      continue;
    }
    switch (*type) {
      case Type::File: {
        if (!is_markdown_name(name)) break;
        struct stat info {};
        if (::fstatat(listing.fd(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
          // A file whose metadata can't be read for a reason other than being gone still becomes a
          // document, with size 0 and no time, so it keeps its place in the fingerprint.
          docs.push_back({join_relative(folder.relative, name), static_cast<std::uint64_t>(info.st_size),
                          files::system_time_ms(info.st_mtim), false, std::nullopt});
        } else if (errno == ENOENT) {
          ++result_.excluded.vanished;
        } else {
          docs.push_back({join_relative(folder.relative, name), 0, std::nullopt, false, std::nullopt});
        }
        break;
      }
      case Type::Folder:
        // With the dot rule, ".x/worktrees" is skipped while "x/worktrees" is walked.
        if (files::is_skipped_folder_name(name, true) || name.starts_with(".venv") ||
            (folder.dot && name == "worktrees")) {
          break;
        }
        subfolders.emplace_back(name);
        break;
      case Type::Link:
        look_at_link(folder, name, docs);
        break;
      case Type::Other:
        break;
    }
  }
  // Must come before the documents are moved into the result; returning here drops both them and
  // the subfolders of the tagged folder.
  if (cache_folder) return std::nullopt;
  for (ScanDoc& doc : docs) result_.docs.push_back(std::move(doc));
  if (outcome == Outcome::Stopped) return std::nullopt;
  // Listing order is arbitrary. Sorting fixes the order of the queue and with it the order of
  // issues, which finish() hashes as recorded.
  std::sort(subfolders.begin(), subfolders.end());
  for (const std::string& name : subfolders) {
    std::string relative = join_relative(folder.relative, name);
    // The root has depth 0, so folders at depth 64 are read and their subfolders become "depth"
    // issues.
    if (folder.depth + 1 > kDepthLimit) {
      record_issue(relative, "depth");
      continue;
    }
    queue_.push_back({files::join_path(folder.path, name), std::move(relative), folder.depth + 1, name.starts_with('.')});
  }
  return std::nullopt;
}

// A link is resolved to see what it leads to, and never followed into a folder.
void Walk::look_at_link(const Folder& folder, std::string_view name, std::vector<ScanDoc>& docs) {
  const bool markdown = is_markdown_name(name);
  int error = 0;
  const std::string target = canonical_path(files::join_path(folder.path, name), error);
  struct stat info {};
  // The order of the tests decides the counts: a dead link matters if its name is Markdown,
  // whereas a link to a folder is counted below under any name.
  if (error != 0 || ::stat(target.c_str(), &info) != 0 || !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))) {
    if (markdown) ++result_.excluded.broken_links;
    return;
  }
  if (S_ISDIR(info.st_mode)) {
    ++result_.excluded.symlink_dirs;
    return;
  }
  // A bare prefix is not enough: with root "/a/doc", "/a/docs/x.md" starts the same but has "s"
  // where a "/" is needed. A root of "/" already ends in the separator. The size test comes first
  // so that the index stays in range.
  const bool inside = target.size() > canonical_.size() && target.starts_with(canonical_) &&
                      (canonical_.ends_with('/') || target[canonical_.size()] == '/');
  if (!inside) {
    if (markdown) ++result_.excluded.outside_root;
    return;
  }
  if (!markdown) return;
  // Skips the separator too: for "/a/doc" it is 7, which leaves "x.md" of "/a/doc/x.md".
  const std::size_t from = canonical_.ends_with('/') ? canonical_.size() : canonical_.size() + 1;
  docs.push_back({join_relative(folder.relative, name), static_cast<std::uint64_t>(info.st_size),
                  files::system_time_ms(info.st_mtim), true, lossy_utf8(std::string_view(target).substr(from))});
}

void Walk::finish() {
  // Makes the fingerprint independent of the order in which folders were walked.
  std::sort(result_.docs.begin(), result_.docs.end(),
            [](const ScanDoc& a, const ScanDoc& b) { return a.relative < b.relative; });
  std::string stream;
  for (const ScanDoc& doc : result_.docs) {
    stream += doc.relative;
    // The byte 0xff can't occur in UTF-8, and names that aren't UTF-8 were left out, so it ends a
    // text unambiguously. Size, time and link target stay out of the hash: editing a document's
    // contents leaves the fingerprint alone.
    stream += '\xff';
    stream += doc.symlink ? '\x01' : '\x00';
  }
  for (const ScanIssue& issue : result_.issues) {
    stream += issue.relative;
    stream += '\xff';
    stream += issue.code;
    stream += '\xff';
  }
  // Hashed besides the issues themselves because those past the kept ones would otherwise go
  // unnoticed.
  put_le64(stream, result_.issues_total);
  put_le64(stream, result_.stopped ? 1 : 0);
  if (result_.stopped) {
    stream += *result_.stopped;
    stream += '\xff';
  }
  result_.fingerprint = hex16(siphash13(stream));

  if (!result_.docs.empty()) {
    // Each prefix before a slash is a folder: "a/b/c.md" adds "a" and "a/b", and with the root
    // makes 3. The views point into `docs`, which must not change while the set is in use.
    std::set<std::string_view> folders;
    for (const ScanDoc& doc : result_.docs) {
      const std::string_view relative = doc.relative;
      for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
           slash = relative.find('/', slash + 1)) {
        folders.insert(relative.substr(0, slash));
      }
    }
    result_.dirs = folders.size() + 1;
  }
  // Exclusions such as broken links don't make a result partial.
  result_.partial = result_.stopped.has_value() || result_.issues_total > 0;
  const auto elapsed = Clock::now() - start_;
  result_.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json scan_result_json(const ScanResult& result) {
  // Started as an array so that a scan without documents gives [] and not null.
  nlohmann::ordered_json docs = nlohmann::ordered_json::array();
  for (const ScanDoc& doc : result.docs) {
    docs.push_back({{"relative", doc.relative},
                    {"size", doc.size},
                    {"modifiedMs", doc.modified_ms ? nlohmann::ordered_json(*doc.modified_ms) : nullptr},
                    {"symlink", doc.symlink},
                    {"target", optional_text(doc.target)}});
  }
  nlohmann::ordered_json issues = nlohmann::ordered_json::array();
  for (const ScanIssue& issue : result.issues) issues.push_back({{"relative", issue.relative}, {"code", issue.code}});
  const ScanExclusions& x = result.excluded;
  return {{"key", result.key},
          {"token", result.token},
          {"root", lossy_utf8(result.root)},
          {"canonicalRoot", result.canonical_root},
          {"docs", std::move(docs)},
          {"dirs", result.dirs},
          {"visited", result.visited},
          {"elapsedMs", result.elapsed_ms},
          {"partial", result.partial},
          {"stopped", optional_text(result.stopped)},
          {"issues", std::move(issues)},
          {"issuesTotal", result.issues_total},
          {"excluded",
           {{"symlinkDirs", x.symlink_dirs},
            {"outsideRoot", x.outside_root},
            {"brokenLinks", x.broken_links},
            {"invalidNames", x.invalid_names},
            {"vanished", x.vanished},
            {"cacheDirs", x.cache_dirs}}},
          {"fingerprint", result.fingerprint}};
}

bool is_markdown_name(std::string_view name) noexcept {
  const std::size_t dot = name.rfind('.');
  // For "a.b.md" the last dot is at 3 and 6 - 3 is 3, so it passes.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot != 3) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(name[dot + 1]) == 'm' && lower(name[dot + 2]) == 'd';
}

std::uint64_t siphash13(std::string_view bytes) noexcept {
  SipState s;
  // For 19 bytes this is 16: two full words, then three bytes left for the last one.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    for (int i = 0; i < 8; ++i) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    s.compress(m);
  }
  // The length modulo 256 takes the top byte. At most 7 bytes remain, so they fill the lower ones
  // without touching it.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - whole));
  }
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Shared ownership lets a guard free its slot even after the registry itself is gone.
ScanRegistry::ScanRegistry() : slots_(std::make_shared<Slots>()) {}

ScanGuard ScanRegistry::begin(std::string key, std::string token) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> replaced;
  {
    std::lock_guard lock(slots_->mutex);
    Entry& entry = slots_->by_key[key];
    // The older scan stops at its next check. Its token is overwritten as well, so its later
    // release no longer matches the slot and leaves the new scan's entry in place.
    replaced = std::exchange(entry.cancel, flag);
    entry.token = token;
  }
  if (replaced) replaced->store(true, std::memory_order_relaxed);
  return ScanGuard(std::move(key), std::move(token), slots_, std::move(flag));
}

bool ScanRegistry::cancel(const std::string& key, const std::optional<std::string>& token) {
  std::lock_guard lock(slots_->mutex);
  auto entry = slots_->by_key.find(key);
  if (entry == slots_->by_key.end()) return false;
  if (token && *token != entry->second.token) return false;
  // Asks the scan to stop without waiting for it: the slot stays taken, and holds() true, until
  // the scan's guard is released.
  entry->second.cancel->store(true, std::memory_order_relaxed);
  return true;
}

bool ScanRegistry::holds(const std::string& key) {
  std::lock_guard lock(slots_->mutex);
  return slots_->by_key.contains(key);
}

void ScanGuard::release() noexcept {
  // Empty after an earlier release or a move, which makes the destructor harmless after an
  // explicit call. `cancel_` is kept, so cancelled() still works on a released guard.
  if (!slots_) return;
  {
    std::lock_guard lock(slots_->mutex);
    auto entry = slots_->by_key.find(key_);
    if (entry != slots_->by_key.end() && entry->second.token == token_) slots_->by_key.erase(entry);
  }
  slots_.reset();
}

Expected<ScanResult> scan_document_graph(std::string_view root_text, ScanGuard& guard) {
  // Taken before the root is checked, so a slow check uses up part of the walk's time.
  const auto start = Clock::now();
  // Frees the slot on each way out, the early failures included, although the caller's guard
  // object lives on.
  struct Release {
    ScanGuard& guard;
    ~Release() { guard.release(); }
  } release{guard};
  Expected<std::string> checked = files::require_absolute_path(root_text);
  if (!checked.ok()) return std::move(checked.error());
  const std::string& root = checked.value();
  struct stat info {};
  // Follows links, so the root itself may be a link to a folder.
  if (::stat(root.c_str(), &info) != 0) return files::io_failure("native.error.openFolder", errno);
  if (!S_ISDIR(info.st_mode)) return files::refusal(error_code::not_found, "native.error.folderNotFound");
  int error = 0;
  std::string canonical = canonical_path(root, error);
  if (error != 0) return files::io_failure("native.error.resolveFolder", error);
  Walk walk(root, canonical, guard, start);
  Expected<ScanResult> result = walk.run();
  if (result.ok()) {
    result.value().root = root;
    result.value().canonical_root = lossy_utf8(canonical);
  }
  return result;
}

}  // namespace quenda::docgraph
