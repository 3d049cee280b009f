/*
 * Derives stable ids for preview folders and keeps the table that turns an id back into its
 * folder. register_preview_root checks the text it is given, resolves links, hashes the canonical
 * path into an id and stores the pair; a later request asks find for the folder by that id. The
 * table's mutex covers each lookup and each store, so they may run on different threads.
 */
#include "workspace/preview/roots.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "i18n/catalog.h"
#include "lib/utf8.h"

namespace quenda::preview {

std::uint64_t fnv1a_64(std::string_view bytes) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : bytes) {
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed,
    // changing the high bits of the hash and so the id.
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string hex16(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = kDigits[value & 0xf];
  return text;
}

std::string preview_id(std::string_view canonical_folder) {
  return "p" + hex16(fnv1a_64(lossy_utf8(canonical_folder)));
}

void PreviewRoots::insert(const std::string& id, const std::string& folder) {
  std::lock_guard lock(mutex_);
  folders_.insert_or_assign(id, folder);
}

std::optional<std::string> PreviewRoots::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(id);
  if (it == folders_.end()) return std::nullopt;
  return it->second;
}

std::variant<std::string, std::string> register_preview_root(PreviewRoots& roots, std::string_view root) {
  using Outcome = std::variant<std::string, std::string>;
  // Both alternatives are strings, so the index alone tells an id (0) from an error text (1).
  auto failure = [](std::string text) { return Outcome(std::in_place_index<1>, std::move(text)); };
  // A NUL would cut the text short in every system call, so the folder checked would be another.
  struct stat info {};
  const std::string path(root);
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos ||
      ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return failure(i18n::tr("native.error.projectFolderNotFound"));
  }
  std::unique_ptr<char, decltype(&::free)> canonical(::realpath(path.c_str(), nullptr), ::free);
  if (!canonical) {
    // Saved first, as building the message may change errno.
    const int error = errno;
    return failure(std::error_code(error, std::system_category()).message() + " (os error " +
                   std::to_string(error) + ")");
  }
  const std::string folder(canonical.get());
  std::string id = preview_id(folder);
  roots.insert(id, folder);
  return Outcome(std::in_place_index<0>, std::move(id));
}

}  // namespace quenda::preview
