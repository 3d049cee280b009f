/*
 * Converts office documents to PDF with LibreOffice and answers with the path and preview address
 * of the result. The cache name comes from the document's real path, modification time and size,
 * so an edited document misses the cache. A conversion takes the queue's lock, looks in the cache
 * again, runs the program into an output folder of its own, moves the PDF into place, marks it as
 * used and prunes the cache. Cache hits skip the queue, so a PDF must be complete when it appears
 * under its final name.
 */
#include "workspace/preview/office.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include "i18n/catalog.h"
#include "lib/display_path.h"
#include "lib/fd.h"
#include "lib/log.h"
#include "lib/process.h"
#include "lib/utf8.h"
#include "workspace/files/paths.h"
#include "workspace/preview/scheme.h"

namespace quenda::preview {

namespace fs = std::filesystem;

namespace {

// In lower case, because is_office_document lowers the extension before it searches here.
constexpr std::array<std::string_view, 13> kOfficeExtensions{
    "pptx", "ppt", "odp", "key", "pages", "numbers", "doc", "docx", "rtf", "odt", "xls", "xlsx", "ods"};

// Every I/O failure of a conversion is "io" whatever its kind, with what failed and the system's
// text.
CommandError office_io_error(std::string_view key, int error) {
  return {std::string(error_code::io), i18n::tr(key) + ": " + std::error_code(error, std::system_category()).message() +
                                           " (os error " + std::to_string(error) + ")"};
}

// Errors of these two categories carry an errno value, so the number is shown with them; for
// another category the message stands alone.
CommandError office_io_error(std::string_view key, const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return office_io_error(key, error.value());
  }
  return {std::string(error_code::io), i18n::tr(key) + ": " + error.message()};
}

bool is_regular(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Whole milliseconds: 1,700,000,000 s and 123,456,789 ns give 1,700,000,000,123. Times before 1970
// become 0, since as unsigned numbers they would turn huge.
std::uint64_t modified_ms(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

// An empty file whose modification time says when the PDF of `key` was last used.
void mark_cache_use(const fs::path& cache_folder, const std::string& key) {
  // A failure here is ignored: the PDF then counts as last used at an older mark or at its own
  // modification time.
  Fd mark(::open((cache_folder / (key + ".touch")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  // Truncating an empty file changes nothing, so its time is set as well.
  if (mark) ::futimens(mark.get(), nullptr);
}

// The first "*.pdf" LibreOffice left in its output folder.
std::optional<fs::path> find_converted_pdf(const fs::path& folder) {
  files::OpenFolder listing(folder.string());
  if (!listing) return std::nullopt;
  while (const dirent* entry = listing.next()) {
    const std::string_view name = entry->d_name;
    if (name_extension(name) == "pdf") return folder / std::string(name);
  }
  return std::nullopt;
}

// The output folder of one run, removed with everything in it however the run ends.
class OutputFolder {
 public:
  explicit OutputFolder(fs::path path) : path_(std::move(path)) {}
  // Not copyable, since the end of one copy would remove the folder while another still uses it.
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;
  ~OutputFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Puts the found PDF at `pdf_path`. A rename replaces the old one at once; the copy that stands in
// when the rename fails goes through a temporary name too, since cache hits read without the queue.
std::optional<CommandError> store_pdf(const fs::path& found, const fs::path& pdf_path) {
  std::error_code error;
  fs::rename(found, pdf_path, error);
  if (!error) return std::nullopt;
  fs::remove(pdf_path, error);
  // The copy grows under a name that does not end in .pdf, so neither a cache hit nor pruning
  // takes it for a finished PDF.
  const fs::path partial = pdf_path.parent_path() / ("." + pdf_path.filename().string() + ".part");
  // copy_file sets the error anew, so a failed remove above does not count. The rename runs after
  // a full copy only, and the error reported is that of the step that stopped.
  fs::copy_file(found, partial, fs::copy_options::overwrite_existing, error);
  if (!error) fs::rename(partial, pdf_path, error);
  if (!error) return std::nullopt;
  std::error_code ignored;
  fs::remove(partial, ignored);
  return office_io_error("native.error.savePdf", error);
}

Expected<OfficeConversion> build_office_answer(PreviewRoots& roots, const fs::path& cache_folder, const fs::path& pdf_path,
                                               const std::string& key, bool cached) {
  auto registered = register_preview_root(roots, lossy_utf8(cache_folder.string()));
  if (registered.index() == 1) return CommandError{std::string(error_code::io), std::get<1>(std::move(registered))};
  struct stat info {};
  // A failed stat gives size 0 instead of failing the answer.
  const std::uint64_t size = ::stat(pdf_path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return OfficeConversion{lossy_utf8(pdf_path.string()), "preview://" + std::get<0>(registered) + "/" + key + ".pdf",
                          cached, size};
}

struct RunOutcome {
  enum class How { Exited, TimedOut } how = How::Exited;
  int code = 0;  // the exit code, -1 when a signal ended it
};

// Waits on the program's pidfd until it ends or the limit passes. At the limit, or when waiting
// itself fails, the whole group is killed: Debian's soffice is a script whose oosplash and
// soffice.bin would otherwise keep the shared profile and stall the conversions after it. Whatever
// the program left in its group is killed once it has ended, and the program is reaped.
RunOutcome wait_for_libreoffice(Process& process, std::chrono::steady_clock::time_point deadline) {
  const bool ended = process.wait_until(deadline);
  // The kill comes before the reaping: until its leader is reaped, the group's id cannot pass to
  // another process.
  process.kill_group();
  const std::optional<ChildExit> exit = process.reap();
  // The result of the wait is tested before the exit, because after a timeout the kill ends the
  // program with a signal, which would look like a crash.
  if (!ended) return {RunOutcome::How::TimedOut, 0};
  if (!exit || exit->signal) return {RunOutcome::How::Exited, -1};
  return {RunOutcome::How::Exited, static_cast<int>(exit->code)};
}

}  // namespace

LibreOfficeSearch LibreOfficeSearch::standard() {
  return {{"/usr/lib/libreoffice/program/soffice", "/snap/bin/libreoffice"}, {"/opt"}};
}

// The first match wins: the search path, with soffice before libreoffice, then the fixed places,
// then the install folders.
std::optional<fs::path> find_libreoffice(const LibreOfficeSearch& search) {
  for (const char* name : {"soffice", "libreoffice"}) {
    if (auto found = program_on_path(name)) return found;
  }
  for (const fs::path& program : search.programs) {
    if (is_regular(program)) return program;
  }
  for (const fs::path& folder : search.installs) {
    files::OpenFolder listing(folder.string());
    if (!listing) continue;
    while (const dirent* entry = listing.next()) {
      const std::string_view name = entry->d_name;
      // An entry libreoffice7.6 in /opt leads to /opt/libreoffice7.6/program/soffice. Among
      // several versions the first one listed that has the program is taken, which need not be the
      // newest.
      if (name.size() < 11 || !name.starts_with("libreoffice") || !is_valid_utf8(name)) continue;
      const fs::path program = folder / std::string(name) / "program" / "soffice";
      if (is_regular(program)) return program;
    }
  }
  return std::nullopt;
}

nlohmann::ordered_json office_conversion_json(const OfficeConversion& conversion) {
  nlohmann::ordered_json json;
  json["pdfPath"] = conversion.pdf_path;
  json["url"] = conversion.url;
  json["cached"] = conversion.cached;
  json["size"] = conversion.size;
  return json;
}

bool is_office_document(std::string_view path) {
  const std::string_view extension = name_extension(path);
  if (extension.empty() || !is_valid_utf8(extension)) return false;
  std::string lower(extension);
  // Lowers ASCII letters only, so the result does not depend on the locale.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kOfficeExtensions.begin(), kOfficeExtensions.end(), lower) != kOfficeExtensions.end();
}

// The separators keep the numbers apart: without them time 1 with size 23 and time 12 with size 3
// would both end in 123.
std::string office_cache_key(std::string_view canonical, std::uint64_t modified_ms, std::uint64_t size) {
  return hex16(fnv1a_64(lossy_utf8(canonical) + "|" + std::to_string(modified_ms) + "|" + std::to_string(size)));
}

std::string libreoffice_profile_url(const fs::path& profile) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string shown = display_path(profile);
  std::string url = "file://";
  if (!shown.starts_with('/')) url += '/';
  for (const char c : shown) {
    // A plain char may be negative, and the shift would then index kHex out of range. A space
    // gives %20, and the bytes C3 A9 give %C3%A9.
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       std::string_view("-./:_~").find(c) != std::string_view::npos;
    if (plain) {
      url += c;
    } else {
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0xf];
    }
  }
  return url;
}

// Removes the PDFs unused for longest until the rest fit. With a limit of 100 and sizes 50, 40 and
// 30 from oldest to latest use, the total of 120 falls to 70 after the first removal and the other
// two stay.
void prune_office_cache(const fs::path& cache_folder, std::uint64_t limit) {
  struct Cached {
    std::string name;
    std::uint64_t size;
    struct timespec used;
  };
  files::OpenFolder listing(cache_folder.string());
  if (!listing) return;
  std::vector<Cached> pdfs;
  std::uint64_t total = 0;
  while (const dirent* entry = listing.next()) {
    const std::string name = entry->d_name;
    if (name_extension(name) != "pdf") continue;
    struct stat own {};
    if (::fstatat(listing.fd(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Without a .touch mark the PDF's own modification time stands in, so it still has a place in
    // the order.
    struct timespec used = own.st_mtim;
    struct stat mark {};
    const std::string stem = name.substr(0, name.size() - 4);
    if (::stat((cache_folder / (stem + ".touch")).c_str(), &mark) == 0) used = mark.st_mtim;
    pdfs.push_back({name, static_cast<std::uint64_t>(own.st_size), used});
    total += static_cast<std::uint64_t>(own.st_size);
  }
  if (total <= limit) return;
  std::stable_sort(pdfs.begin(), pdfs.end(), [](const Cached& a, const Cached& b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
  });
  for (const Cached& pdf : pdfs) {
    if (total <= limit) break;
    std::error_code ignored;
    fs::remove(cache_folder / pdf.name, ignored);
    // The mark goes with its PDF, because pruning looks for PDFs and would not find a mark left
    // alone.
    fs::remove(cache_folder / (pdf.name.substr(0, pdf.name.size() - 4) + ".touch"), ignored);
    total -= std::min(total, pdf.size);
  }
}

Expected<OfficeConversion> convert_office_document(const OfficeSetup& setup, OfficeQueue& queue, PreviewRoots& roots,
                                                   std::string_view path, bool force) {
  if (!setup.home) return CommandError{std::string(error_code::io), "the home folder could not be determined"};
  if (!setup.cache) return CommandError{std::string(error_code::io), "the cache folder could not be determined"};
  if (path.empty() || !path.starts_with('/')) return files::refusal(error_code::invalid, "native.error.pathRelative");
  if (!is_office_document(path)) return files::refusal(error_code::unsupported, "native.error.officeUnsupported");
  // A NUL would end the path early in every system call, so another file would be converted.
  if (path.find('\0') != std::string_view::npos) return office_io_error("native.error.fileNotFound", EINVAL);

  // realpath allocates its result with malloc, so free releases it. With links resolved, a
  // document reached by several paths has one cache key.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(std::string(path).c_str(), nullptr), ::free);
  if (!resolved) return office_io_error("native.error.fileNotFound", errno);
  const std::string canonical(resolved.get());
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) return office_io_error("native.error.openFile", errno);
  // A document of some accepted kinds, such as pages or key, may be a folder, which gets a refusal
  // text of its own.
  if (S_ISDIR(info.st_mode)) return files::refusal(error_code::unsupported, "native.error.officePackage");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kLargestOfficeDocument) return files::refusal(error_code::too_large, "native.error.officeTooLarge");

  const fs::path cache_folder = *setup.cache / "office-pdf";
  std::error_code error;
  fs::create_directories(cache_folder, error);
  if (error) return office_io_error("native.error.createCache", error);
  const std::string key = office_cache_key(canonical, modified_ms(info), size);
  const fs::path pdf_path = cache_folder / (key + ".pdf");

  // Called before and after the wait for the queue. With force it gives no hit either time, so the
  // document is converted even when its PDF exists.
  auto answer_cached = [&]() -> std::optional<Expected<OfficeConversion>> {
    if (force || !is_regular(pdf_path)) return std::nullopt;
    mark_cache_use(cache_folder, key);
    return build_office_answer(roots, cache_folder, pdf_path, key, true);
  };
  // Comes before the search for the program, so a cached PDF is answered even when LibreOffice is
  // not installed.
  if (auto hit = answer_cached()) return std::move(*hit);

  const std::optional<fs::path> program = find_libreoffice(setup.search);
  if (!program) return files::refusal(error_code::missing_tool, "native.error.libreOfficeMissingLinux");

  // One conversion at a time, because they share one LibreOffice profile. The output folder below
  // is declared later and so is removed before this lock is released.
  std::lock_guard converting(queue.mutex);
  // Another conversion of the same document may have finished while this one waited.
  if (auto hit = answer_cached()) return std::move(*hit);

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long nanoseconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  // Lies inside the cache folder, where the rename in store_pdf normally stays on one file system.
  // The owner exists before the folder is made, so a failure on the way still cleans up.
  OutputFolder output(cache_folder / ("tmp-" + std::to_string(::getpid()) + "-" + std::to_string(nanoseconds)));
  fs::create_directories(output.path(), error);
  if (error) return office_io_error("native.error.createTemporaryFolder", error);
  // A profile apart from the user's own, since a LibreOffice already open on the same profile
  // would take the request over.
  const fs::path profile = cache_folder / "soffice-profile";
  fs::create_directories(profile, error);

  ProcessSpec spec;
  spec.command.program = program->string();
  // The document's path is absolute and so begins with a slash; it cannot be read as an option.
  spec.command.args = {"--headless", "--norestore", "--nologo", "--nolockcheck",
                       "-env:UserInstallation=" + libreoffice_profile_url(profile), "--convert-to", "pdf", "--outdir",
                       output.path().string(), canonical};
  spec.command.set_env("PATH", files::tool_search_path(*setup.home));
  spec.command.set_env("HOME", setup.home->string());
  child_env(spec.command);
  // Taken after the queue's lock, so the time spent waiting for other conversions does not count
  // against the limit.
  const auto deadline = std::chrono::steady_clock::now() + setup.limit;
  auto started = Process::start(std::move(spec));
  if (auto* failure = std::get_if<std::string>(&started)) {
    return CommandError{std::string(error_code::io), i18n::tr("native.error.libreOfficeStart") + ": " + *failure};
  }
  const RunOutcome run = wait_for_libreoffice(std::get<Process>(started), deadline);
  if (run.how == RunOutcome::How::TimedOut) {
    log_line("conversao de documento passou do limite de tempo e o LibreOffice foi encerrado");
    return files::refusal(error_code::timeout, "native.error.libreOfficeTimeout");
  }
  // The PDF decides, not the exit code: a run that fails but leaves one counts as converted, and
  // without one the code goes into the error text.
  const std::optional<fs::path> found = find_converted_pdf(output.path());
  if (!found) return files::refusal(error_code::io, "native.error.libreOfficeNoPdf", {{"code", run.code}});
  if (auto failure = store_pdf(*found, pdf_path)) return std::move(*failure);

  // Marked before pruning, so the new PDF counts as the latest used and older ones go first.
  mark_cache_use(cache_folder, key);
  prune_office_cache(cache_folder);
  return build_office_answer(roots, cache_folder, pdf_path, key, false);
}

}  // namespace quenda::preview
