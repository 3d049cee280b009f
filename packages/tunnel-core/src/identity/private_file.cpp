/*
 * Reads small base64url key files and creates new ones that are private to their owner. Reading
 * goes from opening through the mode check and a size-limited read to decoding, and each failure
 * becomes an IdentityError worded by the caller's KeyFileTexts. Publishing writes and syncs a
 * randomly named temporary file in the target folder, then hard-links it to the final name, which
 * fails if that name is taken. Where linking fails for another reason, the final name is created
 * and written directly.
 */
#include "identity/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logx/fd.h"
#include "logx/file_read.h"

namespace quenda::tunnel::identity {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t key_file_limit = 256;

IdentityError failure(std::string_view what, int error) {
  return IdentityError(std::string(what) + ": " + std::strerror(error));
}

std::string named(std::string_view verb, std::string_view noun) {
  return std::string(verb) + " " + std::string(noun);
}

std::string random_part() {
  std::array<std::uint8_t, 8> raw{};
  os_random(raw);
  return lower_hex(raw);
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<Bytes> read_key_file(const fs::path& path, const KeyFileTexts& texts) {
  auto corrupt = [&](std::string_view detail = {}) {
    return IdentityError(std::string(texts.corrupt) + std::string(detail),
                         IdentityError::Kind::corrupt_key);
  };
  std::optional<OpenedFile> file;
  try {
    file = open_regular_file(path);
  } catch (const FileRefused& refused) {
    if (refused.why() == FileRefused::Why::unreadable) {
      throw IdentityError(named("read", texts.key_noun) + ": " + refused.what());
    }
    throw corrupt(": not a regular file");
  }
  if (!file) return std::nullopt;
  // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 and 0400 leave 0.
  // The owner's bits are not judged.
  if ((file->info.st_mode & 077) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file->info.st_mode & 0777));
    throw IdentityError(std::string(texts.not_private) + ": got " + mode,
                        IdentityError::Kind::not_private);
  }
  std::string content;
  try {
    content = read_opened_file(*file, path, key_file_limit);
  } catch (const FileRefused& refused) {
    if (refused.why() == FileRefused::Why::too_large) throw corrupt();
    throw IdentityError(named("read", texts.key_noun) + ": " + refused.what());
  }
  // Declared after content, so it is destroyed first and wipes the text while it still exists, on
  // return and on a throw alike.
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size())); }
  } wiped{content};
  // Trimming lets the trailing newline written by the key's creators pass. The decoded length is
  // not checked here; the from_seed functions do that.
  auto decoded = decode_base64url(trimmed(content), true);
  if (!decoded) throw corrupt();
  return decoded;
}

fs::path write_private_temporary(const fs::path& folder, std::string_view bytes,
                                 const KeyFileTexts& texts) {
  fs::path temporary;
  UniqueFd file;
  // Only a name collision is retried, with a fresh random part; any other error ends the loop at
  // once, and 16 collisions are reported as EEXIST.
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    temporary = folder / (std::string(texts.temporary_prefix) + random_part());
    file.reset(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) throw failure(named("create", texts.temporary_noun), errno);
  }
  if (!file) throw failure(named("create", texts.temporary_noun), EEXIST);
  // The caller's errno arrives as a value, so closing and unlinking cannot overwrite it before the
  // message is built.
  auto discard = [&](std::string_view verb, int error) {
    file.reset();
    ::unlink(temporary.c_str());
    return failure(named(verb, texts.temporary_noun), error);
  };
  // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
  if (::fchmod(file.get(), 0600) != 0) throw discard("protect", errno);
  if (int error = write_all(file.get(), bytes); error != 0) throw discard("write", error);
  if (::fsync(file.get()) != 0) throw discard("sync", errno);
  // Closing explicitly gives access to its error, which may be the first sign of a failed write.
  if (int error = file.reset(); error != 0) {
    ::unlink(temporary.c_str());
    throw failure(named("close", texts.temporary_noun), error);
  }
  return temporary;
}

bool publish_exclusive(const fs::path& path, std::string_view bytes, const KeyFileTexts& texts) {
  fs::path temporary = write_private_temporary(path.parent_path(), bytes, texts);
  // Drops the temporary name on every way out. After a successful link the data lives on under the
  // final name.
  struct Remove {
    const fs::path& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove_temporary{temporary};

  int linked = 0;
  do {
    // link never replaces an existing name, unlike rename, so of two racing callers just one
    // succeeds.
    linked = ::link(temporary.c_str(), path.c_str());
  } while (linked != 0 && errno == EINTR);
  if (linked == 0) return true;
  if (errno == EEXIST) return false;

  // A file system without hard links: the final name is written in place, exclusively.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    if (errno == EEXIST) return false;
    throw failure(named("create", texts.key_noun), errno);
  }
  // Unlinking the final name is right here because O_EXCL showed that this call created it.
  auto give_up = [&](std::string_view verb, int error) {
    file.reset();
    ::unlink(path.c_str());
    return failure(named(verb, texts.key_noun), error);
  };
  if (int error = write_all(file.get(), bytes); error != 0) throw give_up("write", error);
  if (::fsync(file.get()) != 0) throw give_up("sync", errno);
  if (int error = file.reset(); error != 0) throw failure(named("close", texts.key_noun), error);
  return true;
}

}  // namespace quenda::tunnel::identity
