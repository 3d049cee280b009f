// Bounded reads of files other programs write, appends that never go through a link or into a
// FIFO, damaged files kept aside, stale temporaries swept, and folder listings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "lib/atomic_file.h"
#include "lib/damaged_file.h"
#include "lib/dir_paths.h"
#include "lib/read_file.h"
#include "stderr_capture.h"

namespace quenda {
namespace {

namespace fs = std::filesystem;

// A uniquely named temporary folder that is deleted with all its content when the object goes out
// of scope, so tests running at once do not meet each other's files.
class Folder {
 public:
  Folder() {
    // A mutable string is needed because mkdtemp writes the chosen name over the X characters in
    // place.
    std::string pattern = (fs::temp_directory_path() / "quenda-files-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    // The overload taking an error code does not report failures by throwing, which would end the
    // program if it happened in a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  // The stream is a temporary, closed and flushed at the end of its statement, so the bytes are in
  // the file before the path is returned. An existing file of that name is replaced.
  fs::path write(const char* name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
    return path_ / name;
  }

 private:
  fs::path path_;
};

TEST(ReadRegularFile, only_a_regular_file_within_the_limit_is_read) {
  Folder folder;
  const fs::path small = folder.write("small", "hello");
  // Nothing has this FIFO open for writing, so an ordinary blocking open for reading would hang
  // the test.
  const fs::path fifo = folder.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = folder.path() / "link";
  fs::create_symlink(small, link);

  // The content "hello" is 5 bytes: a limit of 5 returns it whole, a limit of 4 gives EFBIG, and a
  // limit of 3 with tail set returns the last three bytes, "llo". A row with empty options uses
  // the defaults, under which a link is followed.
  const struct {
    const char* name;
    fs::path path;
    RegularFileRead how;
    std::optional<std::string> bytes;
    int error;
  } cases[] = {
      {"regular", small, {}, "hello", 0},
      {"at_the_limit", small, {.limit = 5}, "hello", 0},
      {"past_the_limit", small, {.limit = 4}, std::nullopt, EFBIG},
      {"tail_of_a_larger_file", small, {.limit = 3, .tail = true}, "llo", 0},
      {"fifo_never_blocks", fifo, {}, std::nullopt, EINVAL},
      {"folder", folder.path(), {}, std::nullopt, EISDIR},
      {"missing", folder.path() / "none", {}, std::nullopt, ENOENT},
      {"link_followed", link, {}, "hello", 0},
      {"link_refused", link, {.follow_links = false}, std::nullopt, ELOOP},
      {"device", "/dev/zero", {}, std::nullopt, EINVAL},
  };
  for (const auto& c : cases) {
    // Either bytes or a non-zero error comes back, and a failed read leaves bytes without a value
    // instead of an empty string.
    const RegularFileBytes read = read_regular_file(c.path, c.how);
    EXPECT_EQ(read.bytes, c.bytes) << c.name;
    EXPECT_EQ(read.error, c.error) << c.name;
  }
}

TEST(ReadRegularFile, a_file_the_user_may_not_read_says_so) {
  // Permission bits do not stop root, so the expected EACCES could not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Folder folder;
  const fs::path secret = folder.write("secret", "x");
  fs::permissions(secret, fs::perms::none);
  EXPECT_EQ(read_regular_file(secret).error, EACCES);
}

// Reads in binary mode to the end. A file that cannot be opened gives an empty string, the same as
// an empty file.
std::string content_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(OpenForAppend, a_link_fifo_or_device_in_place_of_the_file_is_never_written_through) {
  Folder folder;
  // A second folder holds the link's target, so writing through the link would change a file
  // outside the one being tested.
  Folder outside;
  const fs::path target = outside.write("target", "outside");
  // The mode is set outright instead of being left to the umask, because it is compared again at
  // the end to show that the refused open did not apply 0600 to the target.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink(target, folder.path() / "link");
  fs::create_symlink("/dev/zero", folder.path() / "zero");
  ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(folder.path() / "folder");
  folder.write("regular", "old ");

  // The entry "zero" is a link to a device, so it is refused as a link with ELOOP before the kind
  // of its target counts. Only "regular" and "new" may open, and "new" does not exist beforehand.
  const struct {
    const char* name;
    int error;
  } cases[] = {{"link", ELOOP}, {"zero", ELOOP}, {"fifo", EINVAL}, {"folder", EISDIR}, {"regular", 0}, {"new", 0}};
  for (const auto& c : cases) {
    RegularFile file = open_regular_file_for_append(folder.path() / c.name, 0600);
    EXPECT_EQ(file.error, c.error) << c.name;
    // A descriptor is held exactly when the error is 0, so callers may test either one.
    EXPECT_EQ(static_cast<bool>(file.fd), c.error == 0) << c.name;
    if (file.fd) {
      ASSERT_EQ(::write(file.fd.get(), "new", 3), 3) << c.name;
    }
  }
  // The 3 bytes land after the existing 4, which shows that opening neither truncates the file nor
  // starts at its beginning.
  EXPECT_EQ(content_of(folder.path() / "regular"), "old new");
  EXPECT_EQ(content_of(folder.path() / "new"), "new");
  EXPECT_EQ(fs::status(folder.path() / "new").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(content_of(target), "outside");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // A FIFO with a reader waiting is refused too, and the reader sees no writer.
  const int reader = ::open((folder.path() / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // With a reader present, opening a FIFO for writing can succeed, so the refusal has to rest on
  // the kind of file and not on the lack of a reader.
  EXPECT_EQ(open_regular_file_for_append(folder.path() / "fifo", 0600).error, EINVAL);
  ::close(reader);
}

// Runs the set-aside five times on one path, which also requires that copies made in quick
// succession do not overwrite one another too early.
TEST(DamagedFile, an_unreadable_file_is_kept_aside_with_the_newest_few_copies) {
  Folder folder;
  const fs::path file = folder.path() / "preferences.json";
  StderrCapture log;
  for (int i = 0; i < 5; ++i) {
    folder.write("preferences.json", "copy " + std::to_string(i));
    const std::optional<fs::path> aside = set_damaged_file_aside(file, "conteudo invalido");
    ASSERT_TRUE(aside);
    // Checked at once, since a later round may delete this copy.
    EXPECT_EQ(content_of(*aside), "copy " + std::to_string(i));
    EXPECT_FALSE(fs::exists(file));
  }
  const std::string said = log.finish();
  EXPECT_NE(said.find(file.string() + " ilegivel (conteudo invalido): guardado como preferences.json.damaged-"),
            std::string::npos)
      << said;
  std::set<std::string> kept;
  // Contents are collected instead of names, because the part of the name after "damaged-" varies
  // from run to run.
  for (const auto& entry : fs::directory_iterator(folder.path())) kept.insert(content_of(entry.path()));
  // Of the five copies, 0 and 1 were dropped and the three newest stay. The set also shows that
  // nothing else is left in the folder.
  EXPECT_EQ(kept, (std::set<std::string>{"copy 2", "copy 3", "copy 4"}));
}

TEST(StaleTemporaries, only_old_regular_temporaries_of_the_writer_are_removed) {
  Folder folder;
  // A finished atomic write leaves just its target, so kept.json adds no temporary of its own to
  // the count.
  ASSERT_EQ(write_file_atomic(folder.path() / "kept.json", "{}"), std::nullopt);
  const std::string stale = std::string(kTemporaryPrefix) + "state.json.77.0" + std::string(kTemporarySuffix);
  const std::string fresh = std::string(kTemporaryPrefix) + "state.json.78.0" + std::string(kTemporarySuffix);
  const std::string linked = std::string(kTemporaryPrefix) + "link.json.79.0" + std::string(kTemporarySuffix);
  // As old as the stale file and similar in shape, but not built from the writer's prefix and
  // suffix, so its name alone must save it.
  const std::string other = ".state.json.77.0.tmp";
  for (const std::string& name : {stale, fresh, other}) folder.write(name.c_str(), "x");
  fs::create_symlink(folder.path() / "kept.json", folder.path() / linked);
  fs::create_directory(folder.path() / (std::string(kTemporaryPrefix) + "dir" + std::string(kTemporarySuffix)));
  // The sweep compares file times with this moment; the margins of one hour either side keep the
  // outcome clear of whole-second rounding.
  const std::time_t started = std::time(nullptr);
  const auto before = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const std::string& name : {stale, other}) fs::last_write_time(folder.path() / name, before);
  fs::last_write_time(folder.path() / fresh, fs::file_time_type::clock::now() + std::chrono::hours(1));

  StderrCapture log;
  // One removal out of six entries: the others survive by being newer, a link, a folder, or not
  // named like a temporary.
  EXPECT_EQ(remove_stale_temporaries(folder.path(), started), 1u);
  EXPECT_NE(log.finish().find("temporario antigo removido: " + (folder.path() / stale).string()), std::string::npos);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder.path())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"kept.json", fresh, linked, other,
                                         std::string(kTemporaryPrefix) + "dir" + std::string(kTemporarySuffix)}));
}

TEST(ListDirPaths, newest_folder_first_and_only_folders) {
  Folder folder;
  fs::create_directory(folder.path() / "2024");
  fs::create_directory(folder.path() / "2025");
  folder.write("x", "file");
  // The link leads to a real folder and bears the highest year, yet it must not be listed.
  fs::create_symlink(folder.path() / "2025", folder.path() / "2026");
  EXPECT_EQ(list_dir_paths(folder.path()), (std::vector<fs::path>{folder.path() / "2025", folder.path() / "2024"}));
  // A folder that does not exist yields an empty list instead of an exception.
  EXPECT_TRUE(list_dir_paths(folder.path() / "missing").empty());
}

}  // namespace
}  // namespace quenda
