#include "lib/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quenda {

namespace {

std::string system_text(int error) { return std::strerror(error); }

// Unique per process and call, so two writers never share a temporary file.
std::filesystem::path temporary_beside(const std::filesystem::path& file) {
  static std::atomic<unsigned> counter{0};
  auto name = file.filename().string();
  name = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
  return file.parent_path() / name;
}

}  // namespace

std::optional<std::string> write_file_atomic(const std::filesystem::path& file, std::string_view bytes,
                                             const std::function<void()>& before_rename) {
  const std::filesystem::path temporary = temporary_beside(file);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return "criar " + temporary.string() + ": " + system_text(errno);

  auto fail = [&](const char* what) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::string(what) + " " + temporary.string() + ": " + system_text(error);
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("gravar");
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sincronizar");
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return "fechar " + temporary.string() + ": " + system_text(error);
  }
  if (before_rename) before_rename();
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return "renomear para " + file.string() + ": " + system_text(error);
  }
  return std::nullopt;
}

}  // namespace quenda
