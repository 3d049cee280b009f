#include "bridge/phone_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "i18n/catalog.h"
#include "lib/fd.h"
#include "lib/lower_case.h"
#include "lib/read_file.h"
#include "lib/utf8.h"
#include "workspace/ai/usage.h"
#include "workspace/folders/folders.h"

namespace quenda::bridge {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

PhoneFileRefusal denied() { return {i18n::tr("native.error.mobileFileDenied")}; }
PhoneFileRefusal text_only() { return {i18n::tr("native.error.mobileTextOnly")}; }

// The names of a path between its slashes: repeated and trailing slashes leave no empty name.
std::vector<std::string_view> names_of(std::string_view path) {
  std::vector<std::string_view> names;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) names.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return names;
}

// A name the phone may walk through or see: not a link to a parent or to itself, valid UTF-8 and
// nothing that looks like it holds secrets (which also hides every dot file).
bool plain_name(std::string_view name) {
  return name != "." && name != ".." && is_valid_utf8(name) && !ai::is_sensitive_file_name(name);
}

// The requested path's names, "." inside it dropped; none when the path may not be walked.
std::optional<std::vector<std::string_view>> split_phone_path(std::string_view path) {
  if (path.starts_with('/') || path.starts_with('.')) return std::nullopt;
  std::vector<std::string_view> names;
  for (std::string_view name : names_of(path)) {
    if (name == ".") continue;
    if (!plain_name(name)) return std::nullopt;
    names.push_back(name);
  }
  return names;
}

bool equal_or_below(const std::vector<std::string_view>& inner, const std::vector<std::string_view>& outer) {
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

enum class Want {
  folder,
  file,
  entry,  // a listing's entry: a folder or a regular file
};

struct Opened {
  Fd fd;
  struct stat status {};
};

// Opens `name` in the folder `parent` when its own status (never a link's target) says it is what
// `want` asks for. Only folders and regular files are opened at all, since opening a FIFO, a
// socket or a device node can wake whatever is on its other side; and the descriptor must still
// be the entry that was looked at, or a swap in between would go unseen.
std::optional<Opened> open_component(int parent, std::string_view name, Want want) {
  const std::string text(name);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  struct stat seen {};
  if (::fstatat(parent, text.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  const bool folder = S_ISDIR(seen.st_mode);
  const bool regular = S_ISREG(seen.st_mode);
  if (want == Want::folder ? !folder : want == Want::file ? !regular : !(folder || regular)) return std::nullopt;
  Opened opened;
  opened.fd = Fd(::openat(parent, text.c_str(), kOpenFlags | (folder ? O_DIRECTORY : 0)));
  if (!opened.fd || ::fstat(opened.fd.get(), &opened.status) != 0) return std::nullopt;
  if (opened.status.st_dev != seen.st_dev || opened.status.st_ino != seen.st_ino) return std::nullopt;
  return opened;
}

// The target of `path` below the working folder, walked from "/" one name at a time.
std::optional<Opened> open_for_phone(const std::filesystem::path& home, const std::vector<std::string>& roots,
                                     const std::string& working_folder, const std::string& path, Want want) {
  if (path.size() > kPhonePathBytes || path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  const std::optional<std::vector<std::string_view>> requested = split_phone_path(path);
  if (!requested || (want == Want::file && requested->empty())) return std::nullopt;
  if (!working_folder.starts_with('/')) return std::nullopt;

  const std::vector<std::string_view> working = names_of(working_folder);
  const std::vector<std::filesystem::path> allowed = folders::expand_home_paths(home, roots);
  const bool inside = std::any_of(allowed.begin(), allowed.end(), [&](const std::filesystem::path& root) {
    return equal_or_below(working, names_of(root.native()));
  });
  if (!inside) return std::nullopt;

  Opened current;
  current.fd = Fd(::open("/", kOpenFlags | O_DIRECTORY));
  if (!current.fd || ::fstat(current.fd.get(), &current.status) != 0) return std::nullopt;
  for (std::string_view name : working) {
    if (!plain_name(name)) return std::nullopt;
    std::optional<Opened> next = open_component(current.fd.get(), name, Want::folder);
    if (!next) return std::nullopt;
    current = std::move(*next);
  }
  for (std::size_t i = 0; i < requested->size(); ++i) {
    const bool last = i + 1 == requested->size();
    std::optional<Opened> next = open_component(current.fd.get(), (*requested)[i], last ? want : Want::folder);
    if (!next) return std::nullopt;
    current = std::move(*next);
  }
  return current;
}

bool single_regular_file(const struct stat& status) { return S_ISREG(status.st_mode) && status.st_nlink == 1; }

// Text as a phone's viewer shows it: tab, line feed and carriage return are the only control
// bytes allowed.
bool has_control_bytes(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
  });
}

bool holds_private_key(std::string_view text) {
  return text.find("PRIVATE KEY-----") != std::string_view::npos ||
         text.find("PuTTY-User-Key-File:") != std::string_view::npos;
}

// Folders first, then by the lower-cased name byte by byte; equal keys keep the folder's order.
void sort_for_phone(std::vector<PhoneFileEntry>& entries) {
  std::vector<std::pair<std::string, PhoneFileEntry>> keyed;
  keyed.reserve(entries.size());
  for (PhoneFileEntry& entry : entries) keyed.emplace_back(lower_case(entry.name), std::move(entry));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.folder != b.second.folder) return a.second.folder;
    return a.first < b.first;
  });
  entries.clear();
  for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
}

}  // namespace

PhoneFileOutcome<std::string> check_files_access(terminal::TerminalManager& terminals, std::uint32_t id,
                                                 std::uint64_t connection) {
  auto found = terminals.find(id);
  if (!found.ok()) return PhoneFileRefusal{found.error()};
  if (!found.value().output->is_subscriber(terminal::ViewOwner::remote_connection(connection))) {
    return PhoneFileRefusal{i18n::tr("native.error.subscribeBeforeFiles")};
  }
  return std::move(found.value().info.cwd);
}

PhoneFileOutcome<PhoneFileListing> list_files_for_phone(const std::filesystem::path& home,
                                                        const std::vector<std::string>& roots,
                                                        const std::string& working_folder, const std::string& path) {
  std::optional<Opened> folder = open_for_phone(home, roots, working_folder, path, Want::folder);
  if (!folder) return denied();
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(folder->fd.get()));
  if (!dir) return denied();
  folder->fd.release();  // the stream owns it now

  PhoneFileListing listing;
  listing.path = path;
  const int dir_fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (!plain_name(name)) continue;
    const std::optional<Opened> opened = open_component(dir_fd, name, Want::entry);
    if (!opened) continue;
    const bool is_folder = S_ISDIR(opened->status.st_mode);
    if (!is_folder && !single_regular_file(opened->status)) continue;
    if (listing.entries.size() == kPhoneListingEntries) {
      listing.truncated = true;
      break;
    }
    listing.entries.push_back({std::string(name), path.empty() ? std::string(name) : path + "/" + std::string(name),
                               is_folder, static_cast<std::uint64_t>(opened->status.st_size)});
  }
  sort_for_phone(listing.entries);
  return listing;
}

PhoneFileOutcome<PhoneFileContent> read_file_for_phone(const std::filesystem::path& home,
                                                       const std::vector<std::string>& roots,
                                                       const std::string& working_folder, const std::string& path) {
  std::optional<Opened> file = open_for_phone(home, roots, working_folder, path, Want::file);
  if (!file || !single_regular_file(file->status) || static_cast<std::uint64_t>(file->status.st_size) > kPhoneFileBytes) {
    return denied();
  }
  std::string bytes;
  const int failed = read_up_to(file->fd.get(), kPhoneFileBytes, bytes);
  file->fd.close();
  // EFBIG: it grew past the limit while it was read.
  if (failed == EFBIG) return text_only();
  if (failed != 0) return denied();
  if (has_control_bytes(bytes)) return text_only();
  if (!is_valid_utf8(bytes) || holds_private_key(bytes)) return denied();
  const std::uint64_t size = bytes.size();
  return PhoneFileContent{path, std::move(bytes), size};
}

nlohmann::json to_json(const PhoneFileListing& listing) {
  nlohmann::json entries = nlohmann::json::array();
  for (const PhoneFileEntry& entry : listing.entries) {
    entries.push_back(
        {{"name", entry.name}, {"path", entry.path}, {"kind", entry.folder ? "dir" : "file"}, {"size", entry.size}});
  }
  return {{"path", listing.path}, {"entries", std::move(entries)}, {"truncated", listing.truncated}};
}

nlohmann::json to_json(const PhoneFileContent& content) {
  return {{"path", content.path}, {"content", content.content}, {"size", content.size}};
}

}  // namespace quenda::bridge
