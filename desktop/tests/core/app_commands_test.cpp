// The application and preference commands over real folders in a temporary home.
#include <thread>

#include <gtest/gtest.h>

#include "commands/bodies.h"
#include "i18n/catalog.h"
#include "lib/stderr_capture.h"
#include "support/headless_app.h"
#include "support/temp_home.h"

namespace quenda {
namespace {

using commands::Caller;
using testing::read_file;
using testing::TempHome;
namespace body = commands::body;

// Runs the application and preference commands as direct calls and checks their answers against
// what is left in memory and on disk. Each test builds its own Fixture. Its members are
// initialised in declaration order: the temporary home must exist before the application folders
// are resolved, and the application before the caller that refers to it. The constructor then
// loads preferences from the resolved config folder and registers the same PrefsState that tests
// pass to the commands. The interface language is held outside the fixture, so a test that reads
// it sets it first.
struct Fixture {
  TempHome home;
  std::shared_ptr<testing::HeadlessApp> app =
      std::make_shared<testing::HeadlessApp>(host::AppDirs::resolve("br.com.halvert.quenda"));
  std::shared_ptr<PrefsState> prefs;
  Caller caller{app, {"main", "quenda://localhost/index.html"}};

  Fixture() {
    const auto file = preferences_path(app->dirs().config);
    prefs = std::make_shared<PrefsState>(load_preferences(file), file);
    app->states().manage(prefs);
  }
};

// The given tag is trimmed, matched without regard to case or region, and replaced by Portuguese
// when its language is not offered: " es-419 " becomes es, and fr-FR becomes pt-BR. The same
// normalised tag must then appear as the answer, as the current locale and as the whole content of
// the language file, with no newline after it.
TEST(AppCommands, set_locale_answers_normalised_tag_and_writes_it_alone) {
  Fixture f;
  struct Case {
    const char* given;
    const char* tag;
  };
  for (const Case c : {Case{"EN_us", "en"}, Case{"fr-FR", "pt-BR"}, Case{"", "pt-BR"}, Case{" es-419 ", "es"}}) {
    auto answer = body::app_set_locale(f.caller, c.given);
    ASSERT_TRUE(answer.ok()) << c.given;
    EXPECT_EQ(answer.value(), c.tag) << c.given;
    EXPECT_EQ(i18n::current_locale(), c.tag) << c.given;
    EXPECT_EQ(read_file(*f.app->dirs().config / "language"), c.tag) << c.given;
  }
}

TEST(AppCommands, set_locale_switches_language_even_when_file_cannot_be_written) {
  Fixture f;
  // A plain file now stands where the parent of the config folder should be, so the folder cannot
  // be created and the write of the language file fails. This relies on the fixture loading
  // preferences without creating that folder.
  testing::write_file(f.home.path() / "config", "not a folder");
  StderrCapture capture;
  auto answer = body::app_set_locale(f.caller, "en");
  const std::string log = capture.finish();
  // A failed write is only logged: the command still succeeds and the running program still
  // changes language.
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), "en");
  EXPECT_EQ(i18n::current_locale(), "en");
  EXPECT_NE(log.find("idioma nao gravado: "), std::string::npos) << log;
}

TEST(AppCommands, set_preferences_keeps_held_notch_and_agents_and_resets_missing_sections) {
  Fixture f;
  // Seeds two sections the command must keep, notch and agents, and two it must reset, terminal
  // and project_roots, since the JSON passed below names neither of the latter.
  auto held = f.prefs->update([](Preferences& prefs) {
    prefs.notch.visibility = NotchVisibility::Collapsed;
    prefs.agents.active_profile.claude = "claude-work";
    prefs.terminal.shell = "/bin/zsh";
    prefs.project_roots = {"~/src"};
  });
  ASSERT_TRUE(std::holds_alternative<Preferences>(held));

  auto answer = body::set_preferences(
      f.caller, *f.prefs, host::Json::parse(R"({"appearance":"dark","notch":{"visibility":"hidden"}})"), nullptr,
      nullptr);
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  // Starting from defaults makes the reset visible: the shell and the project roots seeded above
  // have to be gone. The visibility stays Collapsed although the request asked for hidden, because
  // the held notch section wins over the one sent.
  Preferences expected = default_preferences();
  expected.appearance = "dark";
  expected.notch.visibility = NotchVisibility::Collapsed;
  expected.agents.active_profile.claude = "claude-work";
  // The same value is checked in four places, the answer, the held state, the file text and a
  // later read, so that none of them can drift from the others.
  EXPECT_EQ(answer.value(), preferences_json(expected));
  EXPECT_EQ(f.prefs->snapshot(), expected);
  EXPECT_EQ(read_file(*f.prefs->file()), preferences_file_text(expected));
  EXPECT_EQ(body::get_preferences(f.caller, *f.prefs).value(), preferences_json(expected));
}

TEST(AppCommands, set_preferences_hands_saved_settings_on_after_every_save_and_nothing_after_a_failed_one) {
  Fixture f;
  auto ends = bridge::make_keep_awake_channel();
  KeepAwakeHandle keep_awake{ends.sender};
  { const bridge::KeepAwakeSender only_the_handle_sends = std::move(ends.sender); }
  // Starts with a different Chromium path, so the first save has a visible effect on the manager.
  BrowserManager browsers({}, "/base", "/home", "/old/chromium");
  const auto next = host::Json::parse(R"({"network":{"keepAwakeWhilePaired":true},"devBrowser":{"chromiumPath":"/opt/c"}})");

  ASSERT_TRUE(body::set_preferences(f.caller, *f.prefs, next, &browsers, &keep_awake).ok());
  EXPECT_EQ(browsers.configured_chromium_path(), "/opt/c");
  // Unchanged, and still told.
  ASSERT_TRUE(body::set_preferences(f.caller, *f.prefs, next, &browsers, &keep_awake).ok());
  // A save that fails leaves the manager and the keep-awake thread as they were.
  std::filesystem::remove(*f.prefs->file());
  // A folder at the path of the preferences file makes the next save fail. The file written by the
  // earlier saves has to be removed first, or the folder could not be created there.
  std::filesystem::create_directories(*f.prefs->file());
  EXPECT_FALSE(body::set_preferences(f.caller, *f.prefs, host::Json::parse("{}"), &browsers, &keep_awake).ok());
  EXPECT_EQ(browsers.configured_chromium_path(), "/opt/c");

  // Drops the last sender, which closes the channel, so that next() returns empty once the queued
  // notices are read and the loop below ends.
  keep_awake.sender.reset();
  std::vector<bool> enabled;
  while (auto notice = ends.receiver.next()) enabled.push_back(std::get<bridge::keep_awake::SetEnabled>(*notice).enabled);
  // One notice for each of the two successful saves, the unchanged one included. A third element
  // would mean the failed save had also been passed on.
  EXPECT_EQ(enabled, (std::vector<bool>{true, true}));
}

TEST(AppCommands, set_preferences_with_unreadable_next_changes_nothing) {
  Fixture f;
  // Each value breaks a different expectation: an unknown visibility name, a list where a section
  // belongs, a string instead of the whole object, and a number where a boolean is needed.
  for (const char* next : {R"({"notch":{"visibility":"big"}})", R"({"agents":[]})", R"("dark")",
                           R"({"network":{"keepAwakeWhilePaired":1}})"}) {
    auto answer = body::set_preferences(f.caller, *f.prefs, host::Json::parse(next), nullptr, nullptr);
    ASSERT_FALSE(answer.ok()) << next;
    EXPECT_TRUE(answer.error().text.starts_with("invalid args `next` for command `set_preferences`: "))
        << answer.error().text;
    // No save has happened in this fixture, so the mere presence of the file would show that a
    // rejected value had been written.
    EXPECT_FALSE(std::filesystem::exists(*f.prefs->file())) << next;
  }
  EXPECT_EQ(f.prefs->snapshot(), default_preferences());
}

// Asking for the paths must stay a pure lookup. The config folder is checked for absence after the
// call, so a command that prepared folders on the way would fail here.
TEST(AppCommands, paths_name_folders_without_creating_them) {
  Fixture f;
  auto answer = body::app_paths(f.caller);
  ASSERT_TRUE(answer.ok());
  const std::string config = (f.home.path() / "config" / "br.com.halvert.quenda").string();
  EXPECT_EQ(answer.value()["preferences"], config + "/preferences.json");
  EXPECT_EQ(answer.value()["data"], (f.home.path() / "data" / "br.com.halvert.quenda").string());
  EXPECT_FALSE(std::filesystem::exists(config));
}

TEST(AppCommands, selftest_paths_give_a_new_run_folder_per_millisecond) {
  Fixture f;
  auto first = body::app_selftest_paths(f.caller);
  // Puts the two calls in different milliseconds, so that the run folders get different names.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto second = body::app_selftest_paths(f.caller);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.value()["root"], second.value()["root"]);
  // Only the root changes between runs; the output path is shared by both. The calls also create
  // the run folder and the logs folder, unlike app_paths.
  EXPECT_EQ(first.value()["output"], second.value()["output"]);
  EXPECT_TRUE(std::filesystem::is_directory(first.value()["root"].get<std::string>()));
  EXPECT_TRUE(std::filesystem::is_directory(f.app->dirs().logs.value()));
  EXPECT_TRUE(first.value()["root"].get<std::string>().find("/selftest/run-") != std::string::npos);
}

TEST(AppCommands, platform_flavor_is_the_shell_commands_flavor) {
  Fixture f;
  for (const char* shell : {"/usr/bin/pwsh", "/bin/bash", "cmd.exe"}) {
    // Changes the held preferences directly, without a save, so both commands have to read the
    // shell from the current state on each call.
    f.prefs->update([shell](Preferences& prefs) { prefs.terminal.shell = shell; });
    auto platform = body::app_platform(f.caller, *f.prefs);
    auto info = body::app_shell(f.caller, *f.prefs);
    ASSERT_TRUE(platform.ok() && info.ok());
    // Compares the two answers with each other rather than with a fixed name, so the page and the
    // shell command cannot disagree about the flavor.
    EXPECT_EQ(platform.value()["defaultShellFlavor"], info.value()["flavor"]) << shell;
    EXPECT_EQ(info.value()["path"], shell);
    EXPECT_EQ(platform.value()["home"], f.home.path().string());
    EXPECT_EQ(platform.value().dump(), host::Json::parse(platform.value().dump()).dump());
  }
}

}  // namespace
}  // namespace quenda
