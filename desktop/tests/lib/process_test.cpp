// The runner of outside programs: output read while the program runs, a cap, a deadline that takes
// the whole process group, one reap, and nothing of this process's signal settings, descriptors or
// AppImage environment passed on.
#include "lib/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace quenda {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Owns one folder under the system's temporary folder and removes the whole tree when it goes out
// of scope. Copying is deleted because two owners would remove the same tree.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "quenda-process-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, which is why `pattern` is a mutable string
    // and is turned into a path only after the call. On failure the path stays empty.
    path_ = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
  }
  ~TempFolder() {
    std::error_code ignored;
    // The overload with an error code reports filesystem errors through `ignored`, so the
    // destructor does not throw for them.
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls every 10 ms. The condition is tested before the clock, so one that already holds returns
// without sleeping, and one that comes true during the last sleep still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Gone, or a zombie nobody has reaped yet (it has ended all the same).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The line reads like "42 (sh) Z 1". The name in parentheses may itself contain ")" or spaces,
  // so the last ")" is the one to look for: here it is at index 6, and the state letter is at 8.
  const std::size_t close = text.rfind(')');
  // Text that came back empty or cut short counts as not gone, so callers that expect an end poll
  // this through eventually().
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The process id a shell script wrote into `file`, once it is there.
pid_t written_pid(const fs::path& file) {
  std::string text;
  // echo ends the number with a newline, so waiting for it keeps a half-written number from being
  // parsed. If nothing arrives in time, stoi throws on the empty text.
  eventually([&] {
    text = read_text(file);
    return !text.empty() && text.back() == '\n';
  });
  return static_cast<pid_t>(std::stoi(text));
}

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// line: "a\nb\n" gives two entries, while "a\n\nb" gives three.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> split;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    split.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return split;
}

// Standard error is piped so that tests can compare it or print it when they fail. The 30 s limit
// is far above what these scripts need, so a test about deadlines sets its own.
ProcessRun shell(std::string script) {
  ProcessRun run;
  run.spec.command.program = "/bin/sh";
  run.spec.command.args = {"-c", std::move(script)};
  run.spec.errors = ChildStream::Pipe;
  run.limit = 30s;
  return run;
}

// For tests that drive a Process directly: no limit is attached and the streams keep their
// defaults, so a test that wants to read output asks for the pipe itself.
ProcessSpec shell_spec(std::string script) {
  ProcessSpec spec;
  spec.command.program = "sh";
  spec.command.args = {"-c", std::move(script)};
  return spec;
}

Process started(ProcessSpec spec) {
  auto outcome = Process::start(std::move(spec));
  // ADD_FAILURE records the reason but does not return. The std::get below then throws, because
  // the variant holds the string, and that ends the test.
  if (auto* failure = std::get_if<std::string>(&outcome)) ADD_FAILURE() << *failure;
  return std::get<Process>(std::move(outcome));
}

TEST(ProcessRunner, output_larger_than_a_pipe_is_read_while_the_program_runs) {
  // 300 KB on each stream before the program ends: a reader that waited for the end would stall.
  const ProcessEnd end = run_process(shell("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2"));
  ASSERT_EQ(end.how, ProcessEnd::How::Exited);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.output, std::string(300'000, 'a'));
  EXPECT_EQ(end.errors, std::string(300'000, 'b'));
}

TEST(ProcessRunner, input_is_written_and_closed_and_exit_codes_come_back) {
  // cat returns only at end of input, so code 3 can be reached only if the runner closes its write
  // end after the last byte.
  ProcessRun run = shell("cat; exit 3");
  run.input = "line one\nline two\n";
  const ProcessEnd end = run_process(std::move(run));
  ASSERT_EQ(end.how, ProcessEnd::How::Exited);
  EXPECT_EQ(end.code, 3);
  EXPECT_EQ(end.output, "line one\nline two\n");
}

TEST(ProcessRunner, a_program_that_leaves_its_input_unread_does_not_kill_this_process) {
  ProcessRun run = shell("exec true");
  // 4 MiB cannot fit in the pipe, so the runner is still writing when `true` exits. Writing to a
  // pipe without a reader raises SIGPIPE, whose default action would end the test program.
  run.input = std::string(4 << 20, 'x');
  const ProcessEnd end = run_process(std::move(run));
  EXPECT_EQ(end.how, ProcessEnd::How::Exited);
  EXPECT_EQ(end.code, 0);
}

TEST(ProcessRunner, output_past_the_cap_kills_the_program) {
  // This program never ends by itself. TooMuchOutput rather than TimedOut shows that the cap
  // stopped it, not the 30 s limit.
  ProcessRun run = shell("exec cat /dev/zero");
  run.output_cap = 100'000;
  const ProcessEnd end = run_process(std::move(run));
  EXPECT_EQ(end.how, ProcessEnd::How::TooMuchOutput);
  EXPECT_LE(end.output.size(), 100'000u);
}

TEST(ProcessRunner, the_deadline_kills_the_program_and_what_it_started) {
  TempFolder folder;
  const fs::path pid_file = folder.path() / "pid";
  // $! is the process id of the background sleep. exec then turns the shell itself into the second
  // sleep, so the runner's direct child and the process in the file are different ones.
  ProcessRun run = shell("sleep 300 & echo $! > " + pid_file.string() + "; exec sleep 300");
  run.limit = 300ms;
  const ProcessEnd end = run_process(std::move(run));
  EXPECT_EQ(end.how, ProcessEnd::How::TimedOut);
  const pid_t grandchild = written_pid(pid_file);
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST(ProcessRunner, what_a_program_leaves_running_when_it_ends_goes_with_it) {
  TempFolder folder;
  const fs::path pid_file = folder.path() / "pid";
  // The leftover keeps the output pipe open; the runner must not wait for it.
  const ProcessEnd end = run_process(shell("sleep 300 & echo $! > " + pid_file.string() + "; echo done"));
  // The leftover sleeps for 300 s and the limit is 30 s, so a runner waiting for end of file on
  // the pipe would report TimedOut here.
  ASSERT_EQ(end.how, ProcessEnd::How::Exited);
  EXPECT_EQ(end.output, "done\n");
  const pid_t leftover = written_pid(pid_file);
  EXPECT_TRUE(eventually([&] { return process_gone(leftover); }));
}

TEST(ProcessRunner, the_program_gets_default_signal_dispositions_its_own_group_and_folder) {
  TempFolder folder;
  // An ignored signal stays ignored across exec, unlike a handler, so SIGUSR1 would reach the
  // program ignored unless the runner resets it. `previous` puts this process's own setting back
  // afterwards.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGUSR1, &ignore, &previous);
  // Prints four lines: the ignored-signal mask that grep inherited from the shell, the shell's
  // process group (fifth field of stat), the shell's own id, and its folder. A group leader's
  // group id equals its process id.
  ProcessRun run = shell("grep SigIgn /proc/self/status; cut -d' ' -f5 /proc/$$/stat; echo $$; pwd");
  // `folder_fd` stays the owner, since the spec gets only the number; it must remain open until
  // run_process returns.
  Fd folder_fd(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  run.spec.folder_fd = folder_fd.get();
  const ProcessEnd end = run_process(std::move(run));
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_EQ(end.how, ProcessEnd::How::Exited) << end.errors;
  const std::vector<std::string_view> lines = lines_of(end.output);
  ASSERT_EQ(lines.size(), 4u) << end.output;
  EXPECT_EQ(lines[0], "SigIgn:\t0000000000000000") << "SIGPIPE and SIGUSR1 are ignored here, not there";
  EXPECT_EQ(lines[1], lines[2]) << "the program leads a process group of its own";
  EXPECT_EQ(fs::path(lines[3]), fs::canonical(folder.path()));
}

TEST(ProcessRunner, a_program_that_cannot_start_says_why) {
  // One absolute path and one bare name that has to be searched for: both must end as NotStarted
  // with the program named in the message.
  for (const char* program : {"/nonexistent/program", "quenda-no-such-program"}) {
    ProcessRun run;
    run.spec.command.program = program;
    const ProcessEnd end = run_process(std::move(run));
    EXPECT_EQ(end.how, ProcessEnd::How::NotStarted);
    EXPECT_NE(end.failure.find(program), std::string::npos) << end.failure;
  }
  // The shell itself exists, so the missing folder is all that can prevent this start.
  ProcessRun missing_folder = shell("true");
  missing_folder.spec.folder = "/nonexistent/folder";
  EXPECT_EQ(run_process(std::move(missing_folder)).how, ProcessEnd::How::NotStarted);
}

// A bare name is found on the PATH the child gets, in the folder given by path; the standard
// streams not piped are the null device, so a reader of its input ends at once; the AppImage
// runtime's variables never reach it; only the three standard streams are open in it.
TEST(ProcessRunner, runs_by_name_in_its_folder_with_null_streams_and_a_clean_environment) {
  TempFolder folder;
  const fs::path tools = folder.path() / "tools";
  fs::create_directories(tools);
  {
    // The inner block closes the stream before the run: that flushes the script, and Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream script(tools / "quenda-probe");
    // "${APPDIR-unset}" without a colon falls back only when the variable is absent; one passed on
    // as empty would print "appdir=".
    script << "#!/bin/sh\npwd; cat; echo \"appdir=${APPDIR-unset}\"; echo lost >&2\n";
  }
  fs::permissions(tools / "quenda-probe", fs::perms::owner_all);
  ::setenv("APPDIR", "/tmp/quenda-appdir", 1);
  ::setenv("APPIMAGE", "/tmp/quenda.AppImage", 1);
  ProcessRun run;
  run.spec.command.program = "quenda-probe";
  // `tools` is on this PATH alone, so finding the probe proves that the child's PATH is searched.
  // The other two folders are there for cat.
  run.spec.command.set_env("PATH", tools.string() + ":/usr/bin:/bin");
  run.spec.folder = folder.path();
  run.limit = 30s;
  const ProcessEnd end = run_process(std::move(run));
  ::unsetenv("APPDIR");
  ::unsetenv("APPIMAGE");
  ASSERT_EQ(end.how, ProcessEnd::How::Exited) << end.failure;
  const std::vector<std::string_view> lines = lines_of(end.output);
  ASSERT_EQ(lines.size(), 2u) << end.output;
  EXPECT_EQ(fs::path(lines[0]), fs::canonical(folder.path()));
  EXPECT_EQ(lines[1], "appdir=unset");
  // The script did write "lost", but to a stream that was not piped, so nothing was collected.
  EXPECT_TRUE(end.errors.empty());

  // This process holds descriptors without close-on-exec; none reaches the child.
  Fd inheritable(::open("/dev/null", O_RDONLY));
  ProcessRun listing;
  listing.spec.command.program = "ls";
  listing.spec.command.args = {"/proc/self/fd"};
  const ProcessEnd listed = run_process(std::move(listing));
  ASSERT_EQ(listed.how, ProcessEnd::How::Exited) << listed.failure;
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_EQ(listed.output, "0\n1\n2\n3\n");
}

TEST(ProcessRunner, a_deadline_wait_returns_while_the_program_still_runs) {
  Process process = started(shell_spec("exec sleep 300"));
  EXPECT_FALSE(process.wait_until(std::chrono::steady_clock::now() + 200ms));
  EXPECT_FALSE(process_gone(process.pid())) << "the wait ended the program instead of giving up";
  process.kill_group();
  // Waiting reports the end but leaves the exit status to be collected by reap().
  EXPECT_TRUE(process.wait_until(std::chrono::steady_clock::now() + 60s));
  const std::optional<ChildExit> exit = process.reap();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, "SIGKILL");
  // The system hands out an exit status once, so the second call has to answer from the stored
  // result.
  EXPECT_EQ(process.reap()->code, exit->code) << "a second reap answers the first one's outcome";
}

TEST(ProcessRunner, a_grandchild_dies_with_the_group) {
  TempFolder folder;
  const fs::path pid_file = folder.path() / "pid";
  pid_t grandchild = 0;
  {
    Process process = started(shell_spec("sleep 300 & echo $! > " + pid_file.string() + "; exec sleep 300"));
    grandchild = written_pid(pid_file);
    EXPECT_FALSE(process_gone(grandchild));
    // A shell without job control keeps background jobs in its own process group, so the signal
    // reaches the inner sleep as well.
    process.kill_group();
    EXPECT_TRUE(process.wait_until(std::chrono::steady_clock::now() + 60s));
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
  }
  // A process that goes away unreaped takes its group with it.
  const fs::path second_file = folder.path() / "second";
  {
    Process process = started(shell_spec("sleep 300 & echo $! > " + second_file.string() + "; exec sleep 300"));
    // The id has to be read inside the block: leaving it kills the group, perhaps before the shell
    // has written the file.
    grandchild = written_pid(second_file);
  }
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST(ProcessRunner, piped_output_reaches_the_caller_as_a_stream) {
  ProcessSpec spec = shell_spec("echo one; echo two >&2");
  spec.output = ChildStream::Pipe;
  spec.errors = ChildStream::Pipe;
  Process process = started(std::move(spec));
  ASSERT_TRUE(process.output());
  ASSERT_TRUE(process.errors());
  EXPECT_FALSE(process.input()) << "input not asked for is the null device";
  // Waiting before reading works only because four bytes fit in each pipe's buffer; they stay
  // readable after the writer has ended. Larger output would block the program and this wait would
  // run out.
  ASSERT_TRUE(process.wait_until(std::chrono::steady_clock::now() + 60s));
  const std::optional<ChildExit> exit = process.reap();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0u);
  char buffer[16] = {};
  EXPECT_EQ(::read(process.output().get(), buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string_view(buffer, 4), "one\n");
  EXPECT_EQ(::read(process.errors().get(), buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string_view(buffer, 4), "two\n");
}

}  // namespace
}  // namespace quenda
