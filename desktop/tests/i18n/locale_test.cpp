// The interface language chosen at start, from real `language` files in a temporary folder.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "i18n/catalog.h"
#include "i18n/locale.h"

namespace quenda::i18n {
namespace {

// Runs the startup choice of language against a real folder and a made-up environment. Folder
// creates a temporary directory, can write its `language` file and removes everything when it goes
// out of scope. env_of turns a map into the lookup function that apply_startup_locale and
// system_language take, so the variables of the machine running the tests play no part. The
// outcome is read from the process-wide current_locale, which is why tests set it to pt-BR before
// each startup call.
struct Folder {
  std::filesystem::path path;
  Folder() {
    char pattern[] = "/tmp/quenda-locale-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  void language(std::string_view bytes) const {
    std::ofstream(path / "language", std::ios::binary) << bytes;
  }
};

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map moves into the closure, so the lookup outlives this call. A variable set to "" returns
  // an empty string, and only an absent one returns nullopt.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(StartupLocale, language_file_wins_then_the_system_then_pt_br) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::map<std::string, std::string> env;
    const char* tag;
  };
  const Case cases[] = {
      {"file with blanks and line end", "  en_US\n", {{"LANG", "es_ES.UTF-8"}}, "en"},
      {"file exactly as written", "es", {}, "es"},
      {"blank file falls to the system", " \n\t", {{"LANG", "en_US.UTF-8"}}, "en"},
      {"file not UTF-8 falls to the system", "\xff\xfe", {{"LANG", "es_MX.UTF-8"}}, "es"},
      {"LANGUAGE lists Spanish first", std::nullopt, {{"LANGUAGE", "es:en"}, {"LANG", "en_US.UTF-8"}}, "es"},
      {"LC_ALL before LC_MESSAGES", std::nullopt, {{"LC_ALL", "en_GB.UTF-8"}, {"LC_MESSAGES", "es_ES"}}, "en"},
      {"LC_MESSAGES before LANG", std::nullopt, {{"LC_MESSAGES", "es_ES@euro"}, {"LANG", "en_US"}}, "es"},
      {"no source at all", std::nullopt, {}, "pt-BR"},
      {"unknown language", "de", {}, "pt-BR"},
  };
  for (const Case& c : cases) {
    Folder folder;
    // Without a value no file is created, which is a different case from the blank file above.
    if (c.file) folder.language(*c.file);
    // Clears the language left by the previous case, which could otherwise make this one pass by
    // accident.
    set_locale_index("pt-BR");
    apply_startup_locale(folder.path, env_of(c.env));
    EXPECT_EQ(current_locale(), c.tag) << c.name;
  }
}

TEST(StartupLocale, unknown_configuration_folder_keeps_pt_br_whatever_the_system) {
  set_locale_index("pt-BR");
  // With no folder at all, LANG is not consulted; a folder that merely lacks the file does fall to
  // the system.
  apply_startup_locale(std::nullopt, env_of({{"LANG", "en_US.UTF-8"}}));
  EXPECT_EQ(current_locale(), "pt-BR");
}

TEST(StartupLocale, system_language_strips_encoding_and_modifier) {
  EXPECT_EQ(system_language(env_of({{"LANG", "pt_BR.UTF-8@x"}})), "pt-BR");
  // An empty LANGUAGE counts as unset, so LANG decides. The region is kept here: en_US becomes
  // en-US, not en.
  EXPECT_EQ(system_language(env_of({{"LANGUAGE", ""}, {"LANG", "en_US"}})), "en-US");
  EXPECT_EQ(system_language(env_of({})), std::nullopt);
}

}  // namespace
}  // namespace quenda::i18n
