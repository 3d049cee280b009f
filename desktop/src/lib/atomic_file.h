// Replacing a file whole, so that a reader (or the next start, after a crash) sees either the old
// content or the new one, never a mixture or a truncated file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quenda {

// Writes `bytes` to a temporary file beside `file`, flushes it to the disk and renames it over
// `file`. The folder must exist. New files get mode 0666 before the umask. `before_rename` runs
// between the flush and the rename (tests stop the process there). Answers the failure as
// "<what failed>: <the system's text>", or nothing on success; on failure `file` is untouched and
// the temporary file is removed.
std::optional<std::string> write_file_atomic(const std::filesystem::path& file, std::string_view bytes,
                                             const std::function<void()>& before_rename = {});

}  // namespace quenda
