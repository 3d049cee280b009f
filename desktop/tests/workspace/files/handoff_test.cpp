// Handing paths to the desktop on the test's private session bus: the file manager and the desktop
// portal are stand-ins that record what reaches them, the default application is a stand-in
// handler installed in the test's own home, and the main thread is the test's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "commands/bodies.h"
#include "support.h"
#include "support/stand_in_service.h"
#include "support/temp_home.h"
#include "workspace/files/drag_out.h"

namespace quenda::files {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using quenda::testing::StandInService;

// The array argument carries the item addresses and the second string the startup id. The tests
// read both by position, as children 0 and 1, so the order here must match those indexes.
constexpr const char* kFileManagerXml =
    "<interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
    "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface>";
constexpr const char* kPortalXml =
    "<interface name='org.freedesktop.portal.OpenURI'><method name='OpenDirectory'>"
    "<arg type='s' direction='in'/><arg type='h' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method></interface>";

StandInService file_manager() {
  return StandInService("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml);
}

StandInService portal() {
  return StandInService("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kPortalXml,
                        [](const std::string&, GVariant*) {
                          // The tuple must have the type declared in `kPortalXml`: one object
                          // path, `(o)`.
                          return StandInService::Answer::reply(
                              g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1"));
                        });
}

// The home, and with it where the desktop's applications and their defaults are looked up, is the
// test's own from before GLib first reads them.
const quenda::testing::TempHome& test_home() {
  // A function-local static is built once, on the first call, and later calls return the same
  // home.
  static const quenda::testing::TempHome home;
  // Initialising a second static makes `setenv` run once and after `home`, whose path it needs.
  // The folder is not created here, so applications installed on the machine cannot be picked as
  // the default handler.
  static const bool no_system_data = ::setenv("XDG_DATA_DIRS", (home.path() / "no-system-data").c_str(), 1) == 0;
  (void)no_system_data;
  return home;
}
// Binding this reference at namespace scope runs `test_home()` during static initialisation,
// before any test body can make GLib look up its folders.
[[maybe_unused]] const auto& kHome = test_home();

// Polls for effects that another process produces. The condition is tested before the deadline, so
// one that already holds costs no sleep; after 60 seconds without success the result is false and
// the caller's assertion fails instead of hanging.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Takes the addresses out of a recorded ShowItems call as strings that no longer depend on the
// GVariant.
std::vector<std::string> shown_uris(GVariant* parameters) {
  GVariant* uris = g_variant_get_child_value(parameters, 0);
  gsize count = 0;
  const gchar** items = g_variant_get_strv(uris, &count);
  // `g_variant_get_strv` allocates just the array; the strings still belong to the variant. They
  // are copied here before the array is freed and the child reference dropped.
  std::vector<std::string> out(items, items + count);
  g_free(items);
  g_variant_unref(uris);
  return out;
}

commands::Result<CommandError> reveal(const std::string& path) { return commands::body::fs_reveal({}, path); }

TEST(RevealItem, the_file_manager_shows_the_canonical_item) {
  TempFolder temp;
  const fs::path file = temp.write("docs/a file.txt", "x");
  // The link sits in the top folder and its target in `docs`, so the address the file manager gets
  // tells whether the link was resolved.
  fs::create_symlink(file, temp / "link.txt");
  StandInService manager = file_manager();
  ASSERT_TRUE(reveal((temp / "link.txt").string()).ok());
  const std::vector<StandInService::Call> calls = manager.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "ShowItems");
  // Two things are pinned: the link's own name is gone, and the blank in the file name is escaped
  // as `%20`.
  EXPECT_EQ(shown_uris(calls[0].parameters), std::vector<std::string>{"file://" + (temp / "docs").string() + "/a%20file.txt"});
  const gchar* startup = nullptr;
  // `&s` borrows the string from the variant without copying it, so `startup` is valid only while
  // `calls` holds that variant.
  g_variant_get_child(calls[0].parameters, 1, "&s", &startup);
  EXPECT_STREQ(startup, "");
}

TEST(RevealItem, a_missing_item_fails_without_asking_anyone) {
  TempFolder temp;
  // The file manager is present although nothing should call it: a premature call would be
  // recorded, and the empty list at the end would show it.
  StandInService manager = file_manager();
  commands::Result<CommandError> revealed = reveal((temp / "none").string());
  ASSERT_FALSE(revealed.ok());
  EXPECT_EQ(revealed.error().code, "open");
  // The number in the message is ENOENT, which is 2 on Linux, next to the system's text for it.
  EXPECT_EQ(revealed.error().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(manager.calls().empty());
}

TEST(RevealItem, without_a_file_manager_the_portal_opens_the_items_folder) {
  TempFolder temp;
  const fs::path file = temp.write("b.txt", "x");
  StandInService desktop = portal();
  ASSERT_TRUE(reveal(file.string()).ok());
  const std::vector<StandInService::Call> calls = desktop.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "OpenDirectory");
  // The descriptor refers to the file itself although the method is called OpenDirectory: the
  // portal works out the containing folder from it.
  EXPECT_EQ(calls[0].fd_paths, std::vector<std::string>{file.string()}) << "the descriptor names the item";
}

// Both refuse here rather than being absent: the machine may have a real portal the bus would
// start for the name.
TEST(RevealItem, when_both_refuse_the_failure_says_what_each_answered) {
  TempFolder temp;
  const fs::path file = temp.write("c.txt", "x");
  // Builds an answer callback for a given text. The inner lambda copies `text`, since the
  // parameter is gone by the time the bus call arrives.
  auto refuse = [](std::string text) {
    return [text](const std::string&, GVariant*) {
      return StandInService::Answer::error("org.freedesktop.DBus.Error.Failed", text);
    };
  };
  StandInService manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml,
                         refuse("no window to show it in"));
  StandInService desktop("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kPortalXml,
                         refuse("no file manager is installed"));
  // Both services are up before this call, so each refusal is a real answer with its own text.
  commands::Result<CommandError> revealed = reveal(file.string());
  ASSERT_FALSE(revealed.ok());
  EXPECT_EQ(revealed.error().code, "open");
  // The two texts are searched for separately, so the wording around them and their order may
  // change without breaking the test.
  EXPECT_NE(revealed.error().message.find("no window to show it in"), std::string::npos) << revealed.error().message;
  EXPECT_NE(revealed.error().message.find("no file manager is installed"), std::string::npos);
  // One call each shows that a refusal by one service does not keep the other from being asked,
  // and that neither is retried.
  EXPECT_EQ(manager.calls().size(), 1u);
  EXPECT_EQ(desktop.calls().size(), 1u);
}

// A stand-in default application for text files, installed in the test's home: it writes the
// arguments it was started with, one a line.
fs::path install_text_handler(const fs::path& record) {
  const fs::path home = kHome.path();
  const fs::path script = home / "stand-in-open";
  // The arguments go to a `.part` file that is then renamed, so the record appears under its final
  // name only when complete. The test waits for the file to exist and reads it at once, which
  // would otherwise catch it half written.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << record.string() << ".part && mv "
                        << record.string() << ".part " << record.string() << "\n";
  // The launcher executes the script directly, so it needs the execute bit that a newly written
  // file lacks.
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(home / "data" / "applications");
  // `%u` asks for a single address as one argument, and the MimeType entry makes the application
  // eligible for text files.
  std::ofstream(home / "data" / "applications" / "quenda-stand-in.desktop")
      << "[Desktop Entry]\nType=Application\nName=Stand-in\nExec=" << script.string()
      << " %u\nMimeType=text/plain;\n";
  fs::create_directories(home / "config");
  // The entry must name the desktop file written above exactly; that link makes the script the
  // default for `text/plain`.
  std::ofstream(home / "config" / "mimeapps.list") << "[Default Applications]\ntext/plain=quenda-stand-in.desktop\n";
  return script;
}

TEST(OpenDefault, a_name_that_begins_with_a_dash_never_reaches_the_handler_as_an_option) {
  TempFolder temp;
  const fs::path record = temp / "opened";
  install_text_handler(record);
  temp.write("-x.txt", "dash");
  const fs::path previous = fs::current_path();
  // The bare name `-x.txt` only resolves from inside its folder. The working directory belongs to
  // the whole process, so it is put back right after the call and before an assertion can leave
  // the test early.
  fs::current_path(temp.path());
  commands::Result<CommandError> relative = commands::body::fs_open_default({}, "-x.txt");
  fs::current_path(previous);
  ASSERT_TRUE(relative.ok()) << relative.error().message;
  // The launcher gets the item's file:// address; for a local item GLib hands the handler its
  // absolute path instead. Either way nothing begins with "-".
  const std::string item = (temp / "-x.txt").string();
  // The script ends each argument with a newline, so comparing the whole record also proves that
  // exactly one argument arrived.
  const std::vector<std::string> either{"file://" + item + "\n", item + "\n"};
  // Success of the command only means the handler was launched; its record turns up later, from
  // another process.
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  EXPECT_THAT(either, ::testing::Contains(read_bytes(record)));
  // Without this removal the second wait would be satisfied at once by the record of the first
  // launch.
  fs::remove(record);

  ASSERT_TRUE(commands::body::fs_open_default({}, item).ok());
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  EXPECT_THAT(either, ::testing::Contains(read_bytes(record)));

  commands::Result<CommandError> missing = commands::body::fs_open_default({}, (temp / "none.txt").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "open");
}

// The test's thread plays the main thread: it owns the default main context.
class MainThread {
 public:
  // Taking ownership before a worker starts keeps that worker from becoming the context's owner,
  // so what is posted to the context waits until this thread iterates it.
  MainThread() { g_main_context_acquire(g_main_context_default()); }
  // Runs what is still pending, without blocking, before giving the context up. A task whose
  // request has already timed out is thus finished here instead of in a later test.
  ~MainThread() {
    while (g_main_context_iteration(g_main_context_default(), FALSE)) {
    }
    // Balances the acquire in the constructor and has to happen on the same thread.
    g_main_context_release(g_main_context_default());
  }
  // Runs what was posted to it until `done` is ready.
  template <class T>
  T serve_until(std::future<T>& done) {
    while (done.wait_for(0s) != std::future_status::ready) g_main_context_iteration(g_main_context_default(), FALSE);
    // `get` moves the result out and leaves the future invalid, so a future can be served once.
    return done.get();
  }
};

TEST(DragOut, the_main_thread_answers_that_there_is_no_native_drag) {
  TempFolder temp;
  const fs::path file = temp.write("a.txt", "x");
  // Declared before the future, so it is destroyed after it: the worker has ended by the time the
  // context is drained and released.
  MainThread main;
  // The request runs on its own thread because it waits for an answer that this thread has to
  // produce in `serve_until`.
  std::future<Expected<std::monostate>> dragged = std::async(std::launch::async, [&] {
    // Three of the four paths are unusable. The last one keeps the request alive, so it gets as
    // far as `start_drag_out` and fails there as unsupported instead of as not found.
    return drag_out({"", "relative", file.string() + "\x01", file.string()}, start_drag_out);
  });
  const CommandError error = failure_of(main.serve_until(dragged));
  EXPECT_EQ(error.code, "unsupported");
  EXPECT_EQ(error.message, i18n::tr("native.error.dragUnsupported"));
  // Empty, relative and missing paths and those ending in a control character drop out one by one,
  // without making the whole list fail.
  EXPECT_EQ(draggable_paths({"", "relative", file.string() + "\x7f", file.string() + "\u0085", (temp / "none").string(),
                             file.string()}),
            std::vector<std::string>{file.string()});
}

TEST(DragOut, no_usable_path_is_not_found_before_the_main_thread_is_asked) {
  bool asked = false;
  // The wrapper notes whether the starter was reached and then passes on to the real one. No
  // `MainThread` is needed, since the request should end before it has anything to post.
  const CommandError error = failure_of(drag_out({"", "relative", "/nonexistent/quenda"}, [&](const auto& paths) {
    asked = true;
    return start_drag_out(paths);
  }));
  EXPECT_EQ(error.code, "not_found");
  EXPECT_EQ(error.message, i18n::tr("native.error.dragMissing"));
  EXPECT_FALSE(asked);
}

// The main thread does not get to the task until the request has given up.
TEST(DragOut, a_busy_main_thread_makes_the_request_time_out) {
  TempFolder temp;
  const fs::path file = temp.write("a.txt", "x");
  MainThread main;
  std::future<Expected<std::monostate>> dragged =
      std::async(std::launch::async, [&] { return drag_out({file.string()}, start_drag_out); });
  // Waiting on the future does not iterate the context, which this thread owns, so the posted task
  // stays untouched and the request can only end by its own time limit.
  dragged.wait();
  const CommandError error = failure_of(dragged.get());
  EXPECT_EQ(error.code, "timeout");
  EXPECT_EQ(error.message, i18n::tr("native.error.dragNoResponse"));
}

}  // namespace
}  // namespace quenda::files
