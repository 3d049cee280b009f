// The preferences record, its file and its writers, on real files in a temporary folder.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core_support.h"
#include "lib/atomic_file.h"
#include "lib/prefs.h"

namespace quenda {
namespace {

using testing::read_file;
using testing::TempHome;
using testing::write_file;

// The exact bytes expected for sample(). Absent optional values are written as null and empty
// lists as [], so no field is left out, and the text ends at the closing brace.
constexpr std::string_view kSavedFile = R"({
  "appearance": "dark",
  "terminal": {
    "shell": "/bin/zsh",
    "args": [
      "-l"
    ],
    "lang": null,
    "pathPrefix": []
  },
  "projectRoots": [
    "~/Projects"
  ],
  "devBrowser": {
    "chromiumPath": null
  },
  "window": {
    "backdrop": "auto"
  },
  "network": {
    "desktopName": "Estação",
    "requireApproval": false,
    "keepAwakeWhilePaired": true
  },
  "notch": {
    "visibility": "open",
    "profiles": {
      "claude": {
        "enabled": true,
        "alias": null,
        "muted": false
      },
      "codex": {
        "enabled": false,
        "alias": "trabalho",
        "muted": true
      }
    },
    "order": [],
    "hideDefaultWhenDuplicate": true,
    "watchLimit": 0.5,
    "criticalLimit": 0.7,
    "alerts": {
      "threshold": false,
      "limitReached": false,
      "reset": false
    },
    "resetTimeFormat": "automatic"
  },
  "agents": {
    "activeProfile": {
      "claude": "",
      "codex": ""
    }
  }
})";

// Builds the record behind kSavedFile. The desktop name is set explicitly so that the expected
// bytes do not depend on default_desktop_name().
Preferences sample() {
  Preferences prefs = default_preferences();
  prefs.appearance = "dark";
  prefs.terminal.shell = "/bin/zsh";
  prefs.terminal.args = {"-l"};
  prefs.network.desktop_name = "Estação";
  prefs.network.keep_awake_while_paired = true;
  // Inserted out of order: the file lists profiles by id.
  prefs.notch.profiles["codex"] = {false, "trabalho", true};
  // An empty initialiser means a profile at its defaults, saved as enabled, without alias and not
  // muted.
  prefs.notch.profiles["claude"] = {};
  return prefs;
}

TEST(Prefs, file_is_two_space_json_in_member_order_without_final_newline) {
  TempHome home;
  // The fresh home has no config folder yet, so saving must create it.
  const auto file = home.path() / "config" / "preferences.json";
  ASSERT_EQ(prefs_save(file, sample()), std::nullopt);
  EXPECT_EQ(read_file(file), kSavedFile);
  EXPECT_EQ(load_preferences(file), sample());
}

TEST(Prefs, missing_file_gives_defaults_and_creates_nothing) {
  TempHome home;
  const auto file = home.path() / "config" / "preferences.json";
  const Preferences loaded = load_preferences(file);
  EXPECT_EQ(loaded, default_preferences());
  EXPECT_EQ(loaded.project_roots, std::vector<std::string>{"~/Projects"});
  EXPECT_FALSE(loaded.network.desktop_name.empty());
  // The default name must not carry the ".local" ending that host names may have.
  EXPECT_FALSE(loaded.network.desktop_name.ends_with(".local"));
  EXPECT_FALSE(std::filesystem::exists(file));
  // Having no file path at all counts as a missing file, not as an error.
  EXPECT_EQ(load_preferences(std::nullopt), default_preferences());
}

TEST(Prefs, folder_in_place_of_the_file_gives_defaults_instead_of_failing_the_start) {
  TempHome home;
  const auto file = home.path() / "config" / "preferences.json";
  // Makes a folder at the very path of the file, so the path exists but cannot be read as one.
  std::filesystem::create_directories(file);
  EXPECT_EQ(load_preferences(file), default_preferences());
}

// Most rows pair a readable "appearance":"dark" with one bad part. Getting the default appearance
// back shows that nothing is taken over from a record that is only partly valid.
TEST(Prefs, any_unreadable_part_gives_defaults_for_the_whole_record) {
  TempHome home;
  const auto file = home.path() / "preferences.json";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"unknown visibility", R"({"appearance":"dark","notch":{"visibility":"big"}})"},
      {"wrong type", R"({"appearance":"dark","network":{"requireApproval":"yes"}})"},
      {"field given twice", R"({"appearance":"dark","terminal":{"shell":"/bin/sh","shell":"/bin/zsh"}})"},
      {"not an object", R"(["appearance"])"},
      {"section not an object", R"({"appearance":"dark","window":[]})"},
      {"list with a number", R"({"appearance":"dark","projectRoots":["~/a",3]})"},
      {"null where no text is optional", R"({"appearance":null})"},
      {"trailing data", R"({"appearance":"dark"} x)"},
      {"not UTF-8", "{\"appearance\":\"\xff\"}"},
      {"truncated", R"({"appearance":"dark","terminal":{"sh)"},
  };
  for (const Case& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(load_preferences(file), default_preferences()) << c.name;
  }
}

TEST(Prefs, unknown_keys_are_skipped_and_missing_fields_take_defaults) {
  TempHome home;
  const auto file = home.path() / "preferences.json";
  // Profile "a" appears twice and the second entry replaces the first instead of merging with it,
  // so enabled returns to its default of true. A repeated plain field, by contrast, spoils the
  // whole record. Spaces after the closing brace are accepted.
  write_file(file, R"({"appearance":"light","future":{"x":1},"terminal":{"shell":"/bin/fish","colour":"red"},
                       "network":{},"notch":{"profiles":{"a":{"enabled":false},"a":{"muted":true}}}}  )");
  const Preferences loaded = load_preferences(file);
  EXPECT_EQ(loaded.appearance, "light");
  EXPECT_EQ(loaded.terminal.shell, "/bin/fish");
  EXPECT_FALSE(loaded.network.require_approval);
  EXPECT_FALSE(loaded.network.keep_awake_while_paired);
  // An empty network section still gets the default name, so a section that is present need not be
  // complete.
  EXPECT_EQ(loaded.network.desktop_name, default_desktop_name());
  // A repeated profile id keeps its last entry.
  ASSERT_EQ(loaded.notch.profiles.size(), 1u);
  EXPECT_TRUE(loaded.notch.profiles.at("a").enabled);
  EXPECT_TRUE(loaded.notch.profiles.at("a").muted);
  // Saving writes known fields only, so unknown keys read from a file do not survive the next
  // save.
  ASSERT_EQ(prefs_save(file, loaded), std::nullopt);
  const std::string saved = read_file(file);
  EXPECT_EQ(saved.find("future"), std::string::npos);
  EXPECT_EQ(saved.find("colour"), std::string::npos);
}

TEST(Prefs, desktop_name_is_cleaned) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> held;
  };
  // Control characters count as spaces, and outer spaces are trimmed. The limit is 48 characters,
  // not bytes: "ç" with 48 x is cut to "ç" with 47 x, which is 49 bytes. Trimming also follows the
  // cut: 46 b, two spaces and "cd" become 48 characters ending in spaces, and then 46. A name with
  // nothing left has no value.
  const Case cases[] = {
      {" \tMesa\aCasa ", "Mesa Casa"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {"\x01\x02\x7f", std::nullopt},
      {std::string(46, 'b') + "  cd", std::string(46, 'b')},
      {"  ", std::nullopt},
      {std::nullopt, std::nullopt},
      {std::string(50, 'x').replace(0, 2, "ç"), "ç" + std::string(47, 'x')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_desktop_name(c.given ? std::optional<std::string_view>(*c.given) : std::nullopt), c.held)
        << c.given.value_or("(none)");
  }
  // Read from JSON, a name that cleans to nothing is replaced by the default instead of being held
  // empty.
  const Preferences read = preferences_from_json(nlohmann::json::parse(R"({"network":{"desktopName":"\u0001\u0002"}})"));
  EXPECT_EQ(read.network.desktop_name, default_desktop_name());
}

TEST(Prefs, crash_between_write_and_rename_leaves_old_file_intact) {
  TempHome home;
  const auto file = home.path() / "preferences.json";
  ASSERT_EQ(prefs_save(file, sample()), std::nullopt);
  Preferences changed = sample();
  changed.appearance = "light";
  // The writer runs in a child process, so it can stop dead halfway while the parent stays to
  // inspect the file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The callback runs once the new text is written but before the rename, and exit status 3
    // proves that this point was reached; falling through gives 0. _exit skips the exit handlers
    // and stream flushing inherited from the test process.
    write_file_atomic(file, preferences_file_text(changed), [] { ::_exit(3); });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the writer did not stop before renaming";
  // The old bytes are intact because the new text went to another file, which would take over this
  // name only by the rename.
  EXPECT_EQ(read_file(file), kSavedFile);
  EXPECT_EQ(load_preferences(file), sample());
}

TEST(Prefs, failed_save_keeps_held_record) {
  TempHome home;
  // The configuration "folder" is a file, so nothing can be written under it.
  write_file(home.path() / "blocked", "x");
  // The path runs through the regular file "blocked", so creating its parent folder fails whatever
  // the user's rights, root included.
  PrefsState state(sample(), home.path() / "blocked" / "preferences.json");
  auto result = state.update([](Preferences& prefs) { prefs.appearance = "light"; });
  // update reports failure as the string alternative of its result.
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_FALSE(std::get<std::string>(result).empty());
  // The edit made by the callback is not visible in the held record, so memory and file do not
  // drift apart when saving fails.
  EXPECT_EQ(state.snapshot(), sample());

  // Without a file path, update refuses even an edit that changes nothing.
  PrefsState nowhere(sample(), std::nullopt);
  auto refused = nowhere.update([](Preferences&) {});
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), "sem diretorio de configuracao");
}

// Two threads edit different lists of one record. If reading, editing and saving were not one
// locked step, a writer could put back a copy that lacks the other's entry.
TEST(Prefs, overlapping_writers_lose_no_change) {
  TempHome home;
  const auto file = home.path() / "config" / "preferences.json";
  PrefsState state(default_preferences(), file);
  constexpr int kEach = 40;
  auto writer = [&](bool roots) {
    for (int i = 0; i < kEach; ++i) {
      state.update([&](Preferences& prefs) {
        if (roots) prefs.project_roots.push_back("r" + std::to_string(i));
        else prefs.notch.order.push_back("o" + std::to_string(i));
      });
    }
  };
  std::thread a(writer, true), b(writer, false);
  a.join();
  b.join();
  const Preferences held = state.snapshot();
  // The default record already holds one root, "~/Projects", so 40 additions make 41, while the
  // order list starts empty and ends at 40.
  EXPECT_EQ(held.project_roots.size(), 1u + kEach);
  EXPECT_EQ(held.notch.order.size(), std::size_t(kEach));
  // The file equals the final record, so the last save was also that of the newest state; saving
  // outside the lock could leave an older one on disk.
  EXPECT_EQ(load_preferences(file), held);
}

TEST(Prefs, notch_visibility_is_saved_then_announced) {
  TempHome home;
  // The folders are resolved after TempHome has set HOME and the XDG variables, so they lie inside
  // the temporary home.
  testing::HeadlessApp app(host::AppDirs::resolve("br.com.halvert.quenda"));
  auto state = std::make_shared<PrefsState>(default_preferences(), home.path() / "preferences.json");
  app.states().manage(state);
  ASSERT_EQ(prefs_set_notch_visibility(app, *state, NotchVisibility::Hidden), std::nullopt);
  // Reading the file back shows that the change reached the disk and not just the held record.
  EXPECT_EQ(load_preferences(state->file()).notch.visibility, NotchVisibility::Hidden);
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "notch://prefs");
  EXPECT_EQ(events[0].second["visibility"], "hidden");

  write_file(home.path() / "blocked", "x");
  PrefsState blocked(default_preferences(), home.path() / "blocked" / "preferences.json");
  EXPECT_NE(prefs_set_notch_visibility(app, blocked, NotchVisibility::Collapsed), std::nullopt);
  // The count stays at the one earlier event: a change that could not be saved is not announced,
  // so listeners do not show a state that would be lost at the next start.
  EXPECT_EQ(app.events().size(), 1u);
}

}  // namespace
}  // namespace quenda
