/*
 * Reads, shapes and removes what the terminal manager's journal keeps of each tag. saved_terminal
 * joins the history size and the metadata with the line from agent_resume_command, and
 * saved_terminal_json turns the result into the page's object. The manager may have no journal:
 * the lookups then find nothing and the removals do nothing.
 */
#include "workspace/terminal/saved.h"

#include "workspace/terminal/resume.h"

namespace quenda::terminal {

std::optional<SavedTerminal> saved_terminal(TerminalManager& terminals, const std::string& tag) {
  ShellFlavor flavor = terminals.default_shell().flavor;
  const std::shared_ptr<journal::TerminalJournal>& journal = terminals.journal();
  if (!journal || !journal->accepts_tag(tag)) return std::nullopt;
  SavedTerminal saved;
  saved.tag = tag;
  saved.history_bytes = journal->history_bytes(tag);
  std::optional<journal::SavedMeta> meta = journal->saved_meta(tag);
  if (!meta) {
    // History alone is enough for an answer, with an empty folder and zero sizes; metadata alone
    // is enough too.
    if (saved.history_bytes == 0) return std::nullopt;
    return saved;
  }
  saved.cwd = meta->cwd;
  saved.cols = meta->cols;
  saved.rows = meta->rows;
  saved.updated_at_ms = meta->updated_at_ms;
  if (meta->agent) {
    // The saved folder is passed as the new shell's starting folder, so the line changes folder
    // only when the agent worked elsewhere. Without a line the terminal is still returned, just
    // with no resume.
    if (auto command = agent_resume_command(*meta->agent, meta->cwd, flavor)) {
      saved.resume = AgentResume{meta->agent->agent, meta->agent->session_id, std::move(*command)};
    }
  }
  return saved;
}

host::Json saved_terminal_json(const SavedTerminal& saved) {
  // Stays null when there is no session to resume, so the key is present either way.
  host::Json resume(nullptr);
  if (saved.resume) {
    resume = host::Json{{"agent", saved.resume->agent},
                        {"sessionId", saved.resume->session_id},
                        {"command", saved.resume->command}};
  }
  return host::Json{{"tag", saved.tag},
                    {"cwd", saved.cwd},
                    {"cols", saved.cols},
                    {"rows", saved.rows},
                    {"updatedAtMs", saved.updated_at_ms},
                    {"historyBytes", saved.history_bytes},
                    {"resume", std::move(resume)}};
}

std::string saved_history(TerminalManager& terminals, const std::string& tag) {
  const std::shared_ptr<journal::TerminalJournal>& journal = terminals.journal();
  return journal ? journal->saved_history(tag) : std::string();
}

void forget_saved_terminal(TerminalManager& terminals, const std::string& tag) {
  if (const std::shared_ptr<journal::TerminalJournal>& journal = terminals.journal()) {
    journal->forget(tag);
  }
}

void prune_saved_terminals(TerminalManager& terminals, const std::vector<std::string>& keep) {
  const std::shared_ptr<journal::TerminalJournal>& journal = terminals.journal();
  if (!journal) return;
  // A live terminal keeps its files even if the caller left it out: with "a" in `keep` and "b"
  // live, both survive.
  std::set<std::string> kept = terminals.live_tags();
  kept.insert(keep.begin(), keep.end());
  journal->prune(kept);
}

}  // namespace quenda::terminal
