// Office documents shown as PDF: LibreOffice converts a document once, without a user interface,
// into a cache folder kept under 512 MiB; the answer names the PDF and its preview address.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/command_error.h"
#include "workspace/preview/roots.h"

namespace quenda::preview {

// Held for a whole conversion, from the second look into the cache to the answer: LibreOffice
// converts one document at a time in the whole program.
struct OfficeQueue {
  std::mutex mutex;
};

inline constexpr std::uint64_t kLargestOfficeDocument = 209'715'200;  // 200 MiB; equal is allowed
inline constexpr std::uint64_t kOfficeCacheLimit = 536'870'912;       // 512 MiB of cached PDFs
inline constexpr std::chrono::seconds kOfficeTimeLimit{120};

// Where LibreOffice is looked for after the soffice and libreoffice of this program's PATH.
struct LibreOfficeSearch {
  std::vector<std::filesystem::path> programs;  // each taken when it is a regular file
  // Folders whose entries named "libreoffice…" (11 characters or more) are tried, in listing
  // order, for a regular file program/soffice.
  std::vector<std::filesystem::path> installs;

  // The places packages and installers put it: Debian's and snap's programs, then /opt.
  static LibreOfficeSearch standard();
};

// The first LibreOffice program found; nothing when none is installed.
std::optional<std::filesystem::path> find_libreoffice(const LibreOfficeSearch& search);

struct OfficeSetup {
  std::optional<std::filesystem::path> home;   // the user's home folder
  std::optional<std::filesystem::path> cache;  // the application's cache folder
  std::chrono::nanoseconds limit = kOfficeTimeLimit;  // LibreOffice is killed after this long
  LibreOfficeSearch search = LibreOfficeSearch::standard();
};

struct OfficeConversion {
  std::string pdf_path;  // the cached PDF
  std::string url;       // "preview://<id of the cache folder>/<key>.pdf"
  bool cached = false;   // answered from the cache, LibreOffice not started
  std::uint64_t size = 0;
};

// {pdfPath, url, cached, size}, in that order.
nlohmann::ordered_json office_conversion_json(const OfficeConversion& conversion);

// Whether the extension of `path` (its last name's text after its last dot, ASCII case ignored) is
// one LibreOffice is asked to convert.
bool is_office_document(std::string_view path);

// 16 lower-case hexadecimal digits of the FNV-1a hash of "<canonical>|<modified ms>|<size>".
std::string office_cache_key(std::string_view canonical, std::uint64_t modified_ms, std::uint64_t size);

// The profile folder as the file URL LibreOffice takes: every byte other than ASCII letters,
// digits and "-./:_~" as "%XX" in upper-case hexadecimal.
std::string libreoffice_profile_url(const std::filesystem::path& profile);

// The cache folder's PDFs deleted, least recently used first (by their ".touch" marks, else their
// own times), until they take at most `limit` bytes.
void prune_office_cache(const std::filesystem::path& cache_folder, std::uint64_t limit = kOfficeCacheLimit);

// Converts the document at `path` (a text that must begin with "/") into the cache, or answers the
// PDF already there for its path, modification time and size unless `force`. Blocks on the file
// system, on the queue and on LibreOffice.
Expected<OfficeConversion> convert_office_document(const OfficeSetup& setup, OfficeQueue& queue, PreviewRoots& roots,
                                                   std::string_view path, bool force);

}  // namespace quenda::preview
