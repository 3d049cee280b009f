// What the file commands answer where the user lacks a permission. Root passes every check, so
// run as root these cases run again in a child of this program under an unprivileged user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/process.h"
#include "support.h"
#include "workspace/files/entries.h"
#include "workspace/files/listing.h"
#include "workspace/files/operations.h"
#include "workspace/files/read.h"
#include "workspace/files/write.h"

namespace quenda::files {
namespace {

using namespace testing;

// The uid and gid of "nobody".
constexpr const char* kUnprivileged = "65534";

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and inside a helper
// the test would go on.
#define SKIP_AS_ROOT() \
  if (::geteuid() == 0) GTEST_SKIP() << "root passes every permission check; the unprivileged run covers this"

TEST(FilesDenied, an_entry_in_a_folder_without_search_permission_is_denied) {
  SKIP_AS_ROOT();
  TempFolder temp;
  const fs::path file = temp.write("closed/a.txt", "x");
  // Without the execute bit the folder's names can be listed, but nothing in it can be reached by
  // path, not even for a stat.
  fs::permissions(temp / "closed", fs::perms::owner_read | fs::perms::owner_write);
  const CommandError stat = failure_of(stat_path(file.string()));
  EXPECT_EQ(stat.code, "denied");
  // The code is "denied" throughout, while the message names the step that failed, so each command
  // is checked against its own text.
  EXPECT_EQ(stat.message, io_message("native.error.readFile", EACCES));
  const CommandError read = failure_of(read_text_file(file.string()));
  EXPECT_EQ(read.code, "denied");
  EXPECT_EQ(read.message, io_message("native.error.openFile", EACCES));
  // Not knowable, so not refused as existing; making it is what fails.
  const CommandError made = failure_of(create_file((temp / "closed" / "b.txt").string()));
  EXPECT_EQ(made.code, "denied");
  EXPECT_EQ(made.message, io_message("native.error.createFile", EACCES));
}

TEST(FilesDenied, unreadable_files_and_folders_are_denied) {
  SKIP_AS_ROOT();
  TempFolder temp;
  const fs::path file = temp.write("secret.txt", "x");
  fs::permissions(file, fs::perms::none);
  EXPECT_EQ(failure_of(read_text_file(file.string())).code, "denied");
  EXPECT_EQ(failure_of(read_file_bytes(file.string())).code, "denied");
  fs::create_directories(temp / "unlisted");
  // The reverse of a folder without search permission: paths through it work, but its names cannot
  // be read.
  fs::permissions(temp / "unlisted", fs::perms::owner_exec);
  const CommandError listed = failure_of(list_dir((temp / "unlisted").string(), std::nullopt));
  EXPECT_EQ(listed.code, "denied");
  EXPECT_EQ(listed.message, io_message("native.error.listFolder", EACCES));
}

TEST(FilesDenied, a_read_only_folder_refuses_new_entries_and_moves) {
  SKIP_AS_ROOT();
  TempFolder temp;
  temp.write("locked/a.txt", "a");
  // Mode 0555 allows listing and entering but no change to the folder's entries. Creating and
  // renaming are such changes, so the permissions of a.txt itself do not matter.
  fs::permissions(temp / "locked", fs::perms(0555));
  EXPECT_EQ(failure_of(create_dir((temp / "locked" / "new").string())).message,
            io_message("native.error.createFolder", EACCES));
  EXPECT_EQ(failure_of(rename_entry((temp / "locked" / "a.txt").string(), (temp / "locked" / "b.txt").string())).message,
            io_message("native.error.move", EACCES));
  EXPECT_EQ(read_bytes(temp / "locked" / "a.txt"), "a");
}

// No new file can be made beside it, so the file itself is written, as it is: same file, new text.
TEST(FilesDenied, a_writable_file_in_a_read_only_folder_is_saved_in_place) {
  SKIP_AS_ROOT();
  TempFolder temp;
  const fs::path file = temp.write("locked/a.txt", "old content");
  fs::permissions(temp / "locked", fs::perms(0555));
  // The inode number tells the two ways of saving apart: a new file moved over the old one would
  // bring another number, writing in place keeps it.
  struct stat before {};
  ::stat(file.c_str(), &before);
  const SavedFile saved = value_of(write_text_file(file.string(), "new", std::nullopt));
  EXPECT_EQ(saved.size, 3u);
  // The old text is 11 bytes long. Without cutting the file short, the 3 new bytes would leave
  // "new content".
  EXPECT_EQ(read_bytes(file), "new");
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(FilesDenied, a_read_only_file_is_not_replaced_though_its_folder_allows_it) {
  SKIP_AS_ROOT();
  TempFolder temp;
  const fs::path file = temp.write("a.txt", "keep");
  // Moving a new file over this one needs write permission on the folder alone and would succeed,
  // so the refusal has to come from the file's own mode.
  fs::permissions(file, fs::perms(0444));
  const CommandError error = failure_of(write_text_file(file.string(), "new", std::nullopt));
  EXPECT_EQ(error.code, "denied");
  EXPECT_EQ(error.message, io_message("native.error.save", EACCES));
  EXPECT_EQ(read_bytes(file), "keep");
  EXPECT_EQ(mode_of(file), 0444u);
}

TEST(FilesDenied, root_runs_the_cases_again_as_an_unprivileged_user) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the cases ran as they are";
  std::error_code error;
  // The link leads to the running test program, which is started again below.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  ASSERT_FALSE(error) << error.message();
  ProcessRun run;
  run.spec.command.program = "setpriv";
  // Root's supplementary groups are cleared too, since they could still grant access. The filter
  // leaves this test out, because in the child it would skip itself and trip the check for skipped
  // cases.
  run.spec.command.args = {std::string("--reuid=") + kUnprivileged, std::string("--regid=") + kUnprivileged,
                           "--clear-groups", "--", self.string(), "--gtest_filter=FilesDenied.*-*root_runs*"};
  // A folder any user can enter, whatever folder the tests were started in.
  run.spec.folder = "/";
  run.spec.errors = ChildStream::Pipe;
  run.limit = std::chrono::minutes(5);
  const ProcessEnd end = run_process(std::move(run));
  ASSERT_EQ(end.how, ProcessEnd::How::Exited) << end.failure << end.errors;
  EXPECT_EQ(end.code, 0) << end.output << end.errors;
  // An exit code of 0 alone would also come from a filter that matched nothing. The number is that
  // of the cases above and has to change with them.
  EXPECT_NE(end.output.find("[  PASSED  ] 5 tests"), std::string::npos) << end.output;
  EXPECT_EQ(end.output.find("SKIPPED"), std::string::npos) << end.output;
}

}  // namespace
}  // namespace quenda::files
