// A session's whole life in the real program's Terminals view, as a person has it: opened through
// the new-session flow in a folder picked in the system's folder dialog, answering a command, its
// project's document graph searched and kept up with the files, and closed through its menu: at
// once when idle, after the close dialog naming the program that runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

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

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

constexpr std::string_view kGraphCounts = "(document.querySelector('.terminais-docgraph__counts')?.textContent ?? '')";

bool open_graph(ProgramWindow& window, const std::string& status) {
  return click_button(window, "#view-terminais .terminais-work__tools", "Grafo da documentação",
                      "document.querySelector('.terminais-docgraph[data-status=\"" + status + "\"]') !== null");
}

TEST(SessionGraph, shows_the_project_is_searched_and_takes_a_file_written_outside) {
  auto& window = program();
  const auto folder = window.home() / "manual";
  for (const auto* name : {"README.md", "guia/inicio.md", "guia/avancado.md", "notas/ideia.md", "src/main.c"})
    write_file(folder / name, "# texto\n");
  ASSERT_TRUE(open_session_through_picker(window, folder));
  ASSERT_TRUE(open_graph(window, "ready")) << window.page("return document.querySelector('.terminais-docgraph')?.innerText ?? ''");
  EXPECT_TRUE(window.wait_in_page(std::string(kGraphCounts) + ".startsWith('4 documentos')")) << window.page("return " + std::string(kGraphCounts));

  // Typed through the X server into the search box, then picked with Return.
  ASSERT_EQ(window.page("document.querySelector('.terminais-docgraph__search input').focus(); return true;"), true);
  ASSERT_TRUE(window.type("inicio", {"Return"}));
  EXPECT_TRUE(window.wait_in_page("document.querySelector('.terminais-docgraph__card-title')?.textContent === 'inicio.md'"))
      << window.page("return document.querySelector('.terminais-docgraph')?.innerText ?? ''");

  // Another program writes a document: the folder's watch brings a scan that adds it.
  write_file(folder / "guia" / "novo.md", "# novo\n");
  write_file(folder / "novo-na-raiz.md", "# novo\n");
  EXPECT_TRUE(window.wait_in_page(std::string(kGraphCounts) + ".startsWith('6 documentos')")) << window.page("return " + std::string(kGraphCounts));
  EXPECT_EQ(window.page("document.querySelector('.terminais-docgraph__search input').value = ''; return [...document.querySelectorAll('.terminais-docgraph__tree [role=treeitem]')].length > 0"), true);
}

TEST(SessionGraph, an_empty_project_gets_a_readme_from_the_graph) {
  auto& window = program();
  const auto folder = window.home() / "vazio";
  write_file(folder / "src" / "main.c", "int main(void) { return 0; }\n");
  ASSERT_TRUE(open_session_through_picker(window, folder));
  ASSERT_TRUE(open_graph(window, "empty")) << window.page("return document.querySelector('.terminais-docgraph')?.innerText ?? ''");
  ASSERT_TRUE(click_button(window, ".terminais-docgraph__overlay", "Criar README.md",
                           "document.querySelector('.terminais-tab.is-active')?.title?.endsWith('README.md') === true"));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "README.md"));
  // Back on the graph, its scan has found the new file.
  ASSERT_EQ(window.page("document.querySelector('.terminais-tab.is-docgraph')?.click(); return true;"), true);
  EXPECT_TRUE(window.wait_in_page(std::string(kGraphCounts) + ".startsWith('1 documento ')")) << window.page("return " + std::string(kGraphCounts));
}

}  // namespace
