/*
 * Runs the application inside the test process on a temporary home and drives it in two ways:
 * scripts evaluated in its page, and xdotool processes whose input comes back through the X
 * server. Both need this process's main context to turn, so waits here spin it instead of
 * blocking. A start sets the environment, builds and starts the application, then polls the page
 * until it has booted; reloading or opening an address ends in the same poll. Problems come back
 * as false or null, in some places with a test failure recorded as well.
 */
#include "program_window.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/glib_glue.h"
#include "run.h"
#include "support/page_script.h"

// Last: the X headers define words such as None and Bool as macros.
#include <gdk/gdkx.h>

namespace window_testing {

namespace {

// Set as soon as the application has started, before its page has booted, and cleared by the
// destructor.
ProgramWindow* made = nullptr;

// A returning user: the first-run assistant was finished on an earlier day, in Portuguese.
constexpr std::string_view kReturningUser =
    "localStorage.setItem('quenda_onboarding_complete', '1');"
    "localStorage.setItem('quenda_language', 'pt-BR');"
    "return true;";

std::filesystem::path make_home() {
  // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
  // X's.
  char folder[] = "/tmp/quenda-window-test-XXXXXX";
  if (mkdtemp(folder) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return folder;
}

}  // namespace

// The "data" part repeats the XDG_DATA_HOME that the constructor sets, so the two must change
// together.
std::filesystem::path data_folder(const std::filesystem::path& home) { return home / "data" / "br.com.halvert.quenda"; }

ToolRun run_tool(const std::vector<std::string>& argv, const std::string& input, bool read_output) {
  std::vector<const char*> words;
  for (const auto& arg : argv) words.push_back(arg.c_str());
  // The argument list ends at this null. The other entries point into `argv`, which outlives the
  // call that starts the process.
  words.push_back(nullptr);
  host::glib::Error error;
  const auto output = read_output ? G_SUBPROCESS_FLAGS_STDOUT_PIPE : G_SUBPROCESS_FLAGS_STDOUT_SILENCE;
  GSubprocess* process = g_subprocess_newv(
      words.data(), static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | output), error.out());
  if (process == nullptr) {
    ADD_FAILURE() << argv.front() << " did not start: " << error.message();
    return {};
  }
  // The X server's answers reach this program's windows only while its main context turns.
  struct Wait {
    bool done = false;
    bool ok = false;
    std::string output;
  };
  // Shared with the callback, which may run after this function has given up waiting and returned;
  // a local on the stack would be gone by then.
  auto wait = std::make_shared<Wait>();
  g_subprocess_communicate_utf8_async(
      process, input.c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap-allocated shared_ptr passed as user data, so the callback's share is
        // released on every path.
        std::unique_ptr<std::shared_ptr<Wait>> holder(static_cast<std::shared_ptr<Wait>*>(data));
        char* out = nullptr;
        const bool communicated = g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr, nullptr);
        (*holder)->output = out != nullptr ? out : "";
        g_free(out);
        (*holder)->ok = communicated && g_subprocess_get_successful(G_SUBPROCESS(source));
        (*holder)->done = true;
      },
      new std::shared_ptr<Wait>(wait));
  const bool finished = page_testing::spin_until([&] { return wait->done; }, kPatience);
  // Past the deadline the tool is killed, and the result is not ok whatever its callback reports
  // later.
  if (!finished) g_subprocess_force_exit(process);
  g_object_unref(process);
  return {finished && wait->ok, wait->output};
}

// The order matters: the environment and the prepared files must be in place before the
// application is built, and the page can be asked only after the start.
ProgramWindow::ProgramWindow(const ProgramSetup& setup) : home_(make_home()) {
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
  // The shell a person on this system gets; in the fresh home it finds none of the start-up files
  // of the machine's own user.
  setenv("SHELL", "/bin/bash", 1);
  // Applied after the defaults above, so a setup can replace any of them, SHELL for example.
  for (const auto& [name, value] : setup.environment) setenv(name.c_str(), value.c_str(), 1);
  if (setup.prepare) setup.prepare(home_);
  app_ = quenda::build_application();
  app_->start(quenda::handle_run_event);
  made = this;
  // What the page says on its console belongs in the test's log when something goes wrong.
  webkit_settings_set_enable_write_console_messages_to_stdout(
      webkit_web_view_get_settings(app_->window("main")->web_view()), TRUE);
  // The page's text is fetched only when the expectation fails, since GoogleTest evaluates the
  // streamed message only then.
  EXPECT_TRUE(page_testing::spin_until([&] { return booted(); }, kPatience))
      << "the page never booted; it shows: " << page("return document.body.innerText.slice(0, 400)");
  if (!setup.first_run) {
    EXPECT_TRUE(finish_first_run()) << "the page did not boot again after the first run was recorded";
  }
}

bool ProgramWindow::finish_first_run() {
  page(std::string(kReturningUser));
  return reload();
}

ProgramWindow::~ProgramWindow() {
  made = nullptr;
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(home_, ignored);
}

// Asks once whether the page is ready; callers repeat it. Unlike page(), it records no test
// failure, since a "not yet" is expected while the program starts.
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

// The polling loop runs inside the page, every 50 ms. `condition` is pasted into an if, so it must
// be a single expression; one that throws, say on an element not there yet, counts as not yet
// true.
bool ProgramWindow::wait_in_page(const std::string& condition, std::chrono::milliseconds deadline) {
  const std::string body = "const until = Date.now() + " + std::to_string(deadline.count()) +
                           ";\n"
                           "while (Date.now() < until) {\n"
                           "  try { if (" + condition + ") return true; } catch (e) {}\n"
                           "  await new Promise((r) => setTimeout(r, 50));\n"
                           "}\n"
                           "return false;";
  // The extra 30 s let the page's own loop give up first: with a 90 s deadline it answers false at
  // about 90 s, while page() would record a failure only at 120 s.
  return page(body, deadline + 30s) == true;
}

bool ProgramWindow::reload() {
  app_->window("main")->reload();
  // The old page may still answer until the new load has begun.
  page_testing::spin_until([&] { return webkit_web_view_is_loading(app_->window("main")->web_view()); }, 5s);
  return page_testing::spin_until([&] { return booted(); }, kPatience);
}

bool ProgramWindow::open(const std::string& address) {
  WebKitWebView* view = app_->window("main")->web_view();
  // The page's origin is what its address holds before the path: "quenda://localhost".
  const std::string current = webkit_web_view_get_uri(view) != nullptr ? webkit_web_view_get_uri(view) : "";
  const std::size_t scheme = current.find("://");
  const std::size_t path = scheme == std::string::npos ? std::string::npos : current.find('/', scheme + 3);
  if (path == std::string::npos) {
    ADD_FAILURE() << "the main window shows no page of its own: " << current;
    return false;
  }
  webkit_web_view_load_uri(view, (current.substr(0, path + 1) + address).c_str());
  // The result is ignored: a load that began and ended between two checks is still caught by the
  // boot check below.
  page_testing::spin_until([&] { return webkit_web_view_is_loading(view); }, 5s);
  return page_testing::spin_until([&] { return booted(); }, kPatience);
}

bool ProgramWindow::run_xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv).ok;
}

std::string ProgramWindow::xid() const {
  GtkWindow* toplevel = app_->window("main")->gtk_window();
  return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(toplevel))));
}

bool ProgramWindow::resize(int width, int height) {
  gtk_window_resize(app_->window("main")->gtk_window(), width, height);
  // The resize is only a request to the window manager or X server, so the page's own measurements
  // decide when it has happened.
  return wait_in_page("window.innerWidth === " + std::to_string(width) + " && window.innerHeight === " + std::to_string(height));
}

namespace {

// xdotool's words for a point of the page: the web view fills the window from its top left corner.
std::vector<std::string> move_to(const std::string& xid, std::pair<double, double> at) {
  // The casts drop the fraction, so 10.9 becomes 10.
  return {"mousemove", "--window", xid, "--sync", std::to_string(static_cast<int>(at.first)),
          std::to_string(static_cast<int>(at.second))};
}

}  // namespace

bool ProgramWindow::drag(std::pair<double, double> from, std::pair<double, double> to, const std::vector<std::string>& held) {
  const std::string window = xid();
  if (!run_xdotool({"windowfocus", "--sync", window})) return false;
  for (const auto& key : held) {
    if (!run_xdotool({"keydown", key})) return false;
  }
  bool ok = run_xdotool(move_to(window, from)) && run_xdotool({"mousedown", "1"});
  constexpr int kSteps = 8;
  // Eight equal moves, so the page sees the pointer travel: from x 100 to 180 it stops at 110, 120
  // and so on up to 180. A failed move ends the loop.
  for (int step = 1; ok && step <= kSteps; ++step) {
    const double part = static_cast<double>(step) / kSteps;
    ok = run_xdotool(move_to(window, {from.first + (to.first - from.first) * part, from.second + (to.second - from.second) * part}));
  }
  // The release stands before `&& ok` so that it runs even after a failed move; otherwise the
  // button would stay down on the X server for later tests. The held keys below follow the same
  // rule.
  ok = run_xdotool({"mouseup", "1"}) && ok;
  for (const auto& key : held) ok = run_xdotool({"keyup", key}) && ok;
  return ok;
}

bool ProgramWindow::click(std::pair<double, double> at, int button) {
  const std::string window = xid();
  return run_xdotool({"windowfocus", "--sync", window}) && run_xdotool(move_to(window, at)) &&
         run_xdotool({"click", std::to_string(button)});
}

bool ProgramWindow::type(const std::string& text, const std::vector<std::string>& keys) {
  // Chooses the widget inside the window; the windowfocus command below gives the window itself
  // the X focus. Keys need both to reach the page.
  gtk_widget_grab_focus(GTK_WIDGET(app_->window("main")->web_view()));
  const std::vector<std::string> focus{"windowfocus", "--sync", xid()};
  // xdotool takes every word after "type" as text, so the named keys go in a run of their own.
  if (!text.empty()) {
    std::vector<std::string> args = focus;
    // The "--" ends xdotool's options, so a text that starts with a dash is typed rather than
    // parsed.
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

namespace {

// X refuses the focus to a window not yet on screen: asked again until it takes it.
bool focus_x_window(const std::string& xid) {
  return page_testing::spin_until([&] { return run_tool({"xdotool", "windowfocus", "--sync", xid}).ok; }, kPatience);
}

}  // namespace

OtherWindow::OtherWindow() : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
  gtk_window_set_default_size(GTK_WINDOW(window_), 320, 200);
  gtk_widget_show(window_);
  // Only a mapped window can take the X focus; if it never maps, `focused_` stays false.
  if (!page_testing::spin_until([&] { return gtk_widget_get_mapped(window_); }, kPatience)) return;
  focused_ = focus_x_window(std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window_))));
}

OtherWindow::~OtherWindow() { gtk_widget_destroy(window_); }

bool focus_main_window(ProgramWindow& window) { return focus_x_window(window.xid()); }

ProgramWindow& program(const ProgramSetup& setup) {
  // Allocated and never deleted here, so no destructor runs during static destruction at process
  // exit.
  static ProgramWindow* window = new ProgramWindow(setup);
  return *window;
}

ProgramWindow* program_if_made() { return made; }

}  // namespace window_testing
