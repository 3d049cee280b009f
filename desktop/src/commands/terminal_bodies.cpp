// The terminal commands of the desktop page: the page is always the desktop owner of the sessions
// it reaches.
#include "commands/bodies.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/app.h"
#include "i18n/catalog.h"
#include "workspace/terminal/manager.h"
#include "workspace/terminal/metrics.h"
#include "workspace/terminal/probe.h"
#include "workspace/terminal/saved.h"

namespace quenda::commands::body {

namespace {

using terminal::Outcome;
using terminal::ViewOwner;

// Passed wherever the manager tells owners apart. The phone's calls need a different owner there,
// which is why they go to the manager directly and share only the bodies that name no owner, such
// as pty_write and pty_kill.
constexpr ViewOwner desktop = ViewOwner::desktop();

// `write` runs only on success and gets the value as a modifiable lvalue, so it may move from it,
// as shell_probe does. Whatever it returns must convert to Answer.
template <class T, class Write>
Result<TextError> answer(Outcome<T>&& outcome, Write write) {
  if (!outcome.ok()) return TextError{outcome.error()};
  return write(outcome.value());
}

// For calls where success carries nothing the page needs: the value is discarded and null is sent.
template <class T>
Result<TextError> answer_null(Outcome<T>&& outcome) {
  return answer(std::move(outcome), [](const T&) { return Answer(nullptr); });
}

Result<TextError> answer_view(Outcome<terminal::TerminalView>&& outcome) {
  return answer(std::move(outcome), [](const terminal::TerminalView& view) {
    return terminal::view_json(view);
  });
}


Result<TextError> answer_info(Outcome<terminal::TerminalInfo>&& outcome) {
  return answer(std::move(outcome), [](const terminal::TerminalInfo& info) {
    return terminal::info_json(info);
  });
}

}  // namespace

Result<TextError> pty_ack(const Caller&, TerminalManager& terminals, std::uint32_t id,
                          std::uint64_t bytes) {
  return answer_null(terminals.acknowledge(id, desktop, bytes));
}

Result<TextError> pty_kill(const Caller&, TerminalManager& terminals, std::uint32_t id) {
  // No owner is passed, so the terminal is ended whoever is subscribed to it. The remote call uses
  // this body too and clears its own channel entry afterwards.
  return answer_null(terminals.kill(id));
}

Result<TextError> pty_list(const Caller&, TerminalManager& terminals) {
  // Started as an array on purpose: a default Answer is null, and with no terminals the page would
  // get null instead of an empty list.
  Answer list = Answer::array();
  for (const terminal::TerminalInfo& info : terminals.list()) list.push_back(terminal::info_json(info));
  return list;
}

Result<TextError> pty_write(const Caller&, TerminalManager& terminals, std::uint32_t id,
                            std::string data, std::optional<bool> binary) {
  // Input counts as text unless the caller says otherwise: a missing `binary` means false.
  return answer_null(terminals.write_input(id, data, binary.value_or(false)));
}

Result<TextError> pty_resize(const Caller&, TerminalManager& terminals, std::uint32_t id,
                             std::uint16_t cols, std::uint16_t rows) {
  return answer_null(terminals.resize(id, cols, rows));
}

Result<TextError> pty_view_claim(const Caller&, TerminalManager& terminals, std::uint32_t id,
                                 std::uint16_t cols, std::uint16_t rows) {
  return answer_view(terminals.claim_view(id, desktop, cols, rows));
}

Result<TextError> pty_view_renew(const Caller&, TerminalManager& terminals, std::uint32_t id,
                                 std::uint64_t lease_id, std::uint16_t cols, std::uint16_t rows) {
  // The lease id comes from the caller and is passed on with the owner, so the manager can judge
  // both together.
  return answer_view(terminals.renew_view(id, desktop, lease_id, cols, rows));
}

Result<TextError> pty_view_release(const Caller&, TerminalManager& terminals,
                                   std::uint32_t id, std::uint64_t lease_id) {
  return answer_view(terminals.release_view(id, desktop, lease_id));
}

Result<TextError> pty_presentation(const Caller&, TerminalManager& terminals,
                                   std::uint32_t id, host::Json presentation) {
  // On success the answer is the revision number the manager returns, not the presentation itself.
  return answer(terminals.set_presentation(id, presentation),
                [](std::uint64_t revision) { return Answer(revision); });
}

// The cursor position is accepted for the page's sake and not used.
Result<TextError> pty_spawn(const Caller&, TerminalManager& terminals, std::string cwd,
                            std::uint16_t cols, std::uint16_t rows, std::optional<std::uint16_t>,
                            std::optional<std::uint16_t>, std::optional<std::string> tag,
                            host::ChannelRef on_output) {
  // A missing tag becomes an empty string, and the channel is moved because this body has no
  // further use for it.
  return answer_info(
      terminals.spawn(cwd, cols, rows, tag.value_or(""), desktop, std::move(on_output)));
}

Result<TextError> pty_attach(const Caller&, TerminalManager& terminals, std::uint32_t id,
                             host::ChannelRef on_output) {
  return answer_info(terminals.attach(id, desktop, std::move(on_output)));
}

Result<TextError> shell_probe(const Caller& caller, PrefsState& prefs, std::string shell,
                              std::string cwd) {
  const std::optional<std::filesystem::path>& home = caller.app->dirs().home;
  // Checked before the probe, which takes the home folder by value or reference and not as an
  // optional.
  if (!home) return TextError{"nao foi possivel resolver a pasta pessoal"};
  // The translation function is handed in as an argument, so the probe can word its texts through
  // it. The resulting JSON is moved out of the outcome, not copied.
  return answer(terminal::probe_shell(terminal::terminal_prefs_of(prefs.snapshot()), shell, cwd,
                                      *home, i18n::tr_pairs),
                [](host::Json& answer) { return Answer(std::move(answer)); });
}

Result<TextError> pty_saved(const Caller&, TerminalManager& terminals, std::string tag) {
  std::optional<terminal::SavedTerminal> saved = terminal::saved_terminal(terminals, tag);
  // Having nothing saved under the tag is an ordinary case, answered with null and not with an
  // error.
  return saved ? Answer(terminal::saved_terminal_json(*saved)) : Answer(nullptr);
}

// The page turns the list of byte values back into the bytes it replays.
Result<TextError> pty_saved_history(const Caller&, TerminalManager& terminals, std::string tag) {
  const std::string bytes = terminal::saved_history(terminals, tag);
  // Terminal output need not be valid UTF-8, and the JSON library by default throws when it
  // serializes a string that is not. A binary value carries the bytes unchanged.
  return Answer::binary(Answer::binary_t::container_type(bytes.begin(), bytes.end()));
}

Result<TextError> pty_forget(const Caller&, TerminalManager& terminals, std::string tag) {
  terminal::forget_saved_terminal(terminals, tag);
  // The answer is null whether or not anything was saved under the tag.
  return Answer(nullptr);
}

Result<TextError> pty_prune(const Caller&, TerminalManager& terminals,
                            std::vector<std::string> keep) {
  // The list is passed on as it came; an empty one gets no special treatment here.
  terminal::prune_saved_terminals(terminals, keep);
  return Answer(nullptr);
}

Result<TextError> pty_metrics(const Caller&, TerminalManager& terminals) {
  return Answer(terminal::metrics_json(terminal::terminal_metrics(terminals)));
}

}  // namespace quenda::commands::body
