/*
 * Replaces files by writing a sibling temporary and renaming it over the target, and clears out
 * temporaries left by interrupted runs. The temporary sits in the target's own folder because
 * rename cannot cross file systems. Both halves rely on the same prefix and suffix to recognise
 * these files.
 */
#include "lib/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lib/fd.h"
#include "lib/log.h"

namespace quenda {

namespace {

constexpr int kNameAttempts = 8;

std::string system_text(int error) { return std::strerror(error); }

// Unique per process and call, so two writers never share a temporary file.
std::filesystem::path temporary_beside(const std::filesystem::path& file) {
  static std::atomic<unsigned> counter{0};
  auto name = file.filename().string();
  name = std::string(kTemporaryPrefix) + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) +
         std::string(kTemporarySuffix);
  return file.parent_path() / name;
}

}  // namespace

std::optional<std::string> write_file_atomic(const std::filesystem::path& file, std::string_view bytes,
                                             const AtomicWrite& how) {
  mode_t mode = how.mode;
  bool existed = false;
  if (how.keep_mode) {
    struct stat old {};
    existed = ::stat(file.c_str(), &old) == 0;
    // Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops the
    // file type bits.
    if (existed) mode = old.st_mode & 07777;
  }
  // A new name each try: what stands at a name already (a file left by a killed writer, a link)
  // is never written through.
  std::filesystem::path temporary;
  Fd fd;
  for (int attempt = 0; attempt < kNameAttempts && !fd; ++attempt) {
    temporary = temporary_beside(file);
    fd = Fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    // Only a taken name is worth another try; a missing folder or refused permission would fail
    // the same way each time.
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return "criar " + temporary.string() + ": " + system_text(errno);

  auto fail = [&](const char* what) {
    // Closing and unlinking can change errno, so the cause is saved first.
    const int error = errno;
    fd = Fd();
    ::unlink(temporary.c_str());
    return std::string(what) + " " + temporary.string() + ": " + system_text(error);
  };
  // open applies the umask, so an old mode of 0664 under umask 022 starts as 0644 and is restored
  // here.
  if (existed && ::fchmod(fd.get(), mode) != 0) return fail("ajustar permissoes de");
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("gravar");
    }
    // A write may take fewer bytes than asked: if 4096 of 10000 go through, the next call offers
    // the remaining 5904.
    written += static_cast<std::size_t>(n);
  }
  // Flushing has to precede the rename, or a crash could leave the final name on content that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return fail("sincronizar");
  if (!fd.close()) return fail("fechar");
  if (how.before_rename) how.before_rename();
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return "renomear para " + file.string() + ": " + system_text(error);
  }
  return std::nullopt;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::time_t started) {
  std::size_t removed = 0;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  for (std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) continue;
    struct stat status {};
    // lstat judges a link itself, not its target. Times compare in whole seconds, so a file
    // changed in the same second as started is kept.
    if (::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_mtime >= started) continue;
    if (::unlink(it->path().c_str()) != 0) {
      log_line("temporario antigo nao removido: " + it->path().string() + ": " + system_text(errno));
      continue;
    }
    log_line("temporario antigo removido: " + it->path().string());
    ++removed;
  }
  return removed;
}

}  // namespace quenda
