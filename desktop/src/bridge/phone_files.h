// A paired phone's read-only look at a terminal's files: the folders and small text files below
// the working folder of a terminal the phone is subscribed to, that folder inside one of the
// user's project roots. Every path is walked from "/" one component at a time without following
// links; names that look like credentials are invisible; hard-linked files, files with a
// private-key header and anything that is neither a regular file nor a folder are refused; nothing
// that is not a regular file or a folder (a FIFO, a socket, a device node) is ever opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "workspace/terminal/manager.h"

namespace quenda::bridge {

inline constexpr std::size_t kPhonePathBytes = 4096;
inline constexpr std::uint64_t kPhoneFileBytes = 131'072;
inline constexpr std::size_t kPhoneListingEntries = 200;

struct PhoneFileEntry {
  std::string name;
  std::string path;  // the requested path, "/" and the name; the name alone below the empty path
  bool folder = false;
  std::uint64_t size = 0;  // as the file system reports it, for folders too
};

struct PhoneFileListing {
  std::string path;  // as requested, possibly empty
  std::vector<PhoneFileEntry> entries;  // folders first, then by lower-cased name
  bool truncated = false;  // more than kPhoneListingEntries qualified
};

struct PhoneFileContent {
  std::string path;  // as requested
  std::string content;
  std::uint64_t size = 0;  // bytes read
};

// A refusal: the text the phone is answered with, in the user's language.
struct PhoneFileRefusal {
  std::string text;
};

template <class T>
using PhoneFileOutcome = std::variant<T, PhoneFileRefusal>;

// What the phone may look into: the working folder of terminal `id`, while connection `connection`
// is subscribed to its output and its process runs. Checked before a file operation and again
// after it, so a phone that let go meanwhile gets the refusal instead of the result.
PhoneFileOutcome<std::string> check_files_access(terminal::TerminalManager& terminals, std::uint32_t id,
                                                 std::uint64_t connection);

// The entries of `path` below `working_folder` ("" lists the working folder itself). `roots` are
// the configured project roots, expanded against `home`.
PhoneFileOutcome<PhoneFileListing> list_files_for_phone(const std::filesystem::path& home,
                                                        const std::vector<std::string>& roots,
                                                        const std::string& working_folder, const std::string& path);

// The text of the file `path` below `working_folder`: valid UTF-8 of at most kPhoneFileBytes,
// without control characters other than tab, line feed and carriage return.
PhoneFileOutcome<PhoneFileContent> read_file_for_phone(const std::filesystem::path& home,
                                                       const std::vector<std::string>& roots,
                                                       const std::string& working_folder, const std::string& path);

// The phone's forms: {path, entries [{name, path, kind "dir"|"file", size}], truncated} and
// {path, content, size}.
nlohmann::json to_json(const PhoneFileListing& listing);
nlohmann::json to_json(const PhoneFileContent& content);

}  // namespace quenda::bridge
