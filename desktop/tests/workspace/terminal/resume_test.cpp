// The resume line of a saved agent session and the quoting it is built from, byte for byte.
#include "workspace/terminal/resume.h"

#include <gtest/gtest.h>

#include "support.h"

namespace quenda::terminal {
namespace {

using testing::TempFolder;

TEST(ShellWords, quoting_follows_each_flavor) {
  struct Case {
    std::string word;
    ShellFlavor flavor;
    std::string expected;
  };
  // In Posix a leading tilde or equals sign forces quotes, while a=b stays bare. An apostrophe
  // closes the quotes, is escaped on its own and reopens them: it's becomes 'it'\''s'. PowerShell
  // and cmd double their quote character instead.
  const Case cases[] = {
      {"", ShellFlavor::Posix, "''"},
      {"-x", ShellFlavor::Posix, "'-x'"},
      {"~/p", ShellFlavor::Posix, "'~/p'"},
      {"=a", ShellFlavor::Posix, "'=a'"},
      {"a=b", ShellFlavor::Posix, "a=b"},
      {"C:\\x", ShellFlavor::Posix, "'C:\\x'"},
      {"C:\\x", ShellFlavor::Cmd, "C:\\x"},
      {"it's", ShellFlavor::Posix, "'it'\\''s'"},
      {"it's", ShellFlavor::Powershell, "'it''s'"},
      {"say \"hi\"", ShellFlavor::Cmd, "\"say \"\"hi\"\"\""},
      {"ação", ShellFlavor::Posix, "'ação'"},
      {"$(rm -rf ~)", ShellFlavor::Posix, "'$(rm -rf ~)'"},
      {"/home/ana/site", ShellFlavor::Powershell, "/home/ana/site"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell_word(c.word, c.flavor), c.expected) << c.word;
  }
  // Without the pair of quotes an empty argument would vanish from the line.
  EXPECT_EQ(quote_shell_word("", ShellFlavor::Cmd), "\"\"");
  // The quotes enclose the whole assignment, because cmd would otherwise take the space before &&
  // into the value.
  EXPECT_EQ(set_variable_form("CODEX_HOME", "C:\\a \"b\"", ShellFlavor::Cmd),
            "set \"CODEX_HOME=C:\\a \"\"b\"\"\" &&");
}

TEST(ShellWords, agent_text_refuses_controls_and_oversize) {
  EXPECT_TRUE(valid_agent_text("/home/ana/projeto ação"));
  // The limit lies exactly here: 1024 characters pass, and 1025 below do not.
  EXPECT_TRUE(valid_agent_text(std::string(1024, 'a')));
  EXPECT_FALSE(valid_agent_text(""));
  EXPECT_FALSE(valid_agent_text(std::string(1025, 'a')));
  EXPECT_FALSE(valid_agent_text("a\nb"));
  EXPECT_FALSE(valid_agent_text("a\x7f"));
  EXPECT_FALSE(valid_agent_text("a\xc2\x9b" "b"));  // CSI in its one-character form
  EXPECT_FALSE(valid_agent_text("\xff"));
  // Either letter case is accepted, but the dashes must stand in their places and the length must
  // be exact.
  EXPECT_TRUE(is_uuid("7C9E6679-7425-40de-944B-E07FC1F90AE7"));
  EXPECT_FALSE(is_uuid("7c9e6679a7425-40de-944b-e07fc1f90ae7"));
  EXPECT_FALSE(is_uuid("7c9e6679-7425-40de-944b-e07fc1f90ae"));
}

TEST(ResumeFlags, only_flags_a_resume_needs_are_repeated) {
  struct Case {
    const char* name;
    const ResumeFlagTable& table;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  // In the first case --yolo is an alias of the long flag that follows it, so the two collapse
  // into one; --search=x goes because a plain flag takes no value, and the bare word resume goes
  // as no flag at all. A value after an equals sign is taken literally even when it looks like a
  // flag, whereas a separate --verbose after --model counts as the next flag and leaves --model
  // without a value.
  const Case cases[] = {
      {"codex aliases and an inline value on a plain flag", codex_flag_table(),
       {"-m", "o3", "--yolo", "--dangerously-bypass-approvals-and-sandbox", "--search=x", "resume"},
       {"--model", "o3", "--dangerously-bypass-approvals-and-sandbox"}},
      {"several values", claude_flag_table(), {"--add-dir", "/a", "/b", "--verbose"},
       {"--add-dir", "/a", "--add-dir", "/b", "--verbose"}},
      {"inline value that looks like a flag", claude_flag_table(), {"--model=--x"}, {"--model", "--x"}},
      {"value missing at the end", claude_flag_table(), {"--verbose", "--model"}, {"--verbose"}},
      {"value missing before a flag", claude_flag_table(), {"--model", "--verbose"}, {"--verbose"}},
      {"value with a control character", claude_flag_table(), {"--model", "a\x1b[2J", "--ide"}, {"--ide"}},
      {"unknown flag and its value skipped", claude_flag_table(), {"--print", "x", "--chrome"}, {"--chrome"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter_resume_flags(c.args, c.table), c.expected) << c.name;
  }
}

class ResumeLine : public ::testing::Test {
 protected:
  // Must stay declared before `site`, whose initializer reads its path.
  TempFolder home;
  std::string site = (home.path() / "site").string();
  // The folder has to exist, because a session whose folder is gone gets no cd in its line.
  void SetUp() override { std::filesystem::create_directories(site); }

  // The id is in upper case here, while the expected lines carry it in lower case.
  AgentSession claude() const {
    return AgentSession{"Claude Code", "7C9E6679-7425-40DE-944B-E07FC1F90AE7", site,
                        "/home/ana/.claude-work", "work", {"--model", "opus", "--dangerously-skip-permissions"}};
  }
};

TEST_F(ResumeLine, lines_are_written_in_the_syntax_of_each_shell) {
  const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // The agent's own part reads the same in all three shells; only the folder change and the
  // variables before it differ.
  const std::string tail = "claude --resume " + id + " --model opus --dangerously-skip-permissions";
  struct Case {
    ShellFlavor flavor;
    std::string expected;
  };
  const Case cases[] = {
      {ShellFlavor::Posix,
       "cd " + site + " && CLAUDE_CONFIG_DIR=/home/ana/.claude-work CLAUDE_PROFILE=work " + tail},
      {ShellFlavor::Powershell, "Set-Location -LiteralPath '" + site +
                                    "'; $env:CLAUDE_CONFIG_DIR='/home/ana/.claude-work'; "
                                    "$env:CLAUDE_PROFILE='work'; " + tail},
      {ShellFlavor::Cmd, "cd /d \"" + site +
                             "\" && set \"CLAUDE_CONFIG_DIR=/home/ana/.claude-work\" && "
                             "set \"CLAUDE_PROFILE=work\" && " + tail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent_resume_command(claude(), "/elsewhere", c.flavor), c.expected)
        << flavor_word(c.flavor);
  }
}

TEST_F(ResumeLine, unsafe_sessions_give_no_line_and_unusable_parts_are_left_out) {
  // The terminal already stands in the session's folder, so the line needs no cd.
  AgentSession same_folder = claude();
  EXPECT_EQ(agent_resume_command(same_folder, site, ShellFlavor::Posix),
            "CLAUDE_CONFIG_DIR=/home/ana/.claude-work CLAUDE_PROFILE=work claude --resume "
            "7c9e6679-7425-40de-944b-e07fc1f90ae7 --model opus --dangerously-skip-permissions");

  // Three parts drop out one by one without costing the line: the missing folder, the profile name
  // with a newline in it and the absent config folder.
  AgentSession gone_folder = claude();
  gone_folder.cwd = (home.path() / "gone").string();
  gone_folder.profile_name = "bad\nname";
  gone_folder.config_dir.reset();
  gone_folder.args.clear();
  EXPECT_EQ(agent_resume_command(gone_folder, "/x", ShellFlavor::Posix),
            "claude --resume 7c9e6679-7425-40de-944b-e07fc1f90ae7");

  // Codex takes its folder through CODEX_HOME and resumes with a subcommand instead of a flag; -m
  // is written out as --model.
  AgentSession codex{"Codex", "7c9e6679-7425-40de-944b-e07fc1f90ae7", std::nullopt, "/c/.codex", std::nullopt,
                     {"-m", "o3"}};
  EXPECT_EQ(agent_resume_command(codex, "/x", ShellFlavor::Posix),
            "CODEX_HOME=/c/.codex codex resume 7c9e6679-7425-40de-944b-e07fc1f90ae7 --model o3");

  // Each of these differs from a good session in one point, and that point costs the whole line. A
  // bad config folder is therefore treated more strictly than the bad profile name above, which is
  // merely left out.
  AgentSession relative = claude();
  relative.config_dir = ".claude";
  AgentSession not_uuid = claude();
  not_uuid.session_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7; rm -rf ~";
  AgentSession other = claude();
  other.agent = "Aider";
  AgentSession control = claude();
  control.config_dir = "/home/ana/\x1b]0;x";
  for (const AgentSession& session : {relative, not_uuid, other, control}) {
    EXPECT_FALSE(agent_resume_command(session, "/x", ShellFlavor::Posix)) << session.session_id;
  }
}

}  // namespace
}  // namespace quenda::terminal
