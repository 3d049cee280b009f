// The preferences record, its file and its writers, on real files in a temporary folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/atomic_file.h"
#include "lib/stderr_capture.h"
#include "prefs/prefs.h"
#include "support/temp_home.h"

namespace quenda {
namespace {

using testing::read_file;
using testing::TempHome;
using testing::write_file;

// The exact bytes of a saved file, accents unescaped and without a newline at the end. A new or
// moved member in the record has to be entered here in the same place.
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

// Must stay in step with kSavedFile. Fields not set here come from the defaults, so changing a
// default changes the expected text too.
Preferences sample() {
  Preferences prefs = default_preferences();
  prefs.appearance = "dark";
  prefs.terminal.shell = "/bin/zsh";
  prefs.terminal.args = {"-l"};
  prefs.network.desktop_name = "Estação";
  prefs.network.keep_awake_while_paired = true;
  // Inserted out of order: the file lists profiles by id.
  prefs.notch.profiles["codex"] = {false, "trabalho", true};
  // An empty entry stands for an enabled, unmuted profile without an alias, which the file spells
  // out in full.
  prefs.notch.profiles["claude"] = {};
  return prefs;
}

TEST(Prefs, file_is_two_space_json_in_member_order_without_final_newline) {
  TempHome home;
  const auto file = home.path() / "config" / "preferences.json";
  ASSERT_EQ(prefs_save(file, sample()), std::nullopt);
  // The text is compared byte for byte, and then the file is loaded again to show that nothing is
  // lost on the way back.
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
  // A host name ending in ".local" must lose that ending before it serves as the default name.
  EXPECT_FALSE(loaded.network.desktop_name.ends_with(".local"));
  EXPECT_FALSE(std::filesystem::exists(file));
  // Having no path at all is allowed as well and gives the defaults.
  EXPECT_EQ(load_preferences(std::nullopt), default_preferences());
}

TEST(Prefs, folder_in_place_of_the_file_gives_defaults_instead_of_failing_the_start) {
  TempHome home;
  const auto file = home.path() / "config" / "preferences.json";
  std::filesystem::create_directories(file);
  EXPECT_EQ(load_preferences(file), default_preferences());
}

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
  // Where a case also holds a readable "dark", that value must not survive: the record is taken
  // whole or not at all. The file is written anew for each case, because loading moves an
  // unreadable one aside.
  for (const Case& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(load_preferences(file), default_preferences()) << c.name;
  }
}

// What stood at preferences.json before the defaults were taken: the one set-aside copy's path.
std::filesystem::path only_copy_aside(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> copies;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    // Only the start of the name is matched, since what follows ".damaged-" is chosen by the
    // loader.
    if (entry.path().filename().string().starts_with(file.filename().string() + ".damaged-")) copies.push_back(entry.path());
  }
  // None and more than one both give an empty path, so the caller's check for a non-empty path
  // also catches a second copy.
  return copies.size() == 1 ? copies.front() : std::filesystem::path();
}

TEST(Prefs, a_file_that_does_not_read_is_set_aside_before_the_defaults_are_saved_over_it) {
  TempHome home;
  const auto config = home.path() / "config";
  const auto file = config / "preferences.json";
  const auto outside = home.path() / "outside.json";
  write_file(outside, R"({"appearance":"dark"})");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string_view why;
  };
  // The third member is a piece of the reason expected in the log. The first text is 21 characters
  // long, so the parser fails at column 22, where the next member is missing. The last text is 17
  // bytes over the limit: the value alone fills it and the JSON around it adds the rest.
  const Case cases[] = {
      {"broken", [&] { write_file(file, R"({"appearance":"dark",)"); }, "parse error at line 1, column 22"},
      {"not UTF-8", [&] { write_file(file, "{\"appearance\":\"segredo\xff\"}"); }, "ill-formed UTF-8"},
      {"empty", [&] { write_file(file, ""); }, "("},
      {"link outside", [&] { std::filesystem::create_symlink(outside, file); }, "e um link simbolico"},
      {"link to a device", [&] { std::filesystem::create_symlink("/dev/zero", file); }, "e um link simbolico"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "nao e um arquivo comum"},
      {"folder", [&] { std::filesystem::create_directories(file / "inside"); }, "e uma pasta"},
      {"too large", [&] { write_file(file, "{\"appearance\":\"" + std::string(kPreferencesFileLimit, 'a') + "\"}"); },
       "passa do limite"},
  };
  for (const Case& c : cases) {
    // Starts from an empty folder, so that a copy set aside by the previous case is not counted in
    // this one.
    std::filesystem::remove_all(config);
    std::filesystem::create_directories(config);
    c.make();
    StderrCapture log;
    // The kind of file has to be settled before reading: /dev/zero has no end, and opening a fifo
    // for reading would block while nobody writes to it.
    EXPECT_EQ(load_preferences(file), default_preferences()) << c.name;
    const std::string said = log.finish();
    const auto aside = only_copy_aside(file);
    ASSERT_FALSE(aside.empty()) << c.name;
    // symlink_status looks at the entry itself, so a link left behind is noticed whatever it
    // points to.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file))) << c.name;
    EXPECT_NE(said.find(file.string() + " ilegivel ("), std::string::npos) << c.name << ": " << said;
    EXPECT_NE(said.find(c.why), std::string::npos) << c.name << ": " << said;
    EXPECT_NE(said.find("guardado como " + aside.filename().string()), std::string::npos) << c.name << ": " << said;
    // The log names the fault, never the file's text.
    EXPECT_EQ(said.find("segredo"), std::string::npos) << c.name << ": " << said;
    // The next save writes a file of its own, and what was set aside stays as it was.
    ASSERT_EQ(prefs_save(file, default_preferences()), std::nullopt) << c.name;
    EXPECT_EQ(load_preferences(file), default_preferences()) << c.name;
    // Still the same single copy: the saved file reads well, so this second load sets nothing
    // aside.
    EXPECT_EQ(only_copy_aside(file), aside) << c.name;
  }
  // The link itself was moved, not followed, and the later save did not write through it, so the
  // file it pointed to is unchanged.
  EXPECT_EQ(read_file(outside), R"({"appearance":"dark"})");
}

TEST(Prefs, unknown_keys_are_skipped_and_missing_fields_take_defaults) {
  TempHome home;
  const auto file = home.path() / "preferences.json";
  write_file(file, R"({"appearance":"light","future":{"x":1},"terminal":{"shell":"/bin/fish","colour":"red"},
                       "network":{},"notch":{"profiles":{"a":{"enabled":false},"a":{"muted":true}}}}  )");
  // Unlike a field given twice, which spoils the whole record in the test above, an unknown key or
  // a repeated profile id does not stop the file from being read.
  const Preferences loaded = load_preferences(file);
  EXPECT_EQ(loaded.appearance, "light");
  EXPECT_EQ(loaded.terminal.shell, "/bin/fish");
  EXPECT_FALSE(loaded.network.require_approval);
  EXPECT_FALSE(loaded.network.keep_awake_while_paired);
  EXPECT_EQ(loaded.network.desktop_name, default_desktop_name());
  // A repeated profile id keeps its last entry.
  ASSERT_EQ(loaded.notch.profiles.size(), 1u);
  // The entries are not merged: the last one gives just "muted", so "enabled" returns to its
  // default of true although the first entry said false.
  EXPECT_TRUE(loaded.notch.profiles.at("a").enabled);
  EXPECT_TRUE(loaded.notch.profiles.at("a").muted);
  // Unknown keys are not carried along, so the first save after loading removes them from the
  // file.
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
  // The control character between the words becomes a space, and the ends are trimmed. The limit
  // is 48 characters, not bytes: "ç" takes two bytes, yet 47 more fit after it. Trimming also
  // follows the cut: 46 letters and two spaces fill the 48, "cd" is lost and the spaces go. A name
  // with nothing left gives no value.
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
  // The same cleaning applies when a record is read: a name made of control characters alone gives
  // way to the default name.
  const Preferences read = preferences_from_json(nlohmann::json::parse(R"({"network":{"desktopName":"\u0001\u0002"}})"));
  EXPECT_EQ(read.network.desktop_name, default_desktop_name());
}

TEST(Prefs, crash_between_write_and_rename_leaves_old_file_intact) {
  TempHome home;
  const auto file = home.path() / "preferences.json";
  ASSERT_EQ(prefs_save(file, sample()), std::nullopt);
  Preferences changed = sample();
  changed.appearance = "light";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The hook ends the child after the new text is written but before the rename, and _exit skips
    // all cleanup, as a crash would. Should the hook not run, the child leaves with 0 and the
    // check on the status fails.
    write_file_atomic(file, preferences_file_text(changed), {.before_rename = [] { ::_exit(3); }});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the writer did not stop before renaming";
  // Until the rename, the new text stands under another name, so the real file keeps its old
  // bytes.
  EXPECT_EQ(read_file(file), kSavedFile);
  EXPECT_EQ(load_preferences(file), sample());
}

TEST(Prefs, failed_save_keeps_held_record) {
  TempHome home;
  // The configuration "folder" is a file, so nothing can be written under it.
  write_file(home.path() / "blocked", "x");
  PrefsState state(sample(), home.path() / "blocked" / "preferences.json");
  // On failure update returns the error text, and the change must not show in the record held in
  // memory; otherwise memory and file would disagree.
  auto result = state.update([](Preferences& prefs) { prefs.appearance = "light"; });
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_FALSE(std::get<std::string>(result).empty());
  EXPECT_EQ(state.snapshot(), sample());

  // Without a path there is nowhere to save, so even a change that does nothing is refused, with a
  // fixed message.
  PrefsState nowhere(sample(), std::nullopt);
  auto refused = nowhere.update([](Preferences&) {});
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), "sem diretorio de configuracao");
}

TEST(Prefs, overlapping_writers_lose_no_change) {
  TempHome home;
  const auto file = home.path() / "config" / "preferences.json";
  PrefsState state(default_preferences(), file);
  constexpr int kEach = 40;
  auto writer = [&](bool roots) {
    for (int i = 0; i < kEach; ++i) {
      // The change is made inside update, on the record it passes in. Taking a snapshot and
      // writing it back from outside would let one thread undo the other's addition.
      state.update([&](Preferences& prefs) {
        if (roots) prefs.project_roots.push_back("r" + std::to_string(i));
        else prefs.notch.order.push_back("o" + std::to_string(i));
      });
    }
  };
  // The two writers add to different lists, so an update based on an old record would leave one of
  // them short.
  std::thread a(writer, true), b(writer, false);
  a.join();
  b.join();
  const Preferences held = state.snapshot();
  // The default record already holds one root, so 1 + 40 gives 41, while the order starts empty
  // and ends at 40.
  EXPECT_EQ(held.project_roots.size(), 1u + kEach);
  EXPECT_EQ(held.notch.order.size(), std::size_t(kEach));
  // The file must match the record held at the end, so saves may not land in another order than
  // their changes.
  EXPECT_EQ(load_preferences(file), held);
}

}  // namespace
}  // namespace quenda
