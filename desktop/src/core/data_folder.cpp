/*
 * Finds out whether the data folder is usable by really writing to it, since permission bits alone
 * would not reveal a full disk. probe_data_folder has a small file created, synced and removed in
 * the `terminals` subfolder, and translates the first errno into a reason to show.
 */
#include "core/data_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "i18n/catalog.h"
#include "lib/display_path.h"
#include "lib/fd.h"

namespace quenda {

namespace {

// Each probe writes a file of its own, so probes from two threads never meet.
std::atomic<unsigned> probes{0};

// The errno of the first step that fails; 0 when the folder took a file and gave it back.
int try_writing(const std::filesystem::path& folder) {
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) return made.value();
  // Process id and counter together make the name: process 4120 starts with
  // `.gravavel.4120.0.tmp`, then uses 1.
  const auto probe =
      folder / (".gravavel." + std::to_string(::getpid()) + "." + std::to_string(probes.fetch_add(1)) + ".tmp");
  Fd file(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file) return errno;
  int failure = 0;
  // A write of zero bytes may set no errno, so ENOSPC stands in and the failure cannot come back
  // as 0.
  if (::write(file.get(), "q", 1) != 1) failure = errno != 0 ? errno : ENOSPC;
  if (failure == 0 && ::fsync(file.get()) != 0) failure = errno;
  file = Fd();
  // Runs after a failed write too, so the probe file is not left behind, but its own error never
  // replaces an earlier one.
  if (::unlink(probe.c_str()) != 0 && failure == 0) failure = errno;
  return failure;
}

}  // namespace

std::string write_failure_reason(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return i18n::tr("native.dataFolder.noPermission");
    case EROFS:
      return i18n::tr("native.dataFolder.readOnly");
    case ENOSPC:
    case EDQUOT:
      return i18n::tr("native.dataFolder.full");
    case ENOTDIR:
    case EEXIST:
      return i18n::tr("native.dataFolder.notFolder");
    default:
      return i18n::tr("native.dataFolder.systemError", {{"error", std::string(std::strerror(error))}});
  }
}

DataFolderState probe_data_folder(const std::optional<std::filesystem::path>& data) {
  if (!data) return {"", false, i18n::tr("native.dataFolder.unknown")};
  DataFolderState state{display_path(*data), true, ""};
  if (const int error = try_writing(*data / "terminals"); error != 0) {
    state.writable = false;
    state.reason = write_failure_reason(error);
  }
  return state;
}

}  // namespace quenda
