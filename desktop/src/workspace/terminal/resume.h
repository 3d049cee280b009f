// The one shell line that resumes an agent session found in a saved terminal, and the quoting of
// shell words it is made of (also used for the start line of an agent launch).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/journal/saved_meta.h"
#include "workspace/terminal/shell.h"

namespace quenda::terminal {

using journal::AgentSession;

// 1 to 1024 bytes of UTF-8 without C0 or C1 control characters (nor DEL). Everything that goes
// into a shell line from another process passes this first.
bool valid_agent_text(std::string_view text) noexcept;

// 36 bytes, hyphens at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool is_uuid(std::string_view text) noexcept;

// The word quoted for the flavour: posix and PowerShell in single quotes, cmd in double quotes,
// the quote character itself escaped the flavour's way.
std::string quote_shell_word(std::string_view word, ShellFlavor flavor);
// The word bare when every byte is harmless and it cannot be read as an option, an assignment
// or a home folder; quoted otherwise.
std::string shell_word(std::string_view word, ShellFlavor flavor);

// "cd <folder> &&", "Set-Location -LiteralPath '<folder>';" or "cd /d "<folder>" &&".
std::string change_folder_form(std::string_view folder, ShellFlavor flavor);
// NAME=value, "$env:NAME='value';" or "set "NAME=value" &&". `name` is one of this program's
// fixed variable names, never outside input.
std::string set_variable_form(std::string_view name, std::string_view value, ShellFlavor flavor);

// Which command-line flags of an agent a resume must repeat: each row maps a spelling to the
// flag written on the resume line.
struct ResumeFlagTable {
  struct Row {
    std::string_view spelling;
    std::string_view canonical;
  };
  std::vector<Row> without_value;
  std::vector<Row> one_value;
  std::vector<Row> several_values;
};

const ResumeFlagTable& claude_flag_table();
const ResumeFlagTable& codex_flag_table();
// The table of the agent with that display name; none for any other agent.
const ResumeFlagTable* flag_table_of(std::string_view agent);

// The flags of `args` in the table (with their values, each flag before each of its values), in
// order, under their canonical spelling; a flag without a value once only. Values that are not
// valid agent text are dropped.
std::vector<std::string> filter_resume_flags(const std::vector<std::string>& args,
                                             const ResumeFlagTable& table);

// The line that resumes `session` in a new shell of `flavor` started in `terminal_folder`, with
// no trailing carriage return. None when the session cannot be resumed safely.
std::optional<std::string> agent_resume_command(const AgentSession& session,
                                                std::string_view terminal_folder,
                                                ShellFlavor flavor);

}  // namespace quenda::terminal
