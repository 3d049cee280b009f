// Office documents to PDF with the real LibreOffice, and with stand-ins on PATH for the ways a run
// can end: a PDF after a failing exit, no PDF, a hang with a child in its group, no program at all.
// Real conversions take seconds each, so the few that run here each cover several checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/process.h"
#include "support.h"
#include "workspace/files/paths.h"
#include "workspace/files/support.h"
#include "workspace/preview/office.h"
#include "workspace/preview/scheme.h"

namespace quenda::preview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using files::testing::failure_of;
using files::testing::read_bytes;
using files::testing::TempFolder;
using files::testing::value_of;

// The tests of real conversions fail when this file is missing; they do not skip.
const fs::path kRealSoffice = "/usr/lib/libreoffice/program/soffice";

// This process's PATH for one test: where the conversion looks for LibreOffice first.
class ScopedPath {
 public:
  // A null from getenv must not reach the string, hence the empty text in its place. The old value
  // is saved before the body changes the variable.
  explicit ScopedPath(const std::string& value) : saved_(::getenv("PATH") != nullptr ? ::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// The stream closes at the end of its statement, before the script is made executable: Linux
// refuses to run a file that is still open for writing.
fs::path write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A stand-in that finds its --outdir and runs `body` with it in $out.
fs::path stand_in(const fs::path& folder, const std::string& body) {
  // The loop remembers the previous argument, so the one after --outdir ends up in out. The file
  // is called soffice because that is the name looked up on PATH. A second call in the same folder
  // replaces the first script.
  return write_script(folder / "soffice",
                      "out=\nprev=\nfor a in \"$@\"; do [ \"$prev\" = --outdir ] && out=$a; prev=$a; done\n" + body);
}

// A file that was never made counts as 0 lines, which is how the tests read that the program did
// not run.
int lines_in(const fs::path& file) {
  std::ifstream in(file);
  int count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

// Polls every 20 ms and tests the condition before the deadline, so it is tried at least once. The
// steady clock keeps the wait right if the system time is changed.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds patience = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A cache folder that does not exist yet gives an empty list, since the error is ignored and the
// loop has nothing to visit.
std::vector<std::string> leftover_output_folders(const fs::path& cache) {
  std::vector<std::string> left;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(cache / "office-pdf", ignored)) {
    if (entry.path().filename().string().starts_with("tmp-")) left.push_back(entry.path().filename());
  }
  return left;
}

void write_sparse(const fs::path& file, std::uint64_t size) {
  Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out);
  // Growing the file with ftruncate sets its size without writing the bytes, so files of hundreds
  // of mebibytes cost next to nothing.
  ASSERT_EQ(::ftruncate(out.get(), static_cast<off_t>(size)), 0);
}

// Sets both access and modification time, in whole seconds; fractions are dropped.
void set_mtime(const fs::path& file, std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const struct timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

class OfficeConversionTest : public ::testing::Test {
 protected:
  OfficeConversionTest() {
    fs::create_directories(base / "home");
    setup.home = base / "home";
    // The cache folder is only named here; the conversion has to create it.
    setup.cache = base / "cache";
    // A loaded machine slows a real conversion far past the product's two minutes: the tests of
    // the real program look at what it gives, not how fast.
    setup.limit = 15min;
  }

  // Setup, queue and roots are the same for all calls of one test, so concurrent calls meet in one
  // queue, and the roots a conversion was given can serve its address afterwards.
  Expected<OfficeConversion> convert(const fs::path& path, bool force = false) {
    return convert_office_document(setup, queue, roots, path.string(), force);
  }

  TempFolder base;
  OfficeSetup setup;
  OfficeQueue queue;
  PreviewRoots roots;
};

constexpr const char* kRtf =
    "{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}\\f0\\pard Quenda converte este documento.\\par}";

TEST_F(OfficeConversionTest, a_real_document_converts_once_and_is_then_answered_from_the_cache) {
  ASSERT_TRUE(fs::exists(kRealSoffice)) << "LibreOffice is not installed";
  // The real program behind a wrapper that counts its runs.
  const fs::path runs = base / "runs";
  // The wrapper adds one line for each run, then exec puts the real program in its place with the
  // same arguments, so exit code and signals go straight to LibreOffice.
  write_script(base / "bin/soffice", "echo run >> '" + runs.string() + "'\nexec '" + kRealSoffice.string() + "' \"$@\"\n");
  // The wrapper's folder comes first so that it is found before an installed soffice; the rest of
  // PATH stays for what LibreOffice needs.
  ScopedPath path((base / "bin").string() + ":" + ::getenv("PATH"));
  // The ending is in capitals, so this also shows that the type check ignores case.
  const fs::path document = base.write("docs/Relatorio.RTF", kRtf);

  // Two calls at once: LibreOffice runs once, the second answers from what the first made.
  auto first = std::async(std::launch::async, [&] { return convert(document); });
  auto second = std::async(std::launch::async, [&] { return convert(document); });
  const OfficeConversion a = value_of(first.get());
  const OfficeConversion b = value_of(second.get());
  EXPECT_EQ(lines_in(runs), 1);
  // Which of the two calls runs first is up to the scheduler, so the check is only that exactly
  // one was answered from the cache.
  EXPECT_NE(a.cached, b.cached);
  EXPECT_EQ(a.url, b.url);
  EXPECT_EQ(a.pdf_path, b.pdf_path);

  const OfficeConversion again = value_of(convert(document));
  EXPECT_TRUE(again.cached);
  EXPECT_EQ(again.url, a.url);
  EXPECT_EQ(lines_in(runs), 1);
  EXPECT_GT(again.size, 0u);
  EXPECT_EQ(again.size, fs::file_size(again.pdf_path));
  EXPECT_TRUE(again.url.starts_with("preview://p")) << again.url;
  // The mark beside the PDF records when it was last used; pruning goes by its time.
  EXPECT_TRUE(fs::exists(fs::path(again.pdf_path).replace_extension(".touch")));
  EXPECT_TRUE(leftover_output_folders(*setup.cache).empty());

  // The answer's address is served by the preview scheme.
  host::SchemeResponse served = handle_preview_request(roots, again.url);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.content_type, "application/pdf");
  EXPECT_TRUE(testing::body_of(served).starts_with("%PDF"));

  // Force runs the program again although the PDF is there. The address stays the same, as it does
  // not depend on the run.
  const OfficeConversion forced = value_of(convert(document, true));
  EXPECT_FALSE(forced.cached);
  EXPECT_EQ(forced.url, a.url);
  EXPECT_EQ(lines_in(runs), 2);
}

TEST_F(OfficeConversionTest, a_spreadsheet_made_by_libreoffice_converts) {
  ASSERT_TRUE(fs::exists(kRealSoffice)) << "LibreOffice is not installed";
  const fs::path csv = base.write("planilhas/contas.csv", "mes,valor\njaneiro,10\nfevereiro,20\n");
  // The workbook is made by the real program, so the conversion is tried on a genuine file. This
  // run uses the same profile folder as the conversion, and LibreOffice locks a profile while it
  // is running, so it must have ended before convert is called.
  ProcessRun make;
  make.spec.command.program = kRealSoffice.string();
  make.spec.command.args = {"--headless", "--norestore", "--nologo", "--nolockcheck",
                            "-env:UserInstallation=" + libreoffice_profile_url(*setup.cache / "office-pdf/soffice-profile"),
                            "--convert-to", "xlsx", "--outdir", (base / "planilhas").string(), csv.string()};
  make.limit = 15min;
  const ProcessEnd made = run_process(std::move(make));
  // Exited says only that the program ended by itself, whatever its code, so the file is checked
  // separately.
  ASSERT_EQ(made.how, ProcessEnd::How::Exited) << made.failure << made.output;
  const fs::path workbook = base / "planilhas/contas.xlsx";
  ASSERT_TRUE(fs::exists(workbook)) << made.output;

  const OfficeConversion converted = value_of(convert(workbook));
  EXPECT_FALSE(converted.cached);
  EXPECT_TRUE(read_bytes(converted.pdf_path).starts_with("%PDF"));
  const OfficeConversion again = value_of(convert(workbook));
  EXPECT_TRUE(again.cached);
  EXPECT_EQ(again.url, converted.url);
}

TEST_F(OfficeConversionTest, documents_that_cannot_be_converted_are_refused_before_libreoffice_runs) {
  const fs::path runs = base / "runs";
  stand_in(base / "bin", "echo run >> '" + runs.string() + "'\nprintf '%%PDF-1.4' > \"$out/doc.pdf\"\n");
  ScopedPath path((base / "bin").string());
  setup.search = {};
  // A folder with an office ending: such documents can be packages, and they get a message of
  // their own.
  fs::create_directories(base / "Keynote.key");
  // One byte over the limit, and below it a file exactly at the limit, which must still convert.
  write_sparse(base / "grande.docx", kLargestOfficeDocument + 1);
  write_sparse(base / "limite.docx", kLargestOfficeDocument);
  // The link has the ending and its target has none, so the type must be taken from the path as
  // given.
  fs::create_symlink(base.write("sem-extensao", kRtf), base / "atalho.docx");
  base.write("notes.txt", "x");
  base.write("semextensao", "x");
  base.write("archive.docx.zip", "x");

  struct Case {
    std::string path;
    std::string code;
    std::string message;
  };
  // A name such as .docx is all name and no extension. That file does not exist, yet the answer is
  // unsupported and not a missing file, so the ending is checked before the disk is asked.
  const std::vector<Case> refused{
      {"", "invalid", i18n::tr("native.error.pathRelative")},
      {"docs/a.docx", "invalid", i18n::tr("native.error.pathRelative")},
      {(base / "notes.txt").string(), "unsupported", i18n::tr("native.error.officeUnsupported")},
      {(base / "semextensao").string(), "unsupported", i18n::tr("native.error.officeUnsupported")},
      {(base / "archive.docx.zip").string(), "unsupported", i18n::tr("native.error.officeUnsupported")},
      {(base / ".docx").string(), "unsupported", i18n::tr("native.error.officeUnsupported")},
      {(base / "Keynote.key").string(), "unsupported", i18n::tr("native.error.officePackage")},
      {(base / "grande.docx").string(), "too_large", i18n::tr("native.error.officeTooLarge")},
      {(base / "nada.docx").string(), "io", files::testing::io_message("native.error.fileNotFound", ENOENT)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    const CommandError error = failure_of(convert_office_document(setup, queue, roots, c.path, false));
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
  }
  EXPECT_EQ(lines_in(runs), 0);

  // At the limit, and through a link whose target has no extension, the document is converted.
  EXPECT_FALSE(value_of(convert(base / "limite.docx")).cached);
  EXPECT_FALSE(value_of(convert(base / "atalho.docx")).cached);
  EXPECT_EQ(lines_in(runs), 2);
}

TEST_F(OfficeConversionTest, libreoffice_gets_the_exact_arguments_and_environment) {
  const fs::path seen = base / "seen";
  // HOME and PATH go first, then one line for each argument; an argument split at a space would
  // show as an extra line.
  stand_in(base / "bin", "printf '%s\\n' \"$HOME\" \"$PATH\" > '" + seen.string() + "'\n" +
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + seen.string() + "'\n" +
                             "printf '%%PDF-1.4' > \"$out/doc.pdf\"\n");
  ScopedPath path((base / "bin").string());
  setup.search = {};
  // The space and the ç must be escaped in the profile address but stay as they are in the output
  // folder.
  setup.cache = base / "cache com espaço";
  const fs::path document = base.write("carta.odt", "x");
  ASSERT_TRUE(value_of(convert(document)).pdf_path.ends_with(".pdf"));

  std::ifstream in(seen);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Two lines of environment and ten arguments.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], setup.home->string());
  EXPECT_EQ(lines[1], files::tool_search_path(*setup.home));
  const fs::path cache = *setup.cache / "office-pdf";
  // The ç is two bytes in UTF-8, C3 and A7, and each is escaped by itself.
  EXPECT_EQ(lines[6], "-env:UserInstallation=file://" + base.path().string() + "/cache%20com%20espa%C3%A7o/office-pdf/soffice-profile");
  const std::vector<std::string> expected{"--headless", "--norestore", "--nologo", "--nolockcheck", lines[6], "--convert-to",
                                          "pdf", "--outdir", lines[10], document.string()};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), expected);
  // The process number is part of the folder's name, which keeps two running programs apart in one
  // cache.
  EXPECT_TRUE(lines[10].starts_with((cache / ("tmp-" + std::to_string(::getpid()) + "-")).string())) << lines[10];
  EXPECT_TRUE(fs::is_directory(cache / "soffice-profile"));
}

TEST_F(OfficeConversionTest, how_libreoffice_ends_decides_the_answer) {
  ScopedPath path((base / "bin").string());
  setup.search = {};
  // One second is enough for the scripts that end by themselves, and keeps the hanging one short.
  setup.limit = 1s;
  const fs::path document = base.write("apresentacao.pptx", "x");
  const fs::path pids = base / "pids";

  // A PDF written counts whatever the exit code.
  stand_in(base / "bin", "printf '%%PDF-1.4' > \"$out/doc.pdf\"\nexit 1\n");
  const OfficeConversion written = value_of(convert(document));
  EXPECT_FALSE(written.cached);
  EXPECT_EQ(read_bytes(written.pdf_path), "%PDF-1.4");

  struct Case {
    std::string body;
    std::string code;
    std::string message;
  };
  // A process killed by a signal has no exit code, so -1 is reported. The hanging script writes
  // its PDF before it waits, and still the answer is a timeout: an unfinished run does not count.
  const std::vector<Case> failures{
      {"exit 0\n", "io", i18n::tr("native.error.libreOfficeNoPdf", {{"code", 0}})},
      {"kill -9 $$\n", "io", i18n::tr("native.error.libreOfficeNoPdf", {{"code", -1}})},
      // A hang, with a child of its own in its group: both go at the limit.
      {"echo $$ > '" + pids.string() + "'\nsleep 1000 &\nprintf '%%PDF-1.4' > \"$out/doc.pdf\"\nwait\n", "timeout",
       i18n::tr("native.error.libreOfficeTimeout")},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.body);
    stand_in(base / "bin", c.body);
    // Force is needed here, since the PDF from the first run would otherwise answer from the
    // cache.
    const CommandError error = failure_of(convert(document, true));
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_TRUE(leftover_output_folders(*setup.cache).empty());
    // The failed runs leave the PDF made before in place.
    EXPECT_EQ(read_bytes(written.pdf_path), "%PDF-1.4");
  }
  // The script wrote its own process number, which is also the number of its group, as it was
  // started as the group's leader.
  const pid_t group = std::stoi(read_bytes(pids));
  // Signal 0 sends nothing and only asks whether the group exists; ESRCH means that no process of
  // it is left. Killed processes stay until they are reaped, so the question is repeated.
  EXPECT_TRUE(eventually([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }))
      << "a process of the timed-out group is still running";
}

TEST_F(OfficeConversionTest, without_libreoffice_a_cached_pdf_is_still_answered) {
  stand_in(base / "bin", "printf '%%PDF-1.4' > \"$out/doc.pdf\"\n");
  setup.search = {};
  const fs::path document = base.write("planilha.ods", "x");
  std::string url;
  {
    ScopedPath path((base / "bin").string());
    url = value_of(convert(document)).url;
  }
  ScopedPath path((base / "vazio").string());
  const OfficeConversion cached = value_of(convert(document));
  EXPECT_TRUE(cached.cached);
  EXPECT_EQ(cached.url, url);
  const std::string missing = i18n::tr("native.error.libreOfficeMissingLinux");
  // Two ways of needing the program: a forced run of a document whose PDF is cached, and a
  // document never converted before.
  for (const auto& [file, force] : {std::pair{document, true}, std::pair{base.write("outra.ods", "y"), false}}) {
    const CommandError error = failure_of(convert(file, force));
    EXPECT_EQ(error.code, "missing_tool");
    EXPECT_EQ(error.message, missing);
  }
}

TEST(OfficeCache, pruning_drops_the_least_recently_used_pdfs_down_to_the_limit) {
  constexpr std::uint64_t MiB = 1 << 20;
  const auto now = std::chrono::system_clock::now();
  TempFolder cache;
  // The three come to 560 MiB. Dropping velho leaves 260 MiB, which fits, so pruning stops there.
  write_sparse(cache / "velho.pdf", 300 * MiB);
  write_sparse(cache / "hoje.pdf", 250 * MiB);
  write_sparse(cache / "novo.pdf", 10 * MiB);
  cache.write("velho.touch", "");
  cache.write("hoje.touch", "");
  // The PDFs themselves were all written just now, so the times of the marks alone make velho
  // older than hoje.
  set_mtime(cache / "velho.touch", now - 24h);
  set_mtime(cache / "hoje.touch", now - 1h);
  // Without its mark, the new one is ordered by its own time, which is now.
  prune_office_cache(cache.path());
  EXPECT_FALSE(fs::exists(cache / "velho.pdf"));
  // The mark goes together with its PDF, or marks without a file would pile up.
  EXPECT_FALSE(fs::exists(cache / "velho.touch"));
  EXPECT_TRUE(fs::exists(cache / "hoje.pdf"));
  EXPECT_TRUE(fs::exists(cache / "hoje.touch"));
  EXPECT_TRUE(fs::exists(cache / "novo.pdf"));

  TempFolder full;
  // The two files add up to exactly the limit, and nothing may go, not even a.pdf, which is two
  // days old and would be the first in line.
  write_sparse(full / "a.pdf", kOfficeCacheLimit - 10 * MiB);
  write_sparse(full / "b.pdf", 10 * MiB);
  set_mtime(full / "a.pdf", now - 48h);
  prune_office_cache(full.path());
  EXPECT_TRUE(fs::exists(full / "a.pdf"));
  EXPECT_TRUE(fs::exists(full / "b.pdf"));
}

TEST(OfficeCache, keys_and_profile_addresses_have_their_fixed_forms) {
  // The key is a 64-bit hash of the path and the two numbers joined with bars; as hex it has 16
  // digits.
  EXPECT_EQ(office_cache_key("/a", 0, 0), hex16(fnv1a_64("/a|0|0")));
  EXPECT_EQ(office_cache_key("/a", 0, 0).size(), 16u);
  // Letters, digits, slash, colon, tilde, underscore, hyphen and dot stay as they are; the space
  // and the two bytes of ç are escaped.
  EXPECT_EQ(libreoffice_profile_url("/c/Perfil ~x_y-z.1:ç"), "file:///c/Perfil%20~x_y-z.1:%C3%A7");
  // A path without a leading slash gets one, so its first part is not read as the host of the
  // address.
  EXPECT_EQ(libreoffice_profile_url("rel"), "file:///rel");
}

}  // namespace
}  // namespace quenda::preview
