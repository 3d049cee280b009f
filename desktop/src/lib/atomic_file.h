// Replacing a file whole, so that a reader (or the next start, after a crash) sees either the old
// content or the new one, never a mixture or a truncated file. The one writer of whole files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quenda {

// How write_file_atomic makes the new file.
struct AtomicWrite {
  mode_t mode = 0666;  // permission bits of a new file, before the umask
  // An existing file's permission bits pass to the new one from the start, umask or not, so a file
  // that holds keys never becomes readable by others for a moment.
  bool keep_mode = false;
  std::function<void()> before_rename{};  // runs between the flush and the rename (tests stop there)
};

// Every temporary file the writer makes is named ".quenda-<name>.<pid>.<n>.tmp", beside `file`.
inline constexpr std::string_view kTemporaryPrefix = ".quenda-";
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// Writes `bytes` to a new temporary file beside `file`, flushes it to the disk and renames it over
// `file`. The folder must exist. Answers the failure as "<what failed>: <the system's text>", or
// nothing on success; on failure `file` is untouched and the temporary file is removed.
std::optional<std::string> write_file_atomic(const std::filesystem::path& file, std::string_view bytes,
                                             const AtomicWrite& how = {});

// Removes from `folder` the temporary files a writer killed before its rename left there: regular
// files (not links, folders or FIFOs) named as above and last changed before `started`. Each
// removal is logged. Answers how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::time_t started);

}  // namespace quenda
