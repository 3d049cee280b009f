/*
 * Paths are handled here as text only: a command's path is checked once, and the comparisons and
 * display names then work on the list of components it splits into, never on the disk. Folder
 * listing and link reading do go to the disk and hand back errno values, which the failure
 * builders turn into records with catalogue text. The search path for helper programs is joined
 * from fixed folders and the environment.
 */
#include "workspace/files/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "lib/display_path.h"
#include "lib/utf8.h"
#include "lib/white_space.h"

namespace quenda::files {

namespace {

// The named components of a path: "/" for the root, then each name; empty and "." ones left out.
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into the caller's text, which must outlive them. "/a//./b/" gives "/",
  // "a", "b".
  std::vector<std::string_view> parts;
  // The root is a part of its own, so "/a" and "a" compare as different.
  if (path.starts_with('/')) parts.push_back("/");
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    // Without this stop, npos + 1 would wrap to 0 and the loop would never end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

Expected<std::string> require_absolute_path(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return refusal(error_code::invalid, "native.error.pathEmpty");
  if (!trimmed.starts_with('/')) {
    return refusal(error_code::invalid, "native.error.pathNotAbsolute", {{"path", lossy_utf8(trimmed)}});
  }
  // Any system call would read the path only up to the NUL, and so work on another path.
  if (trimmed.find('\0') != std::string_view::npos) {
    return refusal(error_code::io, "native.error.argumentInvalid", {{"name", "path"}});
  }
  return std::string(trimmed);
}

std::string entry_display_name(std::string_view path) {
  const std::vector<std::string_view> parts = components(path);
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return display_path(std::string(path));
  return lossy_utf8(parts.back());
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

bool path_starts_with(std::string_view path, std::string_view prefix) {
  const std::vector<std::string_view> inner = components(path);
  const std::vector<std::string_view> outer = components(prefix);
  // The size test must come first, since std::equal reads as many parts of the path as the prefix
  // has.
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // The root stays "/" rather than doubling, but an empty folder also gains a slash: "" and "a"
  // give "/a".
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

OpenFolder::OpenFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error_ = errno;
    return;
  }
  // On success the stream owns the descriptor and closes it; only a failure leaves it to be closed
  // here, after errno is saved.
  dir_.reset(::fdopendir(fd));
  if (!dir_) {
    error_ = errno;
    ::close(fd);
  }
}

// Call only on a folder that opened. The entry belongs to the stream and may be overwritten by the
// next call.
const dirent* OpenFolder::next() {
  while (const dirent* entry = ::readdir(dir_.get())) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") return entry;
  }
  return nullptr;
}

int read_link_text(const std::string& path, std::string& text) {
  // A link's size is its text's length; a link changed meanwhile is read again.
  std::size_t room = 256;
  while (true) {
    text.assign(room, '\0');
    const ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
    if (length < 0) return errno;
    // readlink cuts a long text silently, so a full buffer proves nothing: a text of 256 bytes is
    // read again with room for 512.
    if (static_cast<std::size_t>(length) < room) {
      text.resize(static_cast<std::size_t>(length));
      return 0;
    }
    room *= 2;
  }
}

CommandError refusal(std::string_view code, std::string_view key, std::initializer_list<i18n::MessageArg> args) {
  return {std::string(code), i18n::tr(key, args)};
}

CommandError io_failure(std::string_view context_key, int error) {
  return command_error_from_errno(i18n::tr(context_key), error);
}

CommandError not_regular_failure(std::string_view context_key) {
  return {std::string(error_code::io), i18n::tr(context_key) + ": not a regular file"};
}

std::string tool_search_path(const std::filesystem::path& home) {
  const char* inherited = std::getenv("PATH");
  const std::string own = inherited != nullptr ? inherited : "";
  // PATH has no way to escape a colon, so such a home would split into two wrong folders.
  if (home.native().find(':') != std::string::npos) return own;
  std::string joined = (home / ".local/bin").native();
  for (const char* folder : {"/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin", "/snap/bin", "/usr/bin", "/bin"}) {
    joined += ':';
    joined += folder;
  }
  if (inherited != nullptr) {
    joined += ':';
    joined += own;
  }
  return joined;
}

}  // namespace quenda::files
