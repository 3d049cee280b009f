/*
 * Points standard error at an appending app.log, after moving an oversized earlier log aside so
 * that new lines start a fresh file.
 */
#include "core/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "lib/fd.h"

namespace quenda {

void rotate_log_if_large(const std::filesystem::path& log) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(log, error);
  if (error || size <= kLogRotateBytes) return;
  std::filesystem::path backup = log;
  backup += ".1";
  std::filesystem::rename(log, backup, error);
}

void redirect_stderr_to_log(const std::optional<std::filesystem::path>& logs_dir) {
  if (::isatty(STDERR_FILENO) == 1 || !logs_dir) return;
  std::error_code error;
  std::filesystem::create_directories(*logs_dir, error);
  if (error) return;
  const std::filesystem::path log = *logs_dir / "app.log";
  rotate_log_if_large(log);
  const Fd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  // The duplicate on descriptor 2 keeps the log open on its own and lacks close-on-exec, so child
  // processes inherit it.
  if (fd) ::dup2(fd.get(), STDERR_FILENO);
}

}  // namespace quenda
