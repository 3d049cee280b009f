#include "program_window.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/glib_glue.h"
#include "lib/run.h"
#include "support/page_script.h"

// Last: the X headers define words such as None and Bool as macros.
#include <gdk/gdkx.h>

namespace window_testing {

namespace {

ProgramWindow* made = nullptr;

// A returning user: the first-run assistant was finished on an earlier day, in Portuguese.
constexpr std::string_view kReturningUser =
    "localStorage.setItem('quenda_onboarding_complete', '1');"
    "localStorage.setItem('quenda_language', 'pt-BR');"
    "return true;";

std::filesystem::path make_home() {
  char folder[] = "/tmp/quenda-window-test-XXXXXX";
  if (mkdtemp(folder) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return folder;
}

}  // namespace

ProgramWindow::ProgramWindow() : home_(make_home()) {
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
  // The shell a person on this system gets; in the fresh home it finds none of the start-up files
  // of the machine's own user.
  setenv("SHELL", "/bin/bash", 1);
  app_ = quenda::build_application();
  app_->start(quenda::handle_run_event);
  made = this;
  // What the page says on its console belongs in the test's log when something goes wrong.
  webkit_settings_set_enable_write_console_messages_to_stdout(
      webkit_web_view_get_settings(app_->window("main")->web_view()), TRUE);
  EXPECT_TRUE(page_testing::spin_until([&] { return booted(); }, kPatience))
      << "the page never booted; it shows: " << page("return document.body.innerText.slice(0, 400)");
  page(std::string(kReturningUser));
  EXPECT_TRUE(reload()) << "the page did not boot again after the first run was recorded";
}

ProgramWindow::~ProgramWindow() {
  made = nullptr;
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
}

bool ProgramWindow::booted() {
  host::Window* window = app_->window("main");
  if (window == nullptr || webkit_web_view_is_loading(window->web_view())) return false;
  auto answer = page_testing::start_in_page(
      window->web_view(), "return typeof window.__QUENDA_HOST__ === 'object' && document.querySelector('#content') !== null");
  if (!page_testing::spin_until([&] { return answer->done; }, kPatience)) return false;
  return answer->value == true;
}

Json ProgramWindow::page(const std::string& body, std::chrono::milliseconds deadline) {
  auto answer = page_testing::start_in_page(app_->window("main")->web_view(), body);
  if (!page_testing::spin_until([&] { return answer->done; }, deadline)) {
    ADD_FAILURE() << "page script did not finish: " << body;
    return nullptr;
  }
  if (!answer->error.empty()) {
    ADD_FAILURE() << "page script failed: " << answer->error << "\n" << body;
    return nullptr;
  }
  return answer->value;
}

bool ProgramWindow::wait_in_page(const std::string& condition, std::chrono::milliseconds deadline) {
  const std::string body = "const until = Date.now() + " + std::to_string(deadline.count()) +
                           ";\n"
                           "while (Date.now() < until) {\n"
                           "  try { if (" + condition + ") return true; } catch (e) {}\n"
                           "  await new Promise((r) => setTimeout(r, 50));\n"
                           "}\n"
                           "return false;";
  return page(body, deadline + 30s) == true;
}

bool ProgramWindow::reload() {
  app_->window("main")->reload();
  // The old page may still answer until the new load has begun.
  page_testing::spin_until([&] { return webkit_web_view_is_loading(app_->window("main")->web_view()); }, 5s);
  return page_testing::spin_until([&] { return booted(); }, kPatience);
}

bool ProgramWindow::run_xdotool(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"xdotool"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  host::glib::Error error;
  GSubprocess* process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, error.out());
  if (process == nullptr) {
    ADD_FAILURE() << "xdotool did not start: " << error.message();
    return false;
  }
  // The X server's answers reach this program's windows only while its main context turns.
  struct Wait {
    bool done = false;
    bool ok = false;
  };
  auto wait = std::make_shared<Wait>();
  g_subprocess_wait_check_async(
      process, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Wait>> holder(static_cast<std::shared_ptr<Wait>*>(data));
        (*holder)->ok = g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, nullptr);
        (*holder)->done = true;
      },
      new std::shared_ptr<Wait>(wait));
  const bool finished = page_testing::spin_until([&] { return wait->done; }, kPatience);
  if (!finished) g_subprocess_force_exit(process);
  g_object_unref(process);
  return finished && wait->ok;
}

bool ProgramWindow::type(const std::string& text, const std::vector<std::string>& keys) {
  GtkWindow* toplevel = app_->window("main")->gtk_window();
  gtk_widget_grab_focus(GTK_WIDGET(app_->window("main")->web_view()));
  const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(toplevel))));
  const std::vector<std::string> focus{"windowfocus", "--sync", xid};
  // xdotool takes every word after "type" as text, so the named keys go in a run of their own.
  if (!text.empty()) {
    std::vector<std::string> args = focus;
    args.insert(args.end(), {"type", "--delay", "15", "--", text});
    if (!run_xdotool(args)) return false;
  }
  if (!keys.empty()) {
    std::vector<std::string> args = focus;
    args.insert(args.end(), {"key", "--delay", "15"});
    args.insert(args.end(), keys.begin(), keys.end());
    if (!run_xdotool(args)) return false;
  }
  return true;
}

ProgramWindow& program() {
  static ProgramWindow* window = new ProgramWindow();
  return *window;
}

ProgramWindow* program_if_made() { return made; }

}  // namespace window_testing
