// The bodies this build does not carry yet. Each answers that its command is not available; the
// subsystem that brings a command's work moves its function out of here into its own file.
#include "commands/bodies.h"

namespace quenda::commands::body {

// Workspace

Result<TextError> fs_watch(const Caller&, WatchRegistry&, std::string) {
  // The name is a plain string that the compiler cannot compare with the function, so renaming one
  // means changing the other by hand.
  return not_available<TextError>("fs_watch");
}

// The parameters are unnamed because no statement reads them. Their types must still match the
// declaration in bodies.h: a different list would define another overload and leave the declared
// function undefined.
Result<TextError> fs_unwatch(const Caller&, WatchRegistry&, std::uint64_t) {
  return not_available<TextError>("fs_unwatch");
}

// The error form changes here from TextError to CommandError. The template argument has to follow
// the return type, which is the form this command's callers receive.
Result<CommandError> fs_reveal(const Caller&, std::string) {
  return not_available<CommandError>("fs_reveal");
}

Result<CommandError> fs_open_default(const Caller&, std::string) {
  return not_available<CommandError>("fs_open_default");
}

Result<TextError> docgraph_cancel(const Caller&, ScanRegistry&, std::string,
                                  std::optional<std::string>) {
  return not_available<TextError>("docgraph_cancel");
}

Result<TextError> preview_register(const Caller&, PreviewRoots&, std::string) {
  return not_available<TextError>("preview_register");
}

Result<TextError> browser_list(const Caller&, BrowserManager&) {
  return not_available<TextError>("browser_list");
}

Result<TextError> browser_status(const Caller&, BrowserManager&, std::string) {
  return not_available<TextError>("browser_status");
}

Result<CommandError> fs_stat(const Caller&, std::string) {
  return not_available<CommandError>("fs_stat");
}

// Neither path is looked at, so the answer is the same whether or not they exist.
Result<CommandError> fs_copy(const Caller&, std::string, std::string) {
  return not_available<CommandError>("fs_copy");
}

Result<CommandError> fs_rename(const Caller&, std::string, std::string) {
  return not_available<CommandError>("fs_rename");
}

// The cache is taken by reference but is neither read nor filled here.
Result<CommandError> fs_find(const Caller&, FindCache&, std::string, std::string,
                             std::optional<std::uint64_t>) {
  return not_available<CommandError>("fs_find");
}

// Answers with an error, not with an empty success, so a caller cannot take the entry for removed.
Result<CommandError> fs_trash(const Caller&, std::string) {
  return not_available<CommandError>("fs_trash");
}

Result<CommandError> fs_list_dir(const Caller&, std::string, std::optional<std::uint64_t>) {
  return not_available<CommandError>("fs_list_dir");
}

Result<CommandError> fs_drag_out(const Caller&, std::vector<std::string>) {
  return not_available<CommandError>("fs_drag_out");
}

Result<CommandError> fs_read_text(const Caller&, std::string) {
  return not_available<CommandError>("fs_read_text");
}

// The content is dropped unread and nothing on disk is touched; the caller still holds the only
// copy of its text.
Result<CommandError> fs_write_text(const Caller&, std::string, std::string,
                                   std::optional<std::uint64_t>) {
  return not_available<CommandError>("fs_write_text");
}

Result<CommandError> fs_read_image(const Caller&, std::string) {
  return not_available<CommandError>("fs_read_image");
}

Result<CommandError> fs_create_dir(const Caller&, std::string) {
  return not_available<CommandError>("fs_create_dir");
}

Result<CommandError> fs_create_file(const Caller&, std::string) {
  return not_available<CommandError>("fs_create_file");
}

Result<CommandError> fs_read_bytes(const Caller&, std::string) {
  return not_available<CommandError>("fs_read_bytes");
}

Result<TextError> git_status(const Caller&, std::string) {
  return not_available<TextError>("git_status");
}

Result<TextError> git_diff(const Caller&, std::string, std::string) {
  return not_available<TextError>("git_diff");
}

// Fails in the CommandError form while docgraph_cancel fails with TextError, so code that uses the
// pair meets two error shapes.
Result<CommandError> docgraph_scan(const Caller&, ScanRegistry&, std::string, std::string,
                                   std::string) {
  return not_available<CommandError>("docgraph_scan");
}

// Takes two managed states, and leaves both the queue and the preview roots as they were.
Result<CommandError> office_convert(const Caller&, OfficeQueue&, PreviewRoots&, std::string,
                                    std::optional<bool>) {
  return not_available<CommandError>("office_convert");
}

// Two strings come before the optional sizes and a required one after them. Swapping strings would
// still compile, so the order has to be checked against the header.
Result<TextError> browser_start(const Caller&, BrowserManager&, std::string, std::string,
                                std::optional<std::uint32_t>, std::optional<std::uint32_t>,
                                std::string, std::optional<std::string>) {
  return not_available<TextError>("browser_start");
}

Result<TextError> browser_stop(const Caller&, BrowserManager&, std::string, std::optional<bool>) {
  return not_available<TextError>("browser_stop");
}

// Remote access

Result<RpcProblem> tunnel_call(const Caller&, TunnelSupervisor&, std::string, host::Json) {
  // The remote access commands fail with RpcProblem, a third error form next to TextError and
  // CommandError. The JSON argument is not examined, so its shape makes no difference to the
  // answer.
  return not_available<RpcProblem>("tunnel_call");
}

Result<RpcProblem> tunnel_doctor(const Caller&, TunnelSupervisor&) {
  return not_available<RpcProblem>("tunnel_doctor");
}

Result<RpcProblem> tunnel_delete_api_key(const Caller&, TunnelSupervisor&) {
  return not_available<RpcProblem>("tunnel_delete_api_key");
}

// Usage overlay

Result<TextError> notch_state(const Caller&, NotchState&) {
  return not_available<TextError>("notch_state");
}

// The optional string is ignored, so a call with one and a call without one get the same answer.
Result<TextError> notch_refresh(const Caller&, NotchState&, std::optional<std::string>) {
  return not_available<TextError>("notch_refresh");
}

// Both states are left alone: no preference is saved and the notch state is not told of any
// change.
Result<TextError> notch_set_prefs(const Caller&, PrefsState&, NotchState&, host::Json) {
  return not_available<TextError>("notch_set_prefs");
}

Result<TextError> notch_set_visibility(const Caller&, PrefsState&, NotchState&, host::Json) {
  return not_available<TextError>("notch_set_visibility");
}

Result<TextError> notch_focus_session(const Caller&, NotchState&, std::string) {
  return not_available<TextError>("notch_focus_session");
}

// The one function in this group that takes no state, only the caller.
Result<TextError> notch_open_settings(const Caller&) {
  return not_available<TextError>("notch_open_settings");
}

}  // namespace quenda::commands::body
