// A session's whole life in the real program's Terminals view, as a person has it: opened through
// the new-session flow in a folder picked in the system's folder dialog, answering a command, and
// closed through its menu: at once when idle, after the close dialog naming the program that runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "program_window.h"
#include "support/page_script.h"
#include "terminal_view.h"

namespace {

using namespace window_testing;

// The page once the last session is gone.
constexpr std::string_view kNoSessions = "document.querySelector('#view-terminais.terminais-page--empty') !== null";

// A process's command line; empty when it is gone or unreadable. Processes end while /proc is
// walked, and a read of a vanished one fails with ESRCH, so the read is plain and error-tolerant.
std::string command_line_of(const std::filesystem::path& process) {
  const int fd = ::open((process / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string line;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) line.append(chunk, static_cast<size_t>(got));
  ::close(fd);
  return line;
}

// Whether some process runs with exactly this command line.
bool process_runs(const std::vector<std::string>& command) {
  std::string wanted;
  for (const auto& word : command) wanted += word + '\0';
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    if (command_line_of(entry.path()) == wanted) return true;
  }
  return false;
}

bool open_session_menu(ProgramWindow& window, const std::string& name) {
  return click_button(window, "#view-terminais", "Ações de " + name, "document.querySelector('.terminais-menu') !== null");
}

TEST(NewSession, opens_in_the_picked_folder_answers_and_closes_from_its_menu) {
  auto& window = program();
  const auto folder = window.home() / "ola";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(open_session_through_picker(window, folder));

  ASSERT_TRUE(focus_terminal(window));
  ASSERT_TRUE(window.type("echo hello", {"Return"}));
  const auto screen = wait_for_line(window, "hello");
  ASSERT_NE(std::find(screen.begin(), screen.end(), "hello"), screen.end()) << describe(screen);

  // Nothing runs in the shell: the menu closes the session without asking.
  ASSERT_TRUE(open_session_menu(window, "ola"));
  EXPECT_TRUE(click_button(window, ".terminais-menu", "Encerrar sessão", std::string(kNoSessions)))
      << window.page("return document.querySelector('#view-terminais')?.innerText ?? ''");
  EXPECT_EQ(window.page("return document.querySelector('.terminais-dialog') !== null"), false);
}

TEST(NewSession, closing_while_a_program_runs_asks_naming_it_then_ends_it) {
  auto& window = program();
  const auto folder = window.home() / "longo";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(open_session_through_picker(window, folder));
  const std::vector<std::string> sleeper{"sleep", "6061"};

  ASSERT_TRUE(focus_terminal(window));
  ASSERT_TRUE(window.type("sleep 6061", {"Return"}));
  ASSERT_TRUE(page_testing::spin_until([&] { return process_runs(sleeper); }, kPatience));
  // The session learns of its foreground program from the native side.
  ASSERT_TRUE(window.wait_in_page(
      "(document.querySelector('#view-terminais .terminais-work__running')?.textContent ?? '').includes('sleep')"));

  ASSERT_TRUE(open_session_menu(window, "longo"));
  ASSERT_TRUE(click_button(window, ".terminais-menu", "Encerrar sessão", "document.querySelector('.terminais-dialog') !== null"));
  const std::string text = window.page("return document.querySelector('.terminais-dialog').innerText");
  EXPECT_NE(text.find("sleep"), std::string::npos) << text;
  EXPECT_NE(text.find("está em execução nesta sessão"), std::string::npos) << text;

  ASSERT_TRUE(click_button(window, ".terminais-dialog", "Encerrar sessão", std::string(kNoSessions)));
  EXPECT_TRUE(page_testing::spin_until([&] { return !process_runs(sleeper); }, kPatience))
      << "the program of the closed session still runs";
}

}  // namespace
