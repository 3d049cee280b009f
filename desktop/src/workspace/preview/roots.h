// The folders the page may show files from in its preview frames, each under a short id that
// the preview scheme's addresses carry.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenda::preview {

// The 64-bit FNV-1a hash of `bytes`, one byte at a time.
std::uint64_t fnv1a_64(std::string_view bytes) noexcept;
// `value` as 16 lower-case hexadecimal digits, zero-padded.
std::string hex16(std::uint64_t value);
// "p" and hex16 of the hash of the canonical folder's path (invalid UTF-8 as U+FFFD): the same id
// in every run and for every way of naming the folder.
std::string preview_id(std::string_view canonical_folder);

// Preview id to canonical root folder. Entries are never removed while the program runs; a folder
// registered again stores the same pair again.
class PreviewRoots {
 public:
  void insert(const std::string& id, const std::string& folder);
  // A copy of the root folder of `id`, compared byte for byte; nothing when it is not registered.
  std::optional<std::string> find(std::string_view id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> folders_;
};

// Registers the folder named by `root`, taken exactly as given (no trimming): it must begin with
// "/" and name an existing folder (links followed). Answers its preview id, or the text of the
// failure: the catalogue's "project folder not found" for an unusable text, the system's
// description of the error when the folder has no canonical form.
std::variant<std::string, std::string> register_preview_root(PreviewRoots& roots, std::string_view root);

}  // namespace quenda::preview
