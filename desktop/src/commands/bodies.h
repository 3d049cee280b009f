// The work of each page command. The dispatcher reads a call's states and arguments and hands them
// here decoded; each body answers with its value or with an error in its command's form (the
// Result type it returns).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/result.h"
#include "commands/states.h"
#include "host/ipc.h"

namespace quenda::commands {

// Who made the call. Taken from the call itself, so every body has it and reading it cannot fail.
struct Caller {
  // Shared, so the application outlives the Caller. Work that may run later should hold it weakly,
  // as app_request_quit does, or it would keep the application alive.
  std::shared_ptr<host::AppHandle> app;
  host::CallOrigin origin;  // the calling window and page
};

namespace body {

// Application
Result<TextError> app_paths(const Caller& caller);
// Fails when the home folder is unknown. The shell flavour is resolved from the preferences at the
// time of the call, so it can differ after they are saved.
Result<TextError> app_platform(const Caller& caller, PrefsState& prefs);
// Resolves the shell anew on each call and needs no folder, so it works where app_platform answers
// with an error.
Result<TextError> app_shell(const Caller& caller, PrefsState& prefs);
// Answers the tag that the catalogue settled on, not the argument. Failing to write the tag to
// disk is only logged: the language still changes and the call succeeds.
Result<TextError> app_set_locale(const Caller& caller, std::string locale);
// Creates the run folder and the log folder but only names the output file. Process id 4210 at
// millisecond 5000 gives the folder "run-4210-5000".
Result<TextError> app_selftest_paths(const Caller& caller);
Result<TextError> get_preferences(const Caller& caller, PrefsState& prefs);
// `next` replaces the whole record except the notch and agent sections, which keep their held
// values. It is parsed before the update, so unreadable JSON changes nothing. The two pointers may
// be null, and then that notice is skipped.
Result<TextError> set_preferences(const Caller& caller, PrefsState& prefs, host::Json next,
                                  BrowserManager* browsers, KeepAwakeHandle* keep_awake);
// The null answer says only that the request was passed on, not that the program will quit.
Result<TextError> app_request_quit(const Caller& caller);
// Refused unless the call came from a webview window. The frontend is marked ready before the
// window grows.
Result<TextError> window_grow(const Caller& caller);
// Makes the same window check and sets the same ready mark as window_grow, but then prepares the
// window and answers null.
Result<TextError> splash_ready(const Caller& caller);
Result<TextError> app_commands(const Caller& caller);
// An unknown data folder is not an error here: it goes to the probe like any other, and the answer
// carries the outcome. `reason` is null when the folder is writable.
Result<TextError> app_data_folder(const Caller& caller);

// Terminals and agents
Result<TextError> pty_ack(const Caller& caller, TerminalManager& terminals, std::uint32_t id,
                          std::uint64_t bytes);
Result<TextError> pty_kill(const Caller& caller, TerminalManager& terminals, std::uint32_t id);
Result<TextError> pty_list(const Caller& caller, TerminalManager& terminals);
// `binary` has three states: true, false and absent. A bare test of the optional asks whether it
// was sent, not whether it is true.
Result<TextError> pty_write(const Caller& caller, TerminalManager& terminals, std::uint32_t id,
                            std::string data, std::optional<bool> binary);
// Columns come before rows, and both have the same type, so a swapped pair compiles without a
// word.
Result<TextError> pty_resize(const Caller& caller, TerminalManager& terminals, std::uint32_t id,
                             std::uint16_t cols, std::uint16_t rows);
Result<TextError> pty_view_claim(const Caller& caller, TerminalManager& terminals, std::uint32_t id,
                                 std::uint16_t cols, std::uint16_t rows);
// The lease id is 64 bits wide and the terminal id 32. Passing them in the wrong order would
// convert silently and could cut the lease id short.
Result<TextError> pty_view_renew(const Caller& caller, TerminalManager& terminals, std::uint32_t id,
                                 std::uint64_t lease_id, std::uint16_t cols, std::uint16_t rows);
Result<TextError> pty_view_release(const Caller& caller, TerminalManager& terminals,
                                   std::uint32_t id, std::uint64_t lease_id);
// The presentation arrives as raw JSON, so checking its members is left to the body.
Result<TextError> pty_presentation(const Caller& caller, TerminalManager& terminals,
                                   std::uint32_t id, host::Json presentation);
// The cursor row and column are separate optionals, so one can be present without the other.
Result<TextError> pty_spawn(const Caller& caller, TerminalManager& terminals, std::string cwd,
                            std::uint16_t cols, std::uint16_t rows,
                            std::optional<std::uint16_t> cursor_row,
                            std::optional<std::uint16_t> cursor_col, std::optional<std::string> tag,
                            host::ChannelRef on_output);
// The Channel reader rejects the call rather than return a null channel, so an argument read
// through it can be used without a test.
Result<TextError> pty_attach(const Caller& caller, TerminalManager& terminals, std::uint32_t id,
                             host::ChannelRef on_output);
Result<TextError> pty_forget(const Caller& caller, TerminalManager& terminals, std::string tag);
Result<TextError> pty_saved(const Caller& caller, TerminalManager& terminals, std::string tag);
// An empty `keep` is a valid list, since [] reads as an empty vector; leaving out a required key
// is a rejection instead.
Result<TextError> pty_prune(const Caller& caller, TerminalManager& terminals,
                            std::vector<std::string> keep);
Result<TextError> pty_saved_history(const Caller& caller, TerminalManager& terminals,
                                    std::string tag);
Result<TextError> pty_metrics(const Caller& caller, TerminalManager& terminals);
Result<TextError> shell_probe(const Caller& caller, PrefsState& prefs, std::string shell,
                              std::string cwd);
// An error from the launch is passed on as text; success answers null.
Result<TextError> pty_launch_agent(const Caller& caller, TerminalManager& terminals,
                                   std::uint32_t id, std::string agent, std::string profile);
Result<TextError> agent_profiles(const Caller& caller, PrefsState& prefs, UsageCache& cache,
                                 TerminalManager& terminals);
// Emits the profiles event on success, as agent_profile_create does, so open pages can refresh
// their lists.
Result<TextError> agent_profile_select(const Caller& caller, PrefsState& prefs, std::string agent,
                                       std::string id);
Result<TextError> agent_profile_create(const Caller& caller, std::string agent, std::string name);
// Answers an empty array when the home or data folder is unknown, so an empty result does not
// prove that there is no usage.
Result<TextError> ai_usage(const Caller& caller, UsageCache& cache, TerminalManager& terminals);
Result<TextError> ai_install_claude_hook(const Caller& caller);

// Workspace
Result<TextError> fs_watch(const Caller& caller, WatchRegistry& watcher, std::string path);
Result<TextError> fs_unwatch(const Caller& caller, WatchRegistry& watcher, std::uint64_t id);
Result<CommandError> fs_reveal(const Caller& caller, std::string path);
Result<CommandError> fs_open_default(const Caller& caller, std::string path);
// An absent path arrives as an empty optional, which is not the same as an empty string.
Result<TextError> list_dirs(const Caller& caller, PrefsState& prefs,
                            std::optional<std::string> path);
Result<TextError> list_repo_dirs(const Caller& caller, PrefsState& prefs);
Result<TextError> detect_project_roots(const Caller& caller);
// The token may be left out here, while docgraph_scan requires one.
Result<TextError> docgraph_cancel(const Caller& caller, ScanRegistry& scans, std::string key,
                                  std::optional<std::string> token);
Result<TextError> preview_register(const Caller& caller, PreviewRoots& roots, std::string root);
Result<TextError> browser_list(const Caller& caller, BrowserManager& browsers);
Result<TextError> browser_status(const Caller& caller, BrowserManager& browsers,
                                 std::string session_id);
Result<CommandError> fs_stat(const Caller& caller, std::string path);
Result<CommandError> fs_copy(const Caller& caller, std::string from, std::string to);
Result<CommandError> fs_rename(const Caller& caller, std::string from, std::string to);
Result<CommandError> fs_find(const Caller& caller, FindCache& cache, std::string root,
                             std::string query, std::optional<std::uint64_t> limit);
Result<CommandError> fs_trash(const Caller& caller, std::string path);
Result<CommandError> fs_list_dir(const Caller& caller, std::string path,
                                 std::optional<std::uint64_t> limit);
Result<CommandError> fs_drag_out(const Caller& caller, std::vector<std::string> paths);
Result<CommandError> fs_read_text(const Caller& caller, std::string path);
// With no expected time the optional is empty; a sent 0 is a real value and must not be read as
// absent.
Result<CommandError> fs_write_text(const Caller& caller, std::string path, std::string content,
                                   std::optional<std::uint64_t> expected_modified_ms);
Result<CommandError> fs_read_image(const Caller& caller, std::string path);
Result<CommandError> fs_create_dir(const Caller& caller, std::string path);
Result<CommandError> fs_create_file(const Caller& caller, std::string path);
Result<CommandError> fs_read_bytes(const Caller& caller, std::string path);
Result<TextError> git_status(const Caller& caller, std::string dir);
Result<TextError> git_diff(const Caller& caller, std::string root, std::string path);
Result<CommandError> docgraph_scan(const Caller& caller, ScanRegistry& scans, std::string key,
                                   std::string token, std::string root);
// Test the value of `force`, not its presence: a page that sends false still fills the optional.
Result<CommandError> office_convert(const Caller& caller, OfficeQueue& queue, PreviewRoots& roots,
                                    std::string path, std::optional<bool> force);
// Width and height are independent optionals of the same type, so either may come alone and a swap
// goes unnoticed by the compiler.
Result<TextError> browser_start(const Caller& caller, BrowserManager& browsers,
                                std::string session_id, std::string cwd,
                                std::optional<std::uint32_t> width,
                                std::optional<std::uint32_t> height, std::string origin,
                                std::optional<std::string> start_url);
Result<TextError> browser_stop(const Caller& caller, BrowserManager& browsers,
                               std::string session_id, std::optional<bool> purge);

// Remote access
Result<RpcProblem> tunnel_call(const Caller& caller, TunnelSupervisor& supervisor,
                               std::string command, host::Json args);
// Takes no arguments from the page, only the supervisor state.
Result<RpcProblem> tunnel_doctor(const Caller& caller, TunnelSupervisor& supervisor);
Result<RpcProblem> tunnel_delete_api_key(const Caller& caller, TunnelSupervisor& supervisor);

// Usage overlay
Result<TextError> notch_state(const Caller& caller, NotchState& notch);
Result<TextError> notch_refresh(const Caller& caller, NotchState& notch,
                                std::optional<std::string> profile_id);
// Preferences and notch state are both required references, unlike the pointers of
// set_preferences, so the body needs no null test.
Result<TextError> notch_set_prefs(const Caller& caller, PrefsState& prefs, NotchState& notch,
                                  host::Json next);
Result<TextError> notch_set_visibility(const Caller& caller, PrefsState& prefs, NotchState& notch,
                                       host::Json visibility);
Result<TextError> notch_focus_session(const Caller& caller, NotchState& notch,
                                      std::string session_id);
// Has no state parameter; whatever it needs must be reached through the caller's application.
Result<TextError> notch_open_settings(const Caller& caller);

}  // namespace body
}  // namespace quenda::commands
