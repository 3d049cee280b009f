// How the real program starts for a person whose configured shell is gone, and what a second start
// on the same home does: the terminal opens in a shell that exists and says once, in Portuguese,
// what it could not find; the second program brings the first one's window forward and leaves, so
// one program alone writes the histories.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "host/glib_glue.h"
#include "program_window.h"
#include "support/page_script.h"
#include "terminal_view.h"

// Last: the X headers define words such as None and Bool as macros.
#include <gdk/gdkx.h>

namespace {

using namespace window_testing;

constexpr const char* kMissingShell = "zsh-que-falta";
constexpr const char* kMissingLoginShell = "/opt/ausente/bin/zsh";

ProgramWindow& window_without_its_shell() {
  ProgramSetup setup;
  // The configured shell is no program on PATH, and SHELL names a file that is not there.
  setup.environment = {{"SHELL", kMissingLoginShell}};
  setup.prepare = [](const std::filesystem::path& home) {
    const auto config = home / "config" / "br.com.halvert.quenda";
    std::filesystem::create_directories(config);
    std::ofstream(config / "preferences.json") << R"({"terminal": {"shell": ")" << kMissingShell << R"("}})";
  };
  return program(setup);
}

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(Start, missing_configured_shell_gives_no_terminal_or_an_english_message_twice) {
  auto& window = window_without_its_shell();
  const auto folder = window.home() / "sem-shell";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(open_session_through_picker(window, folder));

  const std::string notice =
      std::string("Shell não encontrado: ") + kMissingShell + ", " + kMissingLoginShell + ". Este terminal usa /bin/bash.";
  // The notice may wrap at the terminal's width: the rows are read as one run of text.
  std::vector<std::string> screen;
  auto rows_text = [&] {
    screen = screen_lines(window);
    std::string text;
    for (const auto& row : screen) text += row;
    return text;
  };
  page_testing::spin_until([&] { return occurrences(rows_text(), notice) > 0; }, kPatience);
  EXPECT_EQ(occurrences(rows_text(), notice), 1) << describe(screen);
  // Nothing else says it: no toast, no banner.
  const std::string page = window.page("return document.body.innerText");
  EXPECT_EQ(occurrences(page, "Shell não encontrado"), 1) << page;
  EXPECT_EQ(window.page("return document.querySelector('#view-terminais .terminais-banner') === null"), true);

  ASSERT_TRUE(focus_terminal(window));
  ASSERT_TRUE(window.type("echo \"$0 BASH-${BASH_VERSINFO[0]:+sim}\"", {"Return"}));
  screen = wait_for_line(window, "/bin/bash BASH-sim");
  EXPECT_NE(std::find(screen.begin(), screen.end(), "/bin/bash BASH-sim"), screen.end()) << describe(screen);
}

// The processes that have a history file of this home open for writing.
std::vector<std::string> history_writers(const std::filesystem::path& terminals) {
  std::vector<std::string> writers;
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    // Processes only, not the "self" links that name this one again.
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", ignored)) {
      const auto target = std::filesystem::read_symlink(fd.path(), ignored);
      if (!ignored && target.parent_path() == terminals && target.extension() == ".log") {
        writers.push_back(name);
        break;
      }
    }
  }
  return writers;
}

TEST(Start, second_start_on_the_same_home_opens_a_second_writer) {
  auto& window = window_without_its_shell();
  if (window.page("return document.querySelectorAll('#view-terminais .terminais-card').length") == 0) {
    const auto folder = window.home() / "primeira";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(open_session_through_picker(window, folder));
  }
  const auto terminals = data_folder(window.home()) / "terminals";
  ASSERT_TRUE(page_testing::spin_until([&] { return !history_writers(terminals).empty(); }, kPatience));

  // Another window has the keyboard when the second start comes.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(other), "outra janela");
  gtk_widget_show(other);
  ASSERT_TRUE(page_testing::spin_until([&] { return gtk_widget_get_mapped(other); }, kPatience));
  const std::string other_xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(other)));
  // The window manager may not have shown the new window yet when it is first asked to focus it.
  ASSERT_TRUE(page_testing::spin_until([&] { return run_tool({"xdotool", "windowfocus", "--sync", other_xid}).ok; }, kPatience));
  GtkWindow* main = window.app().window("main")->gtk_window();
  ASSERT_TRUE(page_testing::spin_until([&] { return !gtk_window_is_active(main); }, kPatience));

  host::glib::Error error;
  const char* argv[] = {QUENDA_DESKTOP_PROGRAM, nullptr};
  GSubprocess* second = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDERR_PIPE, error.out());
  ASSERT_NE(second, nullptr) << error.message();
  struct Ended {
    bool done = false;
    std::string stderr_text;
  };
  auto ended = std::make_shared<Ended>();
  g_subprocess_communicate_utf8_async(
      second, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Ended>> holder(static_cast<std::shared_ptr<Ended>*>(data));
        char* err = nullptr;
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, nullptr, &err, nullptr);
        (*holder)->stderr_text = err != nullptr ? err : "";
        g_free(err);
        (*holder)->done = true;
      },
      new std::shared_ptr<Ended>(ended));
  // The first program must answer the second while the second waits: the main context turns.
  const bool finished = page_testing::spin_until([&] { return ended->done; }, kPatience);
  if (!finished) g_subprocess_force_exit(second);
  ASSERT_TRUE(finished) << "the second start is still running";
  EXPECT_TRUE(g_subprocess_get_if_exited(second));
  EXPECT_EQ(g_subprocess_get_exit_status(second), 0) << ended->stderr_text;
  g_object_unref(second);
  EXPECT_NE(ended->stderr_text.find("já está aberto com a pasta de dados " + data_folder(window.home()).string()), std::string::npos)
      << ended->stderr_text;

  EXPECT_TRUE(page_testing::spin_until([&] { return gtk_window_is_active(main); }, kPatience))
      << "the first program's window did not come forward";
  EXPECT_EQ(history_writers(terminals), std::vector<std::string>{std::to_string(::getpid())});
  gtk_widget_destroy(other);
}

}  // namespace
