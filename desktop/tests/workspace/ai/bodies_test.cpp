// The agent commands answer the page's forms and tell the page when the profiles change.
#include "commands/bodies.h"

#include <gtest/gtest.h>


#include "host/app.h"
#include "support/headless_app.h"
#include "support.h"
#include "workspace/terminal/support.h"

namespace quenda::commands {
namespace {

using ai::testing::Home;
using terminal::testing::show_key;
namespace fs = std::filesystem;

// The folders a body asks for, and the events it sends.
std::shared_ptr<quenda::testing::HeadlessApp> agent_app(const fs::path& home, const fs::path& data) {
  // Both paths come from the caller, so a test can point data inside its own home folder and add
  // records there with Home::add.
  host::AppDirs dirs;
  dirs.home = home;
  dirs.data = data;
  return std::make_shared<quenda::testing::HeadlessApp>(std::move(dirs));
}

// The terminal manager answers with message keys through show_key, while the bodies in these tests
// are expected to answer with the Portuguese texts.
terminal::TerminalManager::Options manager_options(const fs::path& home) {
  terminal::TerminalManager::Options options;
  options.home = home;
  options.translate = show_key;
  return options;
}

// Members are built in the order declared, so home must stay first: app, prefs and terminals take
// their paths from it. They are destroyed in reverse, after the destructor body has shut the
// terminals down, so the folder and the app still exist while that happens.
class AgentBodies : public ::testing::Test {
 protected:
  ~AgentBodies() override { terminals.shut_down(); }

  Home home;
  std::shared_ptr<quenda::testing::HeadlessApp> app = agent_app(home.path(), home.path() / "data");
  Caller caller{app, {}};
  PrefsState prefs{default_preferences(), home.path() / "config/preferences.json"};
  UsageCache cache;
  TerminalManager terminals{manager_options(home.path())};
};

TEST_F(AgentBodies, create_then_select_reach_the_profile_list_and_the_page) {
  home.add(".claude/projects/");
  Result<TextError> created = body::agent_profile_create(caller, "claude", "work");
  ASSERT_TRUE(created.ok()) << created.error().text;
  EXPECT_EQ(created.value(), "claude-work");
  // The event carries null: it says that the profiles changed, not which one.
  EXPECT_EQ(app->events(), (std::vector<std::pair<std::string, host::Json>>{{"agents://profiles", nullptr}}));

  // A new profile folder is listed once the tool has logged in there.
  home.add(".claude-work/.credentials.json");
  home.add(".claude-work/settings.json");
  // The selection adds a second event to the one sent by the creation.
  ASSERT_TRUE(body::agent_profile_select(caller, prefs, "claude", "claude-work").ok());
  EXPECT_EQ(app->events().size(), 2u);
  // The default profile comes first and the new one after it. needsLogin is false because of the
  // credentials file added above.
  Answer listed = body::agent_profiles(caller, prefs, cache, terminals).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["id"], "claude-work");
  EXPECT_EQ(listed[1]["active"], true);
  EXPECT_EQ(listed[1]["needsLogin"], false);
  EXPECT_EQ(listed[0]["active"], false);

  // Refusals change nothing and tell the page nothing.
  EXPECT_EQ(body::agent_profile_create(caller, "claude", "work").error().text, "Já existe uma pasta com esse nome.");
  // An id of the other agent's kind is refused for codex. The count below stays at the two events
  // sent by the successful create and select.
  EXPECT_EQ(body::agent_profile_select(caller, prefs, "codex", "claude-x").error().text, "Perfil desconhecido.");
  EXPECT_EQ(app->events().size(), 2u);
}

TEST_F(AgentBodies, usage_and_hook_answer_the_page_forms) {
  home.add(".claude/projects/");
  Result<TextError> installed = body::ai_install_claude_hook(caller);
  ASSERT_TRUE(installed.ok()) << installed.error().text;
  EXPECT_EQ(installed.value()["profiles"], Answer({".claude"}));

  // With no record on disk the answer is an empty array, not an error.
  EXPECT_EQ(body::ai_usage(caller, cache, terminals).value(), Answer::array());
  home.add("data/ai-usage/claude/claude.json",
           R"({"profile": "claude", "updatedAtMs": 1, "windows": [{"id": "w", "label": "Semana", "usedPercent": 3}]})");
  // A second cache starts empty, so this answer cannot depend on what the first one kept from the
  // read before the record existed.
  UsageCache fresh;
  Answer usage = body::ai_usage(caller, fresh, terminals).value();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["profile"], "claude");
  // The record was updated at 1 ms after the epoch, far in the past, so it counts as stale.
  EXPECT_EQ(usage[0]["stale"], true);
}

// With default AppDirs the usage body still answers an empty list, while the four bodies that work
// on profile folders fail with the same text and send no event.
TEST(AgentBodiesWithoutFolders, answer_what_they_can_without_a_home_folder) {
  auto app = std::make_shared<quenda::testing::HeadlessApp>(host::AppDirs{});
  Caller caller{app, {}};
  PrefsState prefs;
  UsageCache cache;
  TerminalManager terminals{manager_options(fs::temp_directory_path())};
  EXPECT_EQ(body::ai_usage(caller, cache, terminals).value(), Answer::array());
  const std::string no_home = "nao foi possivel resolver a pasta pessoal";
  EXPECT_EQ(body::agent_profiles(caller, prefs, cache, terminals).error().text, no_home);
  EXPECT_EQ(body::agent_profile_create(caller, "claude", "x").error().text, no_home);
  EXPECT_EQ(body::agent_profile_select(caller, prefs, "claude", "").error().text, no_home);
  EXPECT_EQ(body::ai_install_claude_hook(caller).error().text, no_home);
  EXPECT_TRUE(app->events().empty());
  // There is no fixture destructor here, so the test shuts the manager down itself. The checks
  // above are EXPECTs, which do not return early when they fail.
  terminals.shut_down();
}

}  // namespace
}  // namespace quenda::commands
