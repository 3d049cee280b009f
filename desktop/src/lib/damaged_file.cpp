/*
 * Renames an unreadable file to a time-stamped name in the same folder, then prunes the older
 * copies. Name order stands in for age, so pruning sorts names and never reads file times. A
 * failed rename is logged and skips the pruning, so earlier copies stay.
 */
#include "lib/damaged_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "lib/clock.h"
#include "lib/log.h"

namespace quenda {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAsideMark = ".damaged-";

// "20261216-183012.345", local time: names that sort in the order they were made.
std::string aside_stamp() {
  const std::uint64_t now = now_ms();
  const std::time_t seconds = static_cast<std::time_t>(now / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  char millis[8];
  // Zero padding keeps text order equal to time order: 7 ms gives ".007", which sorts before
  // ".345".
  std::snprintf(millis, sizeof millis, ".%03u", static_cast<unsigned>(now % 1000));
  return std::string(text, length) + millis;
}

void remove_old_copies(const fs::path& file) {
  const std::string prefix = file.filename().string() + std::string(kAsideMark);
  std::vector<fs::path> copies;
  std::error_code error;
  // A bare file name has an empty parent path, which cannot be opened as a folder.
  fs::directory_iterator it(file.parent_path().empty() ? fs::path(".") : file.parent_path(), error);
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(prefix)) copies.push_back(it->path());
  }
  if (copies.size() <= kDamagedCopiesKept) return;
  std::sort(copies.begin(), copies.end());
  // With five copies, i takes 0 and 1: the two lowest names go and three stay.
  for (std::size_t i = 0; i + kDamagedCopiesKept < copies.size(); ++i) {
    std::error_code ignored;
    // A copy may be a folder with content, which plain remove would refuse.
    fs::remove_all(copies[i], ignored);
  }
}

}  // namespace

std::optional<fs::path> set_damaged_file_aside(const fs::path& file, std::string_view why) {
  const std::string stamp = aside_stamp();
  fs::path aside = file;
  aside += std::string(kAsideMark) + stamp;
  // Two in one millisecond: the later gets a number after the same time, so the names still sort
  // in the order the copies were made.
  struct stat existing {};
  // rename would silently replace a file already holding the name; lstat also notices a dangling
  // link.
  for (int n = 2; ::lstat(aside.c_str(), &existing) == 0; ++n) {
    char number[16];
    std::snprintf(number, sizeof number, "-%03d", n);
    aside = file;
    aside += std::string(kAsideMark) + stamp + number;
  }
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    log_line(file.string() + " ilegivel (" + std::string(why) + ") e nao foi guardado a parte: " + std::strerror(errno));
    return std::nullopt;
  }
  log_line(file.string() + " ilegivel (" + std::string(why) + "): guardado como " + aside.filename().string());
  remove_old_copies(file);
  return aside;
}

}  // namespace quenda
