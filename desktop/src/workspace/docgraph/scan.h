// The document graph's scan: a project's Markdown files with what the walk left out and the
// problems it met, and a fingerprint that changes when the set of documents does. Scans are named
// by a key; a newer scan of a key cancels the one running for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/command_error.h"

namespace quenda::docgraph {

inline constexpr std::uint64_t kEntryLimit = 400'000;
inline constexpr std::size_t kIssuesKept = 200;
inline constexpr std::uint32_t kDepthLimit = 64;

struct ScanDoc {
  std::string relative;  // names joined by "/"; a file in the root is its bare name
  std::uint64_t size = 0;  // of the target for a link
  std::optional<std::uint64_t> modified_ms;
  bool symlink = false;
  std::optional<std::string> target;  // a link's target relative to the canonical root
};

struct ScanIssue {
  std::string relative;  // the folder concerned, empty for the root
  std::string code;      // "denied", "io" or "depth"
};

struct ScanExclusions {
  std::uint32_t symlink_dirs = 0;  // links to folders, never followed
  std::uint32_t outside_root = 0;  // Markdown-named links to files outside the root
  std::uint32_t broken_links = 0;  // Markdown-named links that lead nowhere usable
  std::uint32_t invalid_names = 0;  // names that are not UTF-8
  std::uint32_t vanished = 0;       // gone between being listed and being read
  std::uint32_t cache_dirs = 0;     // folders holding a CACHEDIR.TAG
};

struct ScanResult {
  std::string key;
  std::string token;
  std::string root;            // the checked root text
  std::string canonical_root;  // links and dots resolved
  std::vector<ScanDoc> docs;   // by `relative`
  std::uint64_t dirs = 0;      // folders on the paths to documents, the root included; 0 without any
  std::uint64_t visited = 0;   // entries read
  std::uint64_t elapsed_ms = 0;
  bool partial = false;
  std::optional<std::string> stopped;  // "limit" or "timeout"
  std::vector<ScanIssue> issues;       // the first kIssuesKept
  std::uint64_t issues_total = 0;
  ScanExclusions excluded;
  std::string fingerprint;  // 16 lower-case hexadecimal digits
};

nlohmann::ordered_json scan_result_json(const ScanResult& result);

// Whether `name` ends in a two-letter extension that is "md" in any case ("a.MD", "a.b.md"; not
// ".md" alone).
bool is_markdown_name(std::string_view name) noexcept;

// SipHash-1-3 of `bytes` with the all-zero key.
std::uint64_t siphash13(std::string_view bytes) noexcept;

class ScanGuard;

// The running scan of each key: its token and its cancel flag.
class ScanRegistry {
 public:
  ScanRegistry();
  // Takes the slot of `key` for the scan `token`, flagging the scan that held it.
  ScanGuard begin(std::string key, std::string token);
  // Flags the scan of `key` when `token` is absent or is its token; false when there is none.
  bool cancel(const std::string& key, const std::optional<std::string>& token);
  // Whether a scan holds the slot of `key`.
  bool holds(const std::string& key);

 private:
  friend class ScanGuard;
  struct Entry {
    std::string token;
    std::shared_ptr<std::atomic<bool>> cancel;
  };
  struct Slots {
    std::mutex mutex;
    std::map<std::string, Entry> by_key;
  };
  std::shared_ptr<Slots> slots_;
};

// Owned by a running walk. Releasing it frees the key's slot, unless a newer scan took it over.
class ScanGuard {
 public:
  ScanGuard(ScanGuard&& other) noexcept = default;
  ScanGuard& operator=(ScanGuard&&) = delete;
  ~ScanGuard() { release(); }
  bool cancelled() const noexcept { return cancel_->load(std::memory_order_relaxed); }
  void release() noexcept;

 private:
  friend class ScanRegistry;
  ScanGuard(std::string key, std::string token, std::shared_ptr<ScanRegistry::Slots> slots,
            std::shared_ptr<std::atomic<bool>> cancel)
      : key_(std::move(key)), token_(std::move(token)), slots_(std::move(slots)), cancel_(std::move(cancel)) {}
  std::string key_;
  std::string token_;
  std::shared_ptr<ScanRegistry::Slots> slots_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

// Walks `root` breadth first for Markdown files, at most kEntryLimit entries, 10 seconds and
// kDepthLimit folders deep, answering a partial result when a limit stops it. Fails on the root
// (its check, metadata, resolution or listing) and with "cancelled" when `guard` is flagged. The
// result's key and token are left empty. The guard is released before it returns.
Expected<ScanResult> scan_document_graph(std::string_view root, ScanGuard& guard);

}  // namespace quenda::docgraph
