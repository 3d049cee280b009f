// What every workspace command does with the paths the page gives it and with its failures: the
// path check, path comparison, the names shown in messages, the failure records, and the search
// path handed to the helper programs the workspace starts.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "i18n/catalog.h"
#include "lib/command_error.h"

namespace quenda::files {

// The path a command works on: `text` with Unicode white space trimmed from both ends, used as
// given (not normalised, "." and ".." not resolved, not looked up). Fails with "invalid" when
// nothing is left or it does not begin with "/", and with "io" when it holds a NUL byte, which no
// system call could take.
Expected<std::string> require_absolute_path(std::string_view text);

// A path's last name as message text (invalid UTF-8 as U+FFFD), or the whole path for one that
// ends in none, such as "/" or "/a/..".
std::string entry_display_name(std::string_view path);

// Whether two paths name the same place component by component: repeated slashes, a trailing
// slash and "." components do not count, ".." is compared as written, nothing is resolved on disk.
bool same_path(std::string_view a, std::string_view b);
// Whether `path` is `prefix` or lies below it, compared the same way ("/p/ab" is not below "/p/a").
bool path_starts_with(std::string_view path, std::string_view prefix);

// `folder` and `name` with one slash between them.
std::string join_path(std::string_view folder, std::string_view name);

// A folder open for reading its entries.
class OpenFolder {
 public:
  // Opens `path`; `error()` is the errno when it could not be opened (ENOTDIR for a file).
  explicit OpenFolder(const std::string& path);
  explicit operator bool() const noexcept { return dir_ != nullptr; }
  int error() const noexcept { return error_; }
  // For the *at() calls on its entries.
  int fd() const noexcept { return ::dirfd(dir_.get()); }
  // The next entry, "." and ".." left out; null at the end or when the listing itself fails.
  const dirent* next();

 private:
  struct Close {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, Close> dir_;
  int error_ = 0;
};

// The text of the symbolic link at `path` into `text`: 0, or the errno of what failed.
int read_link_text(const std::string& path, std::string& text);

// The failure `code` with the catalogue text of `key` in the current language.
CommandError refusal(std::string_view code, std::string_view key, std::initializer_list<i18n::MessageArg> args = {});
// The failure of an operating-system call: the code of the error's kind, the catalogue text of
// `context_key`, ": " and the system's text with its number.
CommandError io_failure(std::string_view context_key, int error);
// The same for something found that is not a regular file where one is read or copied.
CommandError not_regular_failure(std::string_view context_key);

// The PATH for the outside programs the workspace starts with a search path of their own: the
// user's ~/.local/bin, /usr/local/bin, Homebrew's and snap's folders, /usr/bin and /bin, then every
// folder of this program's PATH. This program's PATH alone (or nothing) when `home` holds ":".
std::string tool_search_path(const std::filesystem::path& home);

}  // namespace quenda::files
