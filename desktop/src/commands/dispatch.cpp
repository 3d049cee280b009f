#include "commands/dispatch.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "commands/arguments.h"
#include "commands/bodies.h"
#include "host/app.h"

namespace quenda::commands {

namespace {

enum class Runs {
  Inline,    // read, run and answered on the thread that delivers the call, the main thread
  Quick,     // the same on whichever thread delivers it: the page sends these over its return
             // socket, whose reader hands them over, so a keystroke never waits for the window's
             // main loop; the body touches nothing of the window and never blocks
  Task,      // moved whole into a task on the runtime, which reads, runs and answers
  Blocking,  // the same on the runtime's blocking pool: for bodies that wait on outside programs,
             // D-Bus, whole file trees, a shell or the main thread, so they never hold a worker
             // that quick calls need
};

struct Command {
  std::string_view name;
  Runs runs;
  void (*run)(const host::Invoke& call);
};

template <class Body>
struct BodySignature;
template <class E, class... Params>
struct BodySignature<Result<E> (*)(const Caller&, Params...)> {
  using Error = E;
  using Takes = std::tuple<std::remove_cvref_t<Params>...>;
};

// What a table entry hands its body, to be checked against what the body takes.
template <class... Params>
using Hands = std::tuple<
    std::remove_cvref_t<decltype(Params::pass(std::declval<typename Params::Held&>()))>...>;

template <class Error>
void answer(const host::Responder& responder, Result<Error>&& result) {
  if (result.ok()) {
    responder.resolve(host::Json(result.value()));
  } else {
    responder.reject(host::Json(error_json(std::move(result.error()))));
  }
}

// Reads the parameters in the order given, states before arguments, each completely before the
// next (a braced list is evaluated left to right), so the first one that fails is the one the page
// hears about and nothing after it is looked at. Nothing thrown leaves here: a call that reaches
// this is answered on every path.
template <auto Body, class... Params>
void run(const host::Invoke& call) {
  using Signature = BodySignature<decltype(Body)>;
  // Exact types, so an entry whose kind differs from the body's parameter (a u32 read for a u16)
  // does not compile instead of converting quietly.
  static_assert(std::is_same_v<typename Signature::Takes, Hands<Params...>>,
                "the entry's parameters differ from its body's");
  using Error = typename Signature::Error;
  try {
    const CallReader reader(call);
    std::tuple<typename Params::Held...> held{Params::read(reader)...};
    const Caller caller{call.app, call.origin};
    answer(call.responder,
           std::apply([&](auto&... each) { return Body(caller, Params::pass(each)...); }, held));
  } catch (const CallRejected& rejected) {
    call.responder.reject(host::Json(rejected.text));
  } catch (const std::exception& failure) {
    call.responder.reject(host::Json(error_json(body_failed<Error>(call.command, failure.what()))));
  } catch (...) {
    call.responder.reject(
        host::Json(error_json(body_failed<Error>(call.command, "unknown exception"))));
  }
}

using Prefs = State<PrefsState, "prefs">;
using Terminals = State<TerminalManager, "terminals">;
using Usage = State<UsageCache, "cache">;
using Finds = State<FindCache, "cache">;
using Watcher = State<WatchRegistry, "watcher">;
using Roots = State<PreviewRoots, "roots">;
using Scans = State<ScanRegistry, "scans">;
using Queue = State<OfficeQueue, "queue">;
using Browsers = State<BrowserManager, "browsers">;
using Notch = State<NotchState, "notch">;
using Supervisor = State<TunnelSupervisor, "supervisor">;

// One entry per command: its name, how it runs, and its parameters in reading order. The error
// form of its answers is the Result type its body returns.
constexpr Command kCommands[] = {
    // Application
    {"app_paths", Runs::Inline, run<&body::app_paths>},
    {"app_platform", Runs::Inline, run<&body::app_platform, Prefs>},
    {"app_shell", Runs::Inline, run<&body::app_shell, Prefs>},
    {"app_set_locale", Runs::Inline, run<&body::app_set_locale, Arg<Text, "locale">>},
    {"app_selftest_paths", Runs::Inline, run<&body::app_selftest_paths>},
    {"get_preferences", Runs::Inline, run<&body::get_preferences, Prefs>},
    {"set_preferences", Runs::Inline,
     run<&body::set_preferences, Prefs, Arg<Value, "next">, IfManaged<BrowserManager>,
         IfManaged<KeepAwakeHandle>>},
    {"app_request_quit", Runs::Inline, run<&body::app_request_quit>},
    {"window_grow", Runs::Blocking, run<&body::window_grow>},
    {"splash_ready", Runs::Blocking, run<&body::splash_ready>},
    {"app_commands", Runs::Inline, run<&body::app_commands>},
    {"app_data_folder", Runs::Task, run<&body::app_data_folder>},
    // Terminals and agents
    {"pty_ack", Runs::Inline, run<&body::pty_ack, Terminals, Arg<U32, "id">, Arg<Size, "bytes">>},
    {"pty_kill", Runs::Inline, run<&body::pty_kill, Terminals, Arg<U32, "id">>},
    {"pty_list", Runs::Inline, run<&body::pty_list, Terminals>},
    {"pty_write", Runs::Quick,
     run<&body::pty_write, Terminals, Arg<U32, "id">, Arg<Text, "data">, Opt<Bool, "binary">>},
    {"pty_resize", Runs::Inline,
     run<&body::pty_resize, Terminals, Arg<U32, "id">, Arg<U16, "cols">, Arg<U16, "rows">>},
    {"pty_view_claim", Runs::Inline,
     run<&body::pty_view_claim, Terminals, Arg<U32, "id">, Arg<U16, "cols">, Arg<U16, "rows">>},
    {"pty_view_renew", Runs::Inline,
     run<&body::pty_view_renew, Terminals, Arg<U32, "id">, Arg<U64, "leaseId">, Arg<U16, "cols">,
         Arg<U16, "rows">>},
    {"pty_view_release", Runs::Inline,
     run<&body::pty_view_release, Terminals, Arg<U32, "id">, Arg<U64, "leaseId">>},
    {"pty_presentation", Runs::Inline,
     run<&body::pty_presentation, Terminals, Arg<U32, "id">, Arg<Value, "presentation">>},
    {"pty_spawn", Runs::Task,
     run<&body::pty_spawn, Terminals, Arg<Text, "cwd">, Arg<U16, "cols">, Arg<U16, "rows">,
         Opt<U16, "cursorRow">, Opt<U16, "cursorCol">, Opt<Text, "tag">, Arg<Channel, "onOutput">>},
    {"pty_attach", Runs::Task,
     run<&body::pty_attach, Terminals, Arg<U32, "id">, Arg<Channel, "onOutput">>},
    {"pty_forget", Runs::Task, run<&body::pty_forget, Terminals, Arg<Text, "tag">>},
    {"pty_saved", Runs::Task, run<&body::pty_saved, Terminals, Arg<Text, "tag">>},
    {"pty_prune", Runs::Task, run<&body::pty_prune, Terminals, Arg<Texts, "keep">>},
    {"pty_saved_history", Runs::Task, run<&body::pty_saved_history, Terminals, Arg<Text, "tag">>},
    {"pty_metrics", Runs::Task, run<&body::pty_metrics, Terminals>},
    {"shell_probe", Runs::Blocking,
     run<&body::shell_probe, Prefs, Arg<Text, "shell">, Arg<Text, "cwd">>},
    {"pty_launch_agent", Runs::Blocking,
     run<&body::pty_launch_agent, Terminals, Arg<U32, "id">, Arg<Text, "agent">,
         Arg<Text, "profile">>},
    {"agent_profiles", Runs::Task, run<&body::agent_profiles, Prefs, Usage, Terminals>},
    {"agent_profile_select", Runs::Task,
     run<&body::agent_profile_select, Prefs, Arg<Text, "agent">, Arg<Text, "id">>},
    {"agent_profile_create", Runs::Task,
     run<&body::agent_profile_create, Arg<Text, "agent">, Arg<Text, "name">>},
    {"ai_usage", Runs::Task, run<&body::ai_usage, Usage, Terminals>},
    {"ai_install_claude_hook", Runs::Task, run<&body::ai_install_claude_hook>},
    // Workspace
    {"fs_watch", Runs::Inline, run<&body::fs_watch, Watcher, Arg<Text, "path">>},
    {"fs_unwatch", Runs::Inline, run<&body::fs_unwatch, Watcher, Arg<U64, "id">>},
    {"list_dirs", Runs::Inline, run<&body::list_dirs, Prefs, Opt<Text, "path">>},
    {"list_repo_dirs", Runs::Inline, run<&body::list_repo_dirs, Prefs>},
    {"detect_project_roots", Runs::Inline, run<&body::detect_project_roots>},
    {"docgraph_cancel", Runs::Inline,
     run<&body::docgraph_cancel, Scans, Arg<Text, "key">, Opt<Text, "token">>},
    {"preview_register", Runs::Inline, run<&body::preview_register, Roots, Arg<Text, "root">>},
    {"browser_list", Runs::Inline, run<&body::browser_list, Browsers>},
    {"browser_status", Runs::Inline, run<&body::browser_status, Browsers, Arg<Text, "sessionId">>},
    {"fs_stat", Runs::Task, run<&body::fs_stat, Arg<Text, "path">>},
    {"fs_copy", Runs::Blocking, run<&body::fs_copy, Arg<Text, "from">, Arg<Text, "to">>},
    {"fs_rename", Runs::Task, run<&body::fs_rename, Arg<Text, "from">, Arg<Text, "to">>},
    {"fs_find", Runs::Blocking,
     run<&body::fs_find, Finds, Arg<Text, "root">, Arg<Text, "query">, Opt<Size, "limit">>},
    {"fs_trash", Runs::Task, run<&body::fs_trash, Arg<Text, "path">>},
    {"fs_list_dir", Runs::Task, run<&body::fs_list_dir, Arg<Text, "path">, Opt<Size, "limit">>},
    {"fs_drag_out", Runs::Blocking, run<&body::fs_drag_out, Arg<Texts, "paths">>},
    {"fs_reveal", Runs::Blocking, run<&body::fs_reveal, Arg<Text, "path">>},
    {"fs_open_default", Runs::Blocking, run<&body::fs_open_default, Arg<Text, "path">>},
    {"fs_read_text", Runs::Task, run<&body::fs_read_text, Arg<Text, "path">>},
    {"fs_write_text", Runs::Task,
     run<&body::fs_write_text, Arg<Text, "path">, Arg<Text, "content">,
         Opt<U64, "expectedModifiedMs">>},
    {"fs_read_image", Runs::Task, run<&body::fs_read_image, Arg<Text, "path">>},
    {"fs_create_dir", Runs::Task, run<&body::fs_create_dir, Arg<Text, "path">>},
    {"fs_create_file", Runs::Task, run<&body::fs_create_file, Arg<Text, "path">>},
    {"fs_read_bytes", Runs::Task, run<&body::fs_read_bytes, Arg<Text, "path">>},
    {"git_status", Runs::Blocking, run<&body::git_status, Arg<Text, "dir">>},
    {"git_diff", Runs::Blocking, run<&body::git_diff, Arg<Text, "root">, Arg<Text, "path">>},
    {"docgraph_scan", Runs::Blocking,
     run<&body::docgraph_scan, Scans, Arg<Text, "key">, Arg<Text, "token">, Arg<Text, "root">>},
    {"office_convert", Runs::Blocking,
     run<&body::office_convert, Queue, Roots, Arg<Text, "path">, Opt<Bool, "force">>},
    {"browser_start", Runs::Blocking,
     run<&body::browser_start, Browsers, Arg<Text, "sessionId">, Arg<Text, "cwd">,
         Opt<U32, "width">, Opt<U32, "height">, Arg<Text, "origin">, Opt<Text, "startUrl">>},
    {"browser_stop", Runs::Blocking,
     run<&body::browser_stop, Browsers, Arg<Text, "sessionId">, Opt<Bool, "purge">>},
    // Remote access
    {"tunnel_call", Runs::Blocking,
     run<&body::tunnel_call, Supervisor, Arg<Text, "command">, Arg<Value, "args">>},
    {"tunnel_doctor", Runs::Blocking, run<&body::tunnel_doctor, Supervisor>},
    {"tunnel_delete_api_key", Runs::Blocking, run<&body::tunnel_delete_api_key, Supervisor>},
    // Usage overlay
    {"notch_state", Runs::Inline, run<&body::notch_state, Notch>},
    {"notch_refresh", Runs::Task, run<&body::notch_refresh, Notch, Opt<Text, "profileId">>},
    {"notch_set_prefs", Runs::Task, run<&body::notch_set_prefs, Prefs, Notch, Arg<Value, "next">>},
    {"notch_set_visibility", Runs::Task,
     run<&body::notch_set_visibility, Prefs, Notch, Arg<Value, "visibility">>},
    {"notch_focus_session", Runs::Task,
     run<&body::notch_focus_session, Notch, Arg<Text, "sessionId">>},
    {"notch_open_settings", Runs::Task, run<&body::notch_open_settings>},
};

const Command* find_command(std::string_view name) {
  const auto* found = std::ranges::find(kCommands, name, &Command::name);
  return found == std::end(kCommands) ? nullptr : found;
}

}  // namespace

// Reads whose answers run to megabytes (a file's text, a diff, a large folder, the files of a large
// tree): their answers come back faster in the page's ring than parked for a fetch. They run where
// they always run; only reads that no call run on the main thread before them prepares are here,
// since a call over the return socket may reach the runtime before one the window's main loop
// still holds. Binary answers stay parked: the ring would carry them as base64, for the page's
// thread to decode.
constexpr std::string_view kLargeReads[] = {"fs_read_text", "fs_list_dir", "git_diff", "fs_find"};

// The readings the Terminals view repeats every few seconds for as long as a terminal lives, at
// rest too: over the return socket they wake neither the window's main loop nor the web view's
// own messaging. Both only read, and a page that sees a terminal one reading late reads it at
// the next.
constexpr std::string_view kPolls[] = {"pty_metrics", "pty_list"};

std::vector<std::string> road_commands() {
  std::vector<std::string> names;
  for (const Command& command : kCommands) {
    if (command.runs == Runs::Quick || std::ranges::find(kLargeReads, command.name) != std::end(kLargeReads) ||
        std::ranges::find(kPolls, command.name) != std::end(kPolls)) {
      names.emplace_back(command.name);
    }
  }
  return names;
}

bool invoke_dispatch(host::Invoke call) {
  const Command* command = find_command(call.command);
  if (command == nullptr) return false;
  if (command->runs == Runs::Inline || command->runs == Runs::Quick) {
    command->run(call);
    return true;
  }
  host::Runtime& runtime = call.app->runtime();
  auto job = [call = std::move(call), run = command->run] { run(call); };
  if (command->runs == Runs::Blocking) {
    runtime.blocking().post(std::move(job));
  } else {
    runtime.spawn(std::move(job));
  }
  return true;
}

}  // namespace quenda::commands
