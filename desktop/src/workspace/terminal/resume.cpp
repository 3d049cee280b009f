/*
 * Turns a saved agent session into one shell line, built from left to right: an optional folder
 * change, optional variable settings, then the agent's resume command with its repeated flags.
 * agent_resume_command drives this, taking the agent's words, variable names and flag table from
 * its row in kAgents. Text from the session is checked first by is_uuid or valid_agent_text, then
 * quoted for the shell flavour where it needs it. The flag tables are constants built on first
 * use, and apart from them the functions share no state.
 */
#include "workspace/terminal/resume.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "lib/utf8.h"

namespace quenda::terminal {

namespace {

constexpr std::size_t kAgentTextMaxBytes = 1024;

// Bytes of 0x80 and above are not listed, so a word with any non-ASCII letter gets quoted. The
// backslash counts only for cmd, because a posix shell would take a bare one as an escape.
bool is_safe_byte(char c, ShellFlavor flavor) noexcept {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (std::string_view("_./~+@%:,=-").find(c) != std::string_view::npos) return true;
  return c == '\\' && flavor == ShellFlavor::Cmd;
}

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Works in one pass and never rescans what it inserted, so a replacement may itself contain
// `from`, as the doubled quotes do.
std::string replace_all(std::string_view text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Compares the whole spelling, without prefixes or abbreviations. The pointer aims into `rows`, so
// it holds only while that vector lives unchanged.
const ResumeFlagTable::Row* find_row(const std::vector<ResumeFlagTable::Row>& rows,
                                     std::string_view name) {
  auto found = std::find_if(rows.begin(), rows.end(),
                            [&](const ResumeFlagTable::Row& row) { return row.spelling == name; });
  return found == rows.end() ? nullptr : &*found;
}

// A lone "-" or a negative number counts as a flag too, so neither is taken as the separate value
// of the flag before it.
bool is_flag(const std::string& arg) { return !arg.empty() && arg.front() == '-'; }

// `flags` is a function, so an agent's table is built only when it is first asked for.
struct AgentRow {
  std::string_view name;
  std::string_view command;  // executable and resume words
  std::string_view config_variable;
  std::string_view profile_variable;
  const ResumeFlagTable& (*flags)();
};

const AgentRow kAgents[] = {
    {"Claude Code", "claude --resume", "CLAUDE_CONFIG_DIR", "CLAUDE_PROFILE", claude_flag_table},
    {"Codex", "codex resume", "CODEX_HOME", "CODEX_PROFILE", codex_flag_table},
};

const AgentRow* agent_row(std::string_view name) {
  for (const AgentRow& row : kAgents) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// With the error_code overload, a path that is missing or cannot be examined answers false instead
// of throwing.
bool is_directory(std::string_view path) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::path(path), error);
}

}  // namespace

// A carriage return or newline would end the shell line early, hence the ban on control
// characters. The UTF-8 check must come first: it guarantees that C2 is followed by a byte from 80
// to BF, so testing the upper bound 9F is enough. C2 85 is refused, while C2 A0, a no-break space,
// passes.
bool valid_agent_text(std::string_view text) noexcept {
  if (text.empty() || text.size() > kAgentTextMaxBytes || !is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are the two-byte sequences C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return true;
}

// Either letter case passes, and the version digits are not looked at. Only hex digits and hyphens
// get through, which is why agent_resume_command can write the id without quotes.
bool is_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// For it's, posix gives 'it'\''s' (close, escaped quote, reopen) and PowerShell gives 'it''s'. Cmd
// leaves the switch and uses the last return, where a double quote is doubled.
std::string quote_shell_word(std::string_view word, ShellFlavor flavor) {
  switch (flavor) {
    case ShellFlavor::Posix: return "'" + replace_all(word, '\'', "'\\''") + "'";
    case ShellFlavor::Powershell: return "'" + replace_all(word, '\'', "''") + "'";
    case ShellFlavor::Cmd: break;
  }
  return "\"" + replace_all(word, '"', "\"\"") + "\"";
}

// An empty word is quoted because bare it would vanish from the line. The three leading characters
// matter only in first place: a~b stays bare, while ~/x becomes '~/x' in posix and is not
// expanded.
std::string shell_word(std::string_view word, ShellFlavor flavor) {
  bool bare = !word.empty() && word.front() != '-' && word.front() != '=' && word.front() != '~' &&
              std::all_of(word.begin(), word.end(), [&](char c) { return is_safe_byte(c, flavor); });
  return bare ? std::string(word) : quote_shell_word(word, flavor);
}

// -LiteralPath keeps PowerShell from reading brackets as wildcards, and /d lets cmd change the
// drive along with the folder.
std::string change_folder_form(std::string_view folder, ShellFlavor flavor) {
  switch (flavor) {
    case ShellFlavor::Posix: return "cd " + shell_word(folder, flavor) + " &&";
    case ShellFlavor::Powershell:
      return "Set-Location -LiteralPath " + quote_shell_word(folder, flavor) + ";";
    case ShellFlavor::Cmd: break;
  }
  return "cd /d " + quote_shell_word(folder, flavor) + " &&";
}

// The posix form has no separator because it is a prefix of the command and applies to that
// command alone, so it must come after any folder change. The other two set the variable in the
// shell itself. For cmd the quotes enclose the name as well, which keeps the space before && out
// of the value.
std::string set_variable_form(std::string_view name, std::string_view value, ShellFlavor flavor) {
  switch (flavor) {
    case ShellFlavor::Posix: return std::string(name) + "=" + shell_word(value, flavor);
    case ShellFlavor::Powershell:
      return "$env:" + std::string(name) + "=" + quote_shell_word(value, flavor) + ";";
    case ShellFlavor::Cmd: break;
  }
  return "set \"" + std::string(name) + "=" + replace_all(value, '"', "\"\"") + "\" &&";
}

// A flag without a row here is dropped from the resume line, so repeating another one takes a new
// row in the group that fits its values.
const ResumeFlagTable& claude_flag_table() {
  static const ResumeFlagTable table{
      {{"--dangerously-skip-permissions", "--dangerously-skip-permissions"},
       {"--allow-dangerously-skip-permissions", "--allow-dangerously-skip-permissions"},
       {"--chrome", "--chrome"},
       {"--no-chrome", "--no-chrome"},
       {"--ide", "--ide"},
       {"--verbose", "--verbose"},
       {"--strict-mcp-config", "--strict-mcp-config"}},
      {{"--permission-mode", "--permission-mode"},
       {"--model", "--model"},
       {"--effort", "--effort"},
       {"--agent", "--agent"},
       {"--fallback-model", "--fallback-model"},
       {"--settings", "--settings"}},
      {{"--add-dir", "--add-dir"}, {"--mcp-config", "--mcp-config"}},
  };
  return table;
}

// Short spellings and --yolo are written in their long form: "-m x" becomes "--model x". No flag
// here takes several values at once; a repeated --add-dir is kept each time with its own value.
const ResumeFlagTable& codex_flag_table() {
  static const ResumeFlagTable table{
      {{"--yolo", "--dangerously-bypass-approvals-and-sandbox"},
       {"--dangerously-bypass-approvals-and-sandbox", "--dangerously-bypass-approvals-and-sandbox"},
       {"--approve-for-me", "--approve-for-me"},
       {"--search", "--search"},
       {"--no-alt-screen", "--no-alt-screen"},
       {"--oss", "--oss"}},
      {{"-m", "--model"},
       {"--model", "--model"},
       {"-p", "--profile"},
       {"--profile", "--profile"},
       {"-s", "--sandbox"},
       {"--sandbox", "--sandbox"},
       {"-a", "--ask-for-approval"},
       {"--ask-for-approval", "--ask-for-approval"},
       {"-C", "--cd"},
       {"--cd", "--cd"},
       {"-c", "--config"},
       {"--config", "--config"},
       {"--add-dir", "--add-dir"},
       {"--enable", "--enable"},
       {"--disable", "--disable"},
       {"--local-provider", "--local-provider"}},
      {},
  };
  return table;
}

const ResumeFlagTable* flag_table_of(std::string_view agent) {
  const AgentRow* row = agent_row(agent);
  return row ? &row->flags() : nullptr;
}

namespace {

// One flag of a resume, with its value when it takes one.
struct ResumeFlag {
  std::string flag;
  std::optional<std::string> value;
};

// Walks the arguments once, with `i` already past the flag when its values are looked for. Words
// that belong to no listed flag, such as a prompt, are skipped. An unknown flag is dropped alone,
// and its value then falls away as a plain word.
std::vector<ResumeFlag> resume_flags(const std::vector<std::string>& args,
                                     const ResumeFlagTable& table) {
  std::vector<ResumeFlag> out;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (!is_flag(arg)) {
      ++i;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    // Only long flags are split at "=": "--model=x" gives --model and x, but "-m=x" is looked up
    // whole and matches no row.
    if (arg.starts_with("--")) {
      std::size_t equals = arg.find('=');
      if (equals != std::string::npos && equals >= 2) {
        name = std::string_view(arg).substr(0, equals);
        inline_value = std::string_view(arg).substr(equals + 1);
      }
    }
    ++i;
    if (const auto* row = find_row(table.without_value, name)) {
      // Compares canonical names, so --yolo followed by its long form yields one entry. A listed
      // flag written with "=value" is dropped, since it takes none.
      bool held = std::any_of(out.begin(), out.end(), [&](const ResumeFlag& flag) {
        return !flag.value && flag.flag == row->canonical;
      });
      if (!inline_value && !held) out.push_back({std::string(row->canonical), std::nullopt});
    } else if (const auto* row = find_row(table.one_value, name)) {
      std::optional<std::string_view> value = inline_value;
      // In "--model --verbose" the next word is a flag, so --model is dropped for lack of a value
      // and --verbose is still read in the next round.
      if (!value && i < args.size() && !is_flag(args[i])) value = args[i++];
      if (value && valid_agent_text(*value)) {
        out.push_back({std::string(row->canonical), std::string(*value)});
      }
    } else if (const auto* row = find_row(table.several_values, name)) {
      std::vector<std::string_view> values;
      if (inline_value) {
        values.push_back(*inline_value);
      } else {
        while (i < args.size() && !is_flag(args[i])) values.push_back(args[i++]);
      }
      // The flag is repeated for each value: "--add-dir a b" becomes "--add-dir a --add-dir b".
      // One bad value drops only itself.
      for (std::string_view value : values) {
        if (valid_agent_text(value)) out.push_back({std::string(row->canonical), std::string(value)});
      }
    }
  }
  return out;
}

}  // namespace

// Flag and value come out as separate words, unquoted, even when they were written as "--model=x".
std::vector<std::string> filter_resume_flags(const std::vector<std::string>& args,
                                             const ResumeFlagTable& table) {
  std::vector<std::string> out;
  for (ResumeFlag& flag : resume_flags(args, table)) {
    out.push_back(std::move(flag.flag));
    if (flag.value) out.push_back(std::move(*flag.value));
  }
  return out;
}

// For a Codex session in /w with configuration folder /c, posix gives: cd /w && CODEX_HOME=/c
// codex resume <id> --model x. An unknown agent, a malformed id or an unusable configuration
// folder yields none; an unusable working folder or profile name is merely left out.
std::optional<std::string> agent_resume_command(const AgentSession& session,
                                                std::string_view terminal_folder,
                                                ShellFlavor flavor) {
  if (!is_uuid(session.session_id)) return std::nullopt;
  const AgentRow* row = agent_row(session.agent);
  if (!row) return std::nullopt;

  std::vector<std::string> parts;
  // A folder that no longer exists is skipped, because a failed cd before && would keep the agent
  // from starting.
  if (session.cwd && *session.cwd != terminal_folder && valid_agent_text(*session.cwd) &&
      is_directory(*session.cwd)) {
    parts.push_back(change_folder_form(*session.cwd, flavor));
  }
  if (session.config_dir) {
    // A configuration folder that cannot be written safely means resuming in the wrong account.
    if (!valid_agent_text(*session.config_dir) || !session.config_dir->starts_with('/')) {
      return std::nullopt;
    }
    parts.push_back(set_variable_form(row->config_variable, *session.config_dir, flavor));
  }
  if (session.profile_name && valid_agent_text(*session.profile_name)) {
    parts.push_back(set_variable_form(row->profile_variable, *session.profile_name, flavor));
  }

  std::string command(row->command);
  command += " " + ascii_lower(session.session_id);
  // Flag names come from the table and need no quoting; their values come from the saved session
  // and do.
  for (const ResumeFlag& flag : resume_flags(session.args, row->flags())) {
    command += " " + flag.flag;
    if (flag.value) command += " " + shell_word(*flag.value, flavor);
  }
  parts.push_back(std::move(command));

  // Each part already carries its own && or ; where it needs one, so a space is enough to join
  // them.
  std::string line;
  for (const std::string& part : parts) {
    if (!line.empty()) line += " ";
    line += part;
  }
  return line;
}

}  // namespace quenda::terminal
