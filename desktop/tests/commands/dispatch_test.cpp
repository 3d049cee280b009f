/*
 * Drives the command dispatcher end to end with a real state registry and a real two-worker
 * runtime, but no window. Each test builds a TestApp, registers the states it wants and passes a
 * command name and payload to send(), which wraps them in a host::Invoke and records what the
 * dispatcher did before returning. Sent::wait() then yields the answer and the thread it was given
 * on. The table of commands is the shared reference: the tests take from it each command's way of
 * running, its error form and a payload it accepts, so a new command needs an entry there.
 */
#include "commands/dispatch.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/states.h"
#include "host/app.h"

namespace {

using host::Json;
using quenda::commands::invoke_dispatch;

// The application as commands see it, without a window: a real state registry and a real runtime.
class TestApp final : public host::AppHandle {
 public:
  host::StateRegistry& states() override { return states_; }
  host::Runtime& runtime() override { return runtime_; }
  const host::Config& config() const override { return config_; }
  const host::AppDirs& dirs() const override { return dirs_; }
  // Events, exit and restart do nothing here, so a command that asks for them cannot end the test
  // process.
  void emit(std::string_view, const Json&) override {}
  void exit(int) override {}
  void restart() override {}
  // No window exists under any name, so a command body that looks one up gets null and has to
  // answer without it.
  host::Window* window(std::string_view) override { return nullptr; }

  // Registers a default-constructed T, so a state type used here must have a default constructor.
  // Tests that need a partly set up application call this directly instead of manage_all().
  template <class T>
  void manage() {
    states_.manage(std::make_shared<T>());
  }

  // Registers the states the commands in the table ask for. If one were left out, commands that
  // need it would answer "state not managed ..." and fail the tests that expect the call to get as
  // far as the body.
  void manage_all() {
    manage<quenda::PrefsState>();
    manage<quenda::TerminalManager>();
    manage<quenda::UsageCache>();
    manage<quenda::FindCache>();
    manage<quenda::WatchRegistry>();
    manage<quenda::PreviewRoots>();
    manage<quenda::ScanRegistry>();
    manage<quenda::OfficeQueue>();
    manage<quenda::BrowserManager>();
    manage<quenda::NotchState>();
    manage<quenda::TunnelSupervisor>();
    manage<quenda::KeepAwakeHandle>();
  }

 private:
  // Configuration and directories stay default-constructed; commands that read them through the
  // application see those defaults.
  host::Config config_;
  host::AppDirs dirs_;
  host::StateRegistry states_;
  // Declared last so it is destroyed first: its workers are joined while the states still exist.
  host::Runtime runtime_{2};
};

// A channel that takes whatever it is sent and never reports itself closed, so a command that
// streams output sees a page that keeps listening. Its id matches the 1 that send() accepts as a
// channel reference.
class PageChannel final : public host::Channel {
 public:
  bool send_json(const Json&) override { return true; }
  bool send_bytes(std::span<const std::uint8_t>) override { return true; }
  bool closed() const override { return false; }
  std::uint32_t id() const override { return 1; }
};

// What the responder was called with, plus the thread it was called on, which is how a test tells
// an inline answer from one made on a worker.
struct Answer {
  bool ok = false;
  Json value;
  std::thread::id thread;
};

// One call as the host delivers it, with what could be seen of it when the dispatcher returned.
struct Sent {
  // The dispatcher's return value: false means it did not recognise the name and left the call
  // alone.
  bool handled = false;
  // Sampled right after the dispatcher returns. For a command that runs elsewhere this is a race
  // and may be either value, so it is checked for inline commands only.
  bool answered_on_return = false;
  host::Responder responder;  // a copy kept by the test, so a dropped call stays visibly unanswered
  std::future<Answer> answer;
  // Counts how often the command asked for a channel to be resolved. It is shared because the
  // resolver travels with the call and may run on another thread.
  std::shared_ptr<std::atomic<int>> channel_lookups;

  // Waits for the answer. Our copy of the responder goes first: a call the dispatcher dropped is
  // then answered by the responder's own "ended without an answer" instead of hanging the test.
  Answer wait() {
    // Assigning an empty responder drops the test's copy. After this line responder no longer
    // tells anything about the call, so look at answered() before waiting.
    responder = host::Responder();
    // A future gives up its value once, so call wait() a single time for each Sent.
    return answer.get();
  }
};

// Builds a call the way the host would, hands it to the dispatcher and returns without waiting.
// The app must outlive the call, since the call only borrows it.
Sent send(TestApp& app, std::string name, host::Payload payload) {
  Sent sent;
  // A promise can only be moved; holding it through a shared pointer keeps the callback copyable
  // and keeps the promise alive until the callback is gone, even if the Sent is destroyed first.
  auto promise = std::make_shared<std::promise<Answer>>();
  sent.answer = promise->get_future();
  sent.responder = host::Responder([promise](bool ok, Json value) {
    // The thread id is taken inside the callback, so it names the thread that answered and not the
    // one that waits. A promise accepts one value; a second set_value would throw
    // std::future_error.
    promise->set_value({ok, std::move(value), std::this_thread::get_id()});
  });
  sent.channel_lookups = std::make_shared<std::atomic<int>>(0);

  host::Invoke call;
  call.command = std::move(name);
  call.payload = std::move(payload);
  call.responder = sent.responder;
  // The test owns the application; calls only borrow it, so no task ever destroys it on a runtime
  // thread.
  call.app = std::shared_ptr<host::AppHandle>(std::shared_ptr<void>(), &app);
  // The calling page: the label of its window and its address.
  call.origin = {"main", "quenda://localhost/"};
  auto channel = std::make_shared<PageChannel>();
  // Stands for the page's table of channels. The lookup is counted before the value is examined,
  // so failed lookups count too.
  call.channel = [lookups = sent.channel_lookups, channel](const Json& value) -> host::ChannelRef {
    ++*lookups;
    if (value.is_object() && value.contains(host::kChannelKey) &&
        value.at(host::kChannelKey) == Json(1)) {
      // The page owns channel 1 and nothing else: {"__hostChannel__": 1} resolves, while
      // {"__hostChannel__": 99} or the string "channel" falls through to null, which the argument
      // reader turns into a rejection.
      return channel;
    }
    return nullptr;
  };

  // The call is moved away here, so from now on the test can reach the responder only through the
  // copy in sent.
  sent.handled = invoke_dispatch(std::move(call));
  // Must come straight after the dispatch: any waiting in between would let a command on another
  // thread answer and look inline.
  sent.answered_on_return = sent.responder.answered();
  return sent;
}

// The two kinds of payload a call can carry: parsed JSON, or raw bytes, which have no keys to read
// arguments from.
host::Payload json(std::string_view text) { return Json::parse(text); }
host::Payload bytes() { return host::Bytes{0x01, 0x02}; }

// Where a command's body runs: on the calling thread before the dispatcher returns, on a runtime
// worker, or on the blocking pool.
enum class Runs { Inline, Task, Blocking };
// The shape of a command's errors: a plain string, an object with code and message, or that object
// with retryable added.
enum class Form { Text, CommandError, RpcProblem };

// One row of the command table. The args text must satisfy the command's argument readers, because
// the tests treat a reader's rejection of it as a failure.
struct CommandCase {
  const char* name;
  Runs runs;
  Form form;
  const char* args;  // a payload every parameter of the command accepts
};

// Every command with how it runs, its error form and a payload it accepts. Paths of commands that
// change files lie under /proc/self, where nothing can be made, moved or written.
const CommandCase kCommands[] = {
    {"app_paths", Runs::Inline, Form::Text, "{}"},
    {"app_platform", Runs::Inline, Form::Text, "{}"},
    {"app_shell", Runs::Inline, Form::Text, "{}"},
    {"app_set_locale", Runs::Inline, Form::Text, R"({"locale": "en"})"},
    {"app_selftest_paths", Runs::Inline, Form::Text, "{}"},
    {"get_preferences", Runs::Inline, Form::Text, "{}"},
    {"set_preferences", Runs::Inline, Form::Text, R"({"next": {}})"},
    {"app_request_quit", Runs::Inline, Form::Text, "{}"},
    {"window_grow", Runs::Blocking, Form::Text, "{}"},
    {"splash_ready", Runs::Blocking, Form::Text, "{}"},
    {"app_commands", Runs::Inline, Form::Text, "{}"},
    {"app_data_folder", Runs::Task, Form::Text, "{}"},
    {"pty_ack", Runs::Inline, Form::Text, R"({"id": 1, "bytes": 4096})"},
    {"pty_kill", Runs::Inline, Form::Text, R"({"id": 1})"},
    {"pty_list", Runs::Inline, Form::Text, "{}"},
    {"pty_write", Runs::Inline, Form::Text, R"({"id": 1, "data": "ls\r", "binary": false})"},
    {"pty_resize", Runs::Inline, Form::Text, R"({"id": 1, "cols": 80, "rows": 24})"},
    {"pty_view_claim", Runs::Inline, Form::Text, R"({"id": 1, "cols": 80, "rows": 24})"},
    {"pty_view_renew", Runs::Inline, Form::Text,
     R"({"id": 1, "leaseId": 7, "cols": 80, "rows": 24})"},
    {"pty_view_release", Runs::Inline, Form::Text, R"({"id": 1, "leaseId": 7})"},
    {"pty_presentation", Runs::Inline, Form::Text, R"({"id": 1, "presentation": {"name": "a"}})"},
    {"pty_spawn", Runs::Task, Form::Text,
     R"({"cwd": "/tmp", "cols": 80, "rows": 24, "onOutput": {"__hostChannel__": 1}})"},
    {"pty_attach", Runs::Task, Form::Text, R"({"id": 1, "onOutput": {"__hostChannel__": 1}})"},
    {"pty_forget", Runs::Task, Form::Text, R"({"tag": "t1"})"},
    {"pty_saved", Runs::Task, Form::Text, R"({"tag": "t1"})"},
    {"pty_prune", Runs::Task, Form::Text, R"({"keep": ["t1", "t2"]})"},
    {"pty_saved_history", Runs::Task, Form::Text, R"({"tag": "t1"})"},
    {"pty_metrics", Runs::Task, Form::Text, "{}"},
    {"shell_probe", Runs::Blocking, Form::Text, R"({"shell": "/bin/sh", "cwd": "/tmp"})"},
    {"pty_launch_agent", Runs::Blocking, Form::Text,
     R"({"id": 1, "agent": "claude", "profile": "default"})"},
    {"agent_profiles", Runs::Task, Form::Text, "{}"},
    {"agent_profile_select", Runs::Task, Form::Text, R"({"agent": "codex", "id": "work"})"},
    {"agent_profile_create", Runs::Task, Form::Text, R"({"agent": "codex", "name": "Work"})"},
    {"ai_usage", Runs::Task, Form::Text, "{}"},
    {"ai_install_claude_hook", Runs::Task, Form::Text, "{}"},
    {"fs_watch", Runs::Inline, Form::Text, R"({"path": "/tmp"})"},
    {"fs_unwatch", Runs::Inline, Form::Text, R"({"id": 3})"},
    {"fs_reveal", Runs::Blocking, Form::CommandError, R"({"path": "/proc/self/quenda-none"})"},
    {"fs_open_default", Runs::Blocking, Form::CommandError,
     R"({"path": "/proc/self/quenda-none/f"})"},
    {"list_dirs", Runs::Inline, Form::Text, R"({"path": "/tmp"})"},
    {"list_repo_dirs", Runs::Inline, Form::Text, "{}"},
    {"detect_project_roots", Runs::Inline, Form::Text, "{}"},
    {"docgraph_cancel", Runs::Inline, Form::Text, R"({"key": "k", "token": "t"})"},
    {"preview_register", Runs::Inline, Form::Text, R"({"root": "/tmp"})"},
    {"browser_list", Runs::Inline, Form::Text, "{}"},
    {"browser_status", Runs::Inline, Form::Text, R"({"sessionId": "s1"})"},
    {"fs_stat", Runs::Task, Form::CommandError, R"({"path": "/tmp"})"},
    {"fs_copy", Runs::Blocking, Form::CommandError,
     R"({"from": "/proc/self/quenda-none/a", "to": "/proc/self/quenda-none/b"})"},
    {"fs_rename", Runs::Task, Form::CommandError,
     R"({"from": "/proc/self/quenda-none/a", "to": "/proc/self/quenda-none/b"})"},
    {"fs_find", Runs::Blocking, Form::CommandError, R"({"root": "/tmp", "query": "a", "limit": 50})"},
    {"fs_trash", Runs::Task, Form::CommandError,
     R"({"path": "/proc/self/quenda-none/a"})"},
    {"fs_list_dir", Runs::Task, Form::CommandError, R"({"path": "/tmp", "limit": 10})"},
    {"fs_drag_out", Runs::Blocking, Form::CommandError,
     R"({"paths": ["/proc/self/quenda-none/a"]})"},
    {"fs_read_text", Runs::Task, Form::CommandError,
     R"({"path": "/proc/self/quenda-none/a"})"},
    {"fs_write_text", Runs::Task, Form::CommandError,
     R"({"path": "/proc/self/quenda-none/a", "content": "x",
         "expectedModifiedMs": 1700000000000})"},
    {"fs_read_image", Runs::Task, Form::CommandError,
     R"({"path": "/proc/self/quenda-none/a.png"})"},
    {"fs_create_dir", Runs::Task, Form::CommandError,
     R"({"path": "/proc/self/quenda-none/d"})"},
    {"fs_create_file", Runs::Task, Form::CommandError,
     R"({"path": "/proc/self/quenda-none/f"})"},
    {"fs_read_bytes", Runs::Task, Form::CommandError,
     R"({"path": "/proc/self/quenda-none/f"})"},
    {"git_status", Runs::Blocking, Form::Text, R"({"dir": "/tmp"})"},
    {"git_diff", Runs::Blocking, Form::Text, R"({"root": "/tmp", "path": "a"})"},
    {"docgraph_scan", Runs::Blocking, Form::CommandError,
     R"({"key": "k", "token": "t", "root": "/tmp"})"},
    {"office_convert", Runs::Blocking, Form::CommandError, R"({"path": "/tmp/a.docx", "force": true})"},
    // An origin the body refuses: the dispatcher's test starts no Chromium.
    {"browser_start", Runs::Blocking, Form::Text,
     R"({"sessionId": "s1", "cwd": "/tmp", "width": 1280, "height": 800,
         "origin": "https://example.test", "startUrl": "http://localhost:5173/"})"},
    {"browser_stop", Runs::Blocking, Form::Text, R"({"sessionId": "s1", "purge": true})"},
    {"tunnel_call", Runs::Blocking, Form::RpcProblem, R"({"command": "status", "args": {}})"},
    {"tunnel_doctor", Runs::Blocking, Form::RpcProblem, "{}"},
    {"tunnel_delete_api_key", Runs::Blocking, Form::RpcProblem, "{}"},
    {"notch_state", Runs::Inline, Form::Text, "{}"},
    {"notch_refresh", Runs::Task, Form::Text, R"({"profileId": "default"})"},
    {"notch_set_prefs", Runs::Task, Form::Text, R"({"next": {"alerts": true}})"},
    {"notch_set_visibility", Runs::Task, Form::Text, R"({"visibility": "open"})"},
    {"notch_focus_session", Runs::Task, Form::Text, R"({"sessionId": "s1"})"},
    {"notch_open_settings", Runs::Task, Form::Text, "{}"},
};

// Finds a command's row by its exact name. The result refers into the static table, so it stays
// valid for the whole run.
const CommandCase& command_case(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return c;
  }
  // A name missing from the table is a mistake in the test itself, so it throws instead of
  // returning a default that could let a check pass.
  throw std::invalid_argument("no such command in the test table: " + std::string(name));
}

// Builds the exact error an unbuilt command gives, in the form its row names. For app_paths it is
// the bare string "command `app_paths` is not available in this build"; for fs_stat the same
// wording becomes the message beside the code "unsupported".
Json not_available(std::string_view name) {
  std::string text = "command `" + std::string(name) + "` is not available in this build";
  switch (command_case(name).form) {
    case Form::Text:
      return text;
    case Form::CommandError:
      return {{"code", "unsupported"}, {"message", text}};
    case Form::RpcProblem:
      return {{"code", "unsupported"}, {"message", text}, {"retryable", false}};
  }
  // Not reached for the three forms above; it gives the function a return value on every path.
  return nullptr;
}

// Inline commands are answered before the dispatcher returns, on the calling thread; the others
// from a runtime or blocking-pool thread, whatever the answer is.
void expect_answered_where_it_runs(const Sent& sent, const Answer& answer, std::string_view name) {
  if (command_case(name).runs == Runs::Inline) {
    // Both checks are needed: the first shows the answer was there in time, the second that no
    // other thread produced it while the caller waited.
    EXPECT_TRUE(sent.answered_on_return);
    EXPECT_EQ(answer.thread, std::this_thread::get_id());
  } else {
    // This does not tell a runtime worker from a blocking-pool thread; the test that holds every
    // worker covers the blocking commands.
    EXPECT_NE(answer.thread, std::this_thread::get_id());
  }
}

// Whether the answer came from the argument readers or the state lookup rather than a body.
bool rejected_before_the_body(const Answer& answer) {
  // Readers and the state lookup reject with a plain string even for commands whose own errors are
  // objects, so a success or an object must have come from the body.
  if (answer.ok || !answer.value.is_string()) return false;
  const std::string& text = answer.value.get_ref<const std::string&>();
  // These prefixes must match the wording the dispatcher uses. If that wording changed, this would
  // return false for every answer and the tests relying on it would pass without checking
  // anything.
  return text.starts_with("invalid args ") || text.starts_with("state not managed ");
}

// A body that is not built yet answers "not available" in its command's form; a built one
// answers whatever its command does, but never in another form.
void expect_in_form(const Answer& answer, std::string_view name) {
  // A success may carry any value; only the shape of errors is checked here.
  if (answer.ok) return;
  if (answer.value == not_available(name)) return;
  switch (command_case(name).form) {
    case Form::Text:
      EXPECT_TRUE(answer.value.is_string()) << answer.value.dump();
      break;
    case Form::CommandError:
      // The size is part of the check: an object that also has retryable has three members and
      // belongs to the other form.
      EXPECT_TRUE(answer.value.is_object() && answer.value.size() == 2 && answer.value.contains("code") &&
                  answer.value.contains("message"))
          << answer.value.dump();
      break;
    case Form::RpcProblem:
      EXPECT_TRUE(answer.value.is_object() && answer.value.size() == 3 && answer.value.contains("retryable"))
          << answer.value.dump();
      break;
  }
}

// One application serves the whole table, so each command runs with whatever state the earlier
// rows left behind.
TEST(CommandDispatch, each_command_answers_once_in_its_form_on_its_thread) {
  TestApp app;
  app.manage_all();
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.name);
    Sent sent = send(app, c.name, json(c.args));
    // A failed ASSERT leaves the test, so the rows after an unhandled command are not tried.
    ASSERT_TRUE(sent.handled);
    Answer answer = sent.wait();
    EXPECT_FALSE(rejected_before_the_body(answer)) << answer.value.dump();
    expect_in_form(answer, c.name);
    expect_answered_where_it_runs(sent, answer, c.name);
  }
}

// The page leaves out every command app_commands names, so the list must be exactly the commands
// that answer "not available": a command missing from it leads the page to a dead end, and one
// named wrongly hides work that is built.
TEST(CommandDispatch, missing_commands_listed_differ_from_those_answering_not_available) {
  TestApp app;
  app.manage_all();
  const Answer listed = send(app, "app_commands", json("{}")).wait();
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  // Sets make the comparison independent of order and of a name being listed twice.
  std::set<std::string> named;
  for (const auto& name : listed.value.at("missing")) named.insert(name.get<std::string>());
  std::set<std::string> answering;
  for (const auto& c : kCommands) {
    const Answer answer = send(app, c.name, json(c.args)).wait();
    // Only an exact match counts as unbuilt. A built command that fails for its own reasons, such
    // as a path that does not exist, gives another error and stays out of the set.
    if (!answer.ok && answer.value == not_available(c.name)) answering.insert(c.name);
  }
  // Compared as whole sets, so a listed name that has no row in the table fails too, not just a
  // wrongly listed known command.
  EXPECT_EQ(named, answering);
}

// Commands that wait on outside programs, D-Bus or whole file trees run on the blocking pool: they
// are answered while every worker of the runtime is held, so a quick call never waits behind them.
TEST(CommandDispatch, long_waits_are_answered_while_every_runtime_worker_is_held) {
  TestApp app;
  app.manage_all();
  // Must equal the number TestApp gives its runtime. With a larger number the loop below would
  // spin forever; with a smaller one a worker would stay free and the test would prove nothing.
  constexpr int kWorkers = 2;  // TestApp's runtime
  // Declared after app, so it is destroyed first. If an ASSERT leaves the test early, the
  // abandoned promise makes the future ready, which frees the workers before the runtime joins
  // them.
  std::promise<void> release;
  // Shared, so each holding task can wait on its own copy of the one signal.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  for (int i = 0; i < kWorkers; ++i) {
    app.runtime().spawn([&held, released] {
      // Counted from inside the task, so the loop below ends only when the tasks are really
      // occupying both workers, not merely queued.
      ++held;
      released.wait();
    });
  }
  while (held.load() < kWorkers) std::this_thread::yield();

  std::vector<std::string> stuck;
  for (const auto& c : kCommands) {
    if (c.runs != Runs::Blocking) continue;
    SCOPED_TRACE(c.name);
    Sent sent = send(app, c.name, json(c.args));
    ASSERT_TRUE(sent.handled);
    // Same step as in Sent::wait(), done by hand because this test needs a wait with a time limit.
    sent.responder = host::Responder();
    // The limit turns a command stuck behind the held workers into a named failure instead of a
    // hang. The loop goes on, so one run reports all the stuck commands.
    if (sent.answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      stuck.push_back(c.name);
      continue;
    }
    Answer answer = sent.answer.get();
    EXPECT_FALSE(rejected_before_the_body(answer)) << answer.value.dump();
    expect_in_form(answer, c.name);
  }
  // The workers must be let go before app is destroyed, since its runtime joins them.
  release.set_value();
  EXPECT_TRUE(stuck.empty()) << "waited behind the runtime's workers: " << ::testing::PrintToString(stuck);
}

// Names must match exactly: other case, added spaces, a missing or extra letter, the empty string
// and a bare prefix are all unknown.
TEST(CommandDispatch, near_miss_names_are_unknown_and_left_unanswered) {
  TestApp app;
  app.manage_all();
  // The last entry is built with an explicit length of 10: the nine letters of app_paths and a
  // NUL. A comparison that stopped at the NUL would take it for the real command.
  const std::string names[] = {
      "App_paths",  "APP_PATHS", "app_paths ", " app_paths", "app_path",
      "app_pathss", "app-paths", "",           "pty",        "notch_open_settings_",
      "plugin:opener|open_url",  std::string("app_paths\0", 10),
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Sent sent = send(app, name, json("{}"));
    EXPECT_FALSE(sent.handled);
    // The copy held in sent is still alive here, so the dropped call has not been answered by the
    // responder itself.
    EXPECT_FALSE(sent.responder.answered());
  }
}

// A payload the readers must refuse and the full text of the refusal.
struct RejectedCase {
  const char* name;
  host::Payload payload;
  std::string text;
};

// Pins the complete wording, including how the offending value is printed, for missing keys, wrong
// types, numbers out of range and bytes payloads.
TEST(CommandDispatch, unreadable_arguments_reject_with_the_reader_text) {
  TestApp app;
  app.manage_all();
  // Range cases sit just outside the type where it matters: 4294967296 is one above the u32
  // maximum. 18446744073709551616 is one above the u64 maximum, so it is parsed as a
  // floating-point number and reported as 1.8446744073709552e+19.
  const RejectedCase cases[] = {
      {"pty_ack", json(R"({"id": 1})"),
       "invalid args `bytes` for command `pty_ack`: command pty_ack missing required key bytes"},
      {"app_set_locale", json("[]"),
       "invalid args `locale` for command `app_set_locale`: command app_set_locale missing "
       "required key locale"},
      {"app_set_locale", json(R"({"locale": null})"),
       "invalid args `locale` for command `app_set_locale`: expected a string, found null"},
      {"tunnel_call", json(R"({"command": "status"})"),
       "invalid args `args` for command `tunnel_call`: command tunnel_call missing required key "
       "args"},
      {"pty_resize", json(R"({"id": 1, "cols": 70000, "rows": 24})"),
       "invalid args `cols` for command `pty_resize`: expected an integer from 0 to 65535 (u16), "
       "found 70000"},
      {"pty_kill", json(R"({"id": -1})"),
       "invalid args `id` for command `pty_kill`: expected an integer from 0 to 4294967295 (u32), "
       "found -1"},
      {"pty_kill", json(R"({"id": 1.5})"),
       "invalid args `id` for command `pty_kill`: expected an integer from 0 to 4294967295 (u32), "
       "found 1.5"},
      {"pty_kill", json(R"({"id": 4294967296})"),
       "invalid args `id` for command `pty_kill`: expected an integer from 0 to 4294967295 (u32), "
       "found 4294967296"},
      {"pty_kill", json(R"({"id": "1"})"),
       "invalid args `id` for command `pty_kill`: expected an integer from 0 to 4294967295 (u32), "
       "found a string"},
      {"pty_view_release", json(R"({"id": 1, "leaseId": 18446744073709551616})"),
       "invalid args `leaseId` for command `pty_view_release`: expected an integer from 0 to "
       "18446744073709551615 (u64), found 1.8446744073709552e+19"},
      {"pty_view_release", json(R"({"id": 1, "leaseId": -5})"),
       "invalid args `leaseId` for command `pty_view_release`: expected an integer from 0 to "
       "18446744073709551615 (u64), found -5"},
      {"pty_write", json(R"({"id": 1, "data": 5})"),
       "invalid args `data` for command `pty_write`: expected a string, found 5"},
      {"pty_write", json(R"({"id": 1, "data": "x", "binary": "yes"})"),
       "invalid args `binary` for command `pty_write`: expected true or false (bool), found a "
       "string"},
      {"pty_prune", json(R"({"keep": ["a", 2]})"),
       "invalid args `keep` for command `pty_prune`: expected an array of strings, found 2 at "
       "index 1"},
      {"pty_prune", json(R"({"keep": "a"})"),
       "invalid args `keep` for command `pty_prune`: expected an array of strings, found a string"},
      {"fs_list_dir", json(R"({"path": "/tmp", "limit": -1})"),
       "invalid args `limit` for command `fs_list_dir`: expected a non-negative integer count "
       "(size), found -1"},
      {"fs_list_dir", json(R"({"path": "/tmp", "limit": 2.5})"),
       "invalid args `limit` for command `fs_list_dir`: expected a non-negative integer count "
       "(size), found 2.5"},
      {"fs_write_text", json(R"({"path": "/tmp/a", "content": "", "expectedModifiedMs": -1})"),
       "invalid args `expectedModifiedMs` for command `fs_write_text`: expected an integer from 0 "
       "to 18446744073709551615 (u64), found -1"},
      {"browser_start", json(R"({"sessionId": "s", "cwd": "/", "width": true, "origin": "o"})"),
       "invalid args `width` for command `browser_start`: expected an integer from 0 to "
       "4294967295 (u32), found true"},
      {"pty_spawn",
       json(R"({"cwd": "/", "cols": 80, "rows": 24, "cursorRow": 70000,
                "onOutput": {"__hostChannel__": 1}})"),
       "invalid args `cursorRow` for command `pty_spawn`: expected an integer from 0 to 65535 "
       "(u16), found 70000"},
      {"pty_spawn",
       json(R"({"cwd": "/", "cols": 80, "rows": 24, "onOutput": {"__hostChannel__": 99}})"),
       "invalid args `onOutput` for command `pty_spawn`: expected a channel of the calling page, "
       "found channel 99, which that page does not own"},
      {"pty_attach", json(R"({"id": 1, "onOutput": "channel"})"),
       "invalid args `onOutput` for command `pty_attach`: expected a channel of the calling page, "
       "found a string"},
      {"app_set_locale", bytes(),
       "invalid args `locale` for command `app_set_locale`: command app_set_locale expected a "
       "value for key locale but the IPC call used a bytes payload"},
      {"list_dirs", bytes(),
       "invalid args `path` for command `list_dirs`: command list_dirs expected a value for key "
       "path but the IPC call used a bytes payload"},
      {"pty_attach", bytes(),
       "invalid args `id` for command `pty_attach`: command pty_attach expected a value for key id "
       "but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The payload is copied, because the cases are const and send() takes its argument by value.
    Sent sent = send(app, c.name, c.payload);
    ASSERT_TRUE(sent.handled);
    Answer answer = sent.wait();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json(c.text));
    // A rejection must come from the same place as a normal answer: pty_spawn's bad arguments are
    // reported from another thread, pty_kill's before the dispatcher returns.
    expect_answered_where_it_runs(sent, answer, c.name);
  }
}

struct AcceptedCase {
  const char* name;
  host::Payload payload;
};

// Absent optionals, null for a value, the edges of a range and a bytes payload to a command that
// reads no argument all get past the readers to the body.
TEST(CommandDispatch, absent_optionals_and_edge_values_reach_the_body) {
  // All states are registered, so a rejection here can only come from the argument readers.
  TestApp app;
  app.manage_all();
  // Each row is the accepted side of a rule. For tunnel_call a null args passes although a missing
  // args key is refused; for pty_spawn 65535 rows pass while 70000 is too large; for pty_ack an
  // unknown member is ignored.
  const AcceptedCase cases[] = {
      {"pty_spawn",
       json(R"({"cwd": "/", "cols": 80, "rows": 24, "onOutput": {"__hostChannel__": 1}})")},
      {"pty_spawn",
       json(R"({"cwd": "/", "cols": 80, "rows": 24, "cursorRow": null, "cursorCol": null,
                "tag": null, "onOutput": {"__hostChannel__": 1}})")},
      {"pty_spawn",
       json(R"({"cwd": "/", "cols": 0, "rows": 65535, "cursorRow": 0, "cursorCol": 65535,
                "tag": "t", "onOutput": {"__hostChannel__": 1}})")},
      {"fs_list_dir", json(R"({"path": "/tmp", "limit": null})")},
      {"fs_list_dir", json(R"({"path": "/tmp"})")},
      {"list_dirs", json("{}")},
      {"browser_start",
       json(R"({"sessionId": "s", "cwd": "/", "width": null, "height": null, "origin": "o",
                "startUrl": null})")},
      {"pty_view_release", json(R"({"id": 4294967295, "leaseId": 18446744073709551615})")},
      {"tunnel_call", json(R"({"command": "status", "args": null})")},
      {"pty_ack", json(R"({"id": 1, "bytes": 0, "unknownMember": true})")},
      {"pty_prune", json(R"({"keep": []})")},
      {"app_paths", bytes()},
      {"pty_list", bytes()},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Several rows share a command name, so the index is what identifies a failing one.
    SCOPED_TRACE(std::string(c.name) + " case " + std::to_string(i));
    Sent sent = send(app, c.name, c.payload);
    ASSERT_TRUE(sent.handled);
    Answer answer = sent.wait();
    // The body may still fail, for example on the origin "o"; what matters is that the answer did
    // not come from the readers.
    EXPECT_FALSE(rejected_before_the_body(answer)) << answer.value.dump();
  }
}

// The expected rejection when a command's state is not registered. The key is the name of the
// command's parameter, not the state's type.
std::string not_managed(std::string_view key, std::string_view command) {
  return "state not managed for field `" + std::string(key) + "` on command `" +
         std::string(command) + "`. You must call `.manage()` before using this command";
}

// The callback registers the states that should be present; key names the first one the command
// then finds missing.
struct MissingStateCase {
  const char* name;
  host::Payload payload;
  std::function<void(TestApp&)> registered;
  const char* key;
};

TEST(CommandDispatch, unregistered_state_rejects_before_arguments_are_read) {
  auto none = [](TestApp&) {};
  // The three agent_profiles rows walk through its lookup order: with nothing registered it names
  // prefs, with PrefsState it names cache, and with UsageCache added it names terminals.
  const MissingStateCase cases[] = {
      {"tunnel_call", json(R"({"command": "status", "args": {}})"), none, "supervisor"},
      {"tunnel_doctor", json("{}"), none, "supervisor"},
      {"tunnel_delete_api_key", json("{}"), none, "supervisor"},
      {"fs_find", json(R"({"root": "/", "query": "a"})"), none, "cache"},
      {"ai_usage", json("{}"), none, "cache"},
      {"agent_profiles", json("{}"), none, "prefs"},
      {"agent_profiles", json("{}"), [](TestApp& app) { app.manage<quenda::PrefsState>(); },
       "cache"},
      {"agent_profiles", json("{}"),
       [](TestApp& app) {
         app.manage<quenda::PrefsState>();
         app.manage<quenda::UsageCache>();
       },
       "terminals"},
      {"office_convert", json(R"({"path": "/a.docx"})"),
       [](TestApp& app) { app.manage<quenda::OfficeQueue>(); }, "roots"},
      // The arguments are missing or unreadable too; the state is read first and named.
      {"pty_ack", json("{}"), none, "terminals"},
      {"pty_ack", bytes(), none, "terminals"},
      {"notch_set_prefs", json(R"({"next": 1})"),
       [](TestApp& app) { app.manage<quenda::PrefsState>(); }, "notch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.key);
    // A fresh application for each row, so states registered for one cannot satisfy the next.
    TestApp app;
    c.registered(app);
    Sent sent = send(app, c.name, c.payload);
    ASSERT_TRUE(sent.handled);
    Answer answer = sent.wait();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json(not_managed(c.key, c.name)));
    expect_answered_where_it_runs(sent, answer, c.name);
  }
}

// Only PrefsState is registered. Other states this command may use must not cause a "state not
// managed" rejection when they are absent.
TEST(CommandDispatch, set_preferences_runs_without_its_keyless_states) {
  TestApp app;
  app.manage<quenda::PrefsState>();
  Sent sent = send(app, "set_preferences", json(R"({"next": {}})"));
  ASSERT_TRUE(sent.handled);
  EXPECT_FALSE(rejected_before_the_body(sent.wait()));
}

// A payload with more than one thing to get wrong or resolve, and the text for the one that must
// be reported.
struct FirstFailureCase {
  const char* name;
  host::Payload payload;
  std::string text;
};

// The parameters after the first failing one are not looked at: a later unreadable argument is not
// the one reported, and the channel of `pty_spawn`, read last, is never resolved.
TEST(CommandDispatch, reading_stops_at_the_first_failing_parameter) {
  TestApp app;
  app.manage_all();
  // In the first row id is a string, cols is above 65535 and rows is missing, yet only id is
  // reported. The pty_spawn rows carry a valid channel, so a lookup would show up in the counter.
  const FirstFailureCase cases[] = {
      {"pty_resize", json(R"({"id": "x", "cols": 70000})"),
       "invalid args `id` for command `pty_resize`: expected an integer from 0 to 4294967295 "
       "(u32), found a string"},
      {"pty_spawn", json(R"({"cols": 80, "rows": 24, "onOutput": {"__hostChannel__": 1}})"),
       "invalid args `cwd` for command `pty_spawn`: command pty_spawn missing required key cwd"},
      {"pty_spawn",
       json(R"({"cwd": "/", "cols": 80, "rows": 24, "tag": 5,
                "onOutput": {"__hostChannel__": 1}})"),
       "invalid args `tag` for command `pty_spawn`: expected a string, found 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Sent sent = send(app, c.name, c.payload);
    ASSERT_TRUE(sent.handled);
    EXPECT_EQ(sent.wait().value, Json(c.text));
    // Read after the answer has arrived, when the command has finished with its arguments, so a
    // late lookup cannot be missed.
    EXPECT_EQ(sent.channel_lookups->load(), 0);
  }

  // The counterpart to the zeros above: a complete call resolves its channel exactly once, which
  // shows that the counter works.
  Sent complete = send(app, "pty_spawn", json(command_case("pty_spawn").args));
  // Only the completion matters here; whether the spawn itself succeeded is not checked.
  complete.wait();
  EXPECT_EQ(complete.channel_lookups->load(), 1);
}

}  // namespace
