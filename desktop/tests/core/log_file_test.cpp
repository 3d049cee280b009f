// The log file at start: rotation at the 5 MiB boundary and standard error appended to app.log.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/log_file.h"
#include "lib/log.h"
#include "support/temp_home.h"

namespace quenda {
namespace {

using testing::read_file;
using testing::TempHome;
using testing::write_file;

// Exercises the log file on real files: when it is rotated to app.log.1, and what reaches it once
// standard error has been redirected. Rotation is tested in this process, while redirection runs
// through in_child, because it replaces the standard error of the whole process. The parent then
// judges the result by reading the files the child left.
TEST(LogFile, rotates_only_above_five_mebibytes) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  // A file of exactly the limit stays and one byte more moves it, so the comparison is strictly
  // greater.
  for (const Case c : {Case{kLogRotateBytes, false}, Case{kLogRotateBytes + 1, true}, Case{0, false}}) {
    TempHome home;
    const auto log = home.path() / "app.log";
    write_file(home.path() / "app.log.1", "older backup");
    write_file(log, std::string(c.size, 'x'));
    rotate_log_if_large(log);
    EXPECT_EQ(std::filesystem::exists(log), !c.rotated) << c.size;
    // Without rotation the older backup keeps its 12 bytes; with it, the backup is replaced by the
    // full old log.
    EXPECT_EQ(std::filesystem::file_size(home.path() / "app.log.1"), c.rotated ? c.size : 12u) << c.size;
  }
}

// Runs `body` in a child process whose standard error is a pipe, as under a desktop launcher.
int in_child(const std::function<void()>& body) {
  // The child leaves through _exit, so it does not run the parent's exit handlers or flush its
  // copied buffers. Its exit code is 0 once the body returns, so test expectations inside the body
  // would not reach the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(90);
    ::dup2(fds[1], STDERR_FILENO);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which no normal exit can return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LogFile, standard_error_is_appended_to_app_log_after_rotation) {
  TempHome home;
  const auto logs = home.path() / "data" / "logs";
  // One byte over the limit, so the first redirect must rotate before it opens the new app.log.
  write_file(logs / "app.log", std::string(kLogRotateBytes + 1, 'x'));
  ASSERT_EQ(in_child([&] {
              redirect_stderr_to_log(logs);
              log_line("Quenda 0.2.5 iniciado, pid 1");
            }),
            0);
  const std::string text = read_file(logs / "app.log");
  EXPECT_TRUE(text.starts_with("[")) << text;
  EXPECT_NE(text.find("] Quenda 0.2.5 iniciado, pid 1\n"), std::string::npos) << text;
  EXPECT_EQ(std::filesystem::file_size(logs / "app.log.1"), kLogRotateBytes + 1);

  // The second start finds a small log, so it must append after the first line instead of rotating
  // or truncating.
  ASSERT_EQ(in_child([&] {
              redirect_stderr_to_log(logs);
              log_raw("segunda\n");
            }),
            0);
  EXPECT_TRUE(read_file(logs / "app.log").ends_with("iniciado, pid 1\nsegunda\n"));
}

TEST(LogFile, unknown_or_unusable_folder_leaves_standard_error_alone) {
  TempHome home;
  // A plain file as the parent makes the logs folder impossible to create.
  write_file(home.path() / "blocked", "x");
  ASSERT_EQ(in_child([&] {
              redirect_stderr_to_log(home.path() / "blocked" / "logs");
              redirect_stderr_to_log(std::nullopt);
            }),
            0);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "blocked" / "logs"));
}

}  // namespace
}  // namespace quenda
