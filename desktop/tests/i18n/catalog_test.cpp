// The native message catalogue built into the program, and lookups in it.
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "i18n/catalog.h"

namespace quenda::i18n {
namespace {

// Checks the built-in catalogue document first as raw JSON, then through parse_catalog, whose
// result maps a locale tag to its keys and texts. The lookup tests pass the locale and the
// arguments to translate, or a parsed catalogue to translate_in, so they depend on no stored
// state. Only the last test goes through the process-wide current language, which set_locale_index
// changes and tr reads. It ends on pt-BR.
TEST(Catalog, built_in_document_has_the_same_179_native_keys_in_every_locale) {
  const auto document = nlohmann::ordered_json::parse(native_catalog_document());
  EXPECT_EQ(document["generatedBy"], "tools/i18n/native-catalog");
  EXPECT_EQ(document["defaultLocale"], "pt-BR");
  // The order can be checked because ordered_json keeps the document's own sequence. Plain
  // nlohmann::json would sort the tags to en, es, pt-BR.
  std::vector<std::string> order;
  for (const auto& [locale, texts] : document["locales"].items()) order.push_back(locale);
  EXPECT_EQ(order, (std::vector<std::string>{"pt-BR", "en", "es"}));
  const Catalog catalog = parse_catalog(native_catalog_document());
  std::set<std::string> reference;
  // The pt-BR keys are the yardstick for the other locales. Comparing whole sets catches a missing
  // key as well as an extra one.
  for (const auto& [key, text] : catalog.at("pt-BR")) reference.insert(key);
  EXPECT_EQ(reference.size(), 179u);
  for (const auto& [locale, texts] : catalog) {
    std::set<std::string> keys;
    for (const auto& [key, text] : texts) {
      keys.insert(key);
      EXPECT_TRUE(key.starts_with("native.")) << key;
      EXPECT_FALSE(text.empty()) << locale << " " << key;
    }
    EXPECT_EQ(keys, reference) << locale;
  }
}

TEST(Catalog, lookup_falls_back_to_pt_br_for_any_other_tag) {
  struct Case {
    const char* locale;
    const char* text;
  };
  // Case and the choice of '-' or '_' don't matter, so EN_us finds the English text. An empty tag
  // and an unsupported language such as de-DE both end at pt-BR.
  for (const Case c : {Case{"en-GB", "Session ended"}, Case{"EN_us", "Session ended"}, Case{"es", "Sesión terminada"},
                       Case{"pt_BR", "Sessão encerrada"}, Case{"", "Sessão encerrada"},
                       Case{"de-DE", "Sessão encerrada"}}) {
    EXPECT_EQ(translate(c.locale, "native.error.sessionEnded"), c.text) << c.locale;
  }
}

TEST(Catalog, missing_key_comes_back_as_itself_unsubstituted) {
  const MessageArg args[] = {{"count", 3}};
  // The key itself holds {count} and a matching argument is passed. Substituting into the returned
  // key would give native.nothing.3 and fail here.
  EXPECT_EQ(translate("en", "native.nothing.{count}", args), "native.nothing.{count}");
}

TEST(Catalog, arguments_apply_one_after_the_other) {
  const MessageArg count[] = {{"count", 3}};
  EXPECT_EQ(translate("pt-BR", "native.quit.openMany", count), "Há 3 terminais abertos.");
  // The first argument's value brings a placeholder that the second then fills.
  const MessageArg chained[] = {{"date", "{time}!"}, {"time", "10:30"}};
  // The date goes in first and yields "{time}! at {time}" after "on"; the time then fills both
  // places. With the arguments swapped, the {time} brought in by the date would stay in the text.
  EXPECT_EQ(translate("en", "native.terminal.reopenedAt", chained), "Shell reopened on 10:30! at 10:30");
  // No placeholder: the argument changes nothing; an unnamed placeholder stays.
  const MessageArg path[] = {{"path", "/x"}};
  EXPECT_EQ(translate("pt-BR", "native.error.folderNotFound", path), "Pasta não encontrada");
  EXPECT_EQ(translate("pt-BR", "native.error.folderNotFoundPath", {}), "Pasta não encontrada: {path}");
}

TEST(Catalog, every_text_uses_the_same_placeholders_in_every_locale) {
  const Catalog catalog = parse_catalog(native_catalog_document());
  auto placeholders = [](const std::string& text) {
    // A multiset also counts repeats, so a locale that uses {name} twice differs from one that
    // uses it once. The order of placeholders is free, as word order varies between languages.
    std::multiset<std::string> names;
    for (std::size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
      const std::size_t end = text.find('}', at);
      // An opening brace with no closing one after it is not counted as a placeholder.
      if (end != std::string::npos) names.insert(text.substr(at, end - at + 1));
    }
    return names;
  };
  for (const auto& [key, text] : catalog.at("pt-BR")) {
    EXPECT_EQ(placeholders(catalog.at("en").at(key)), placeholders(text)) << key;
    EXPECT_EQ(placeholders(catalog.at("es").at(key)), placeholders(text)) << key;
  }
}

TEST(Catalog, document_without_locales_does_not_parse) {
  // In turn: no locales member, text that is not JSON, and a message that is a number. The
  // library's own exceptions do not derive from std::runtime_error, so one escaping parse_catalog
  // unchanged would fail the test.
  for (const char* document : {R"({"generatedBy":"x"})", "not json", R"({"locales":{"en":{"k":1}}})"}) {
    EXPECT_THROW(parse_catalog(document), std::runtime_error) << document;
  }
  // An empty locales object is valid, unlike an absent one. A lookup then has not even pt-BR to
  // fall back on and still returns the key.
  const Catalog empty = parse_catalog(R"({"locales":{}})");
  EXPECT_EQ(translate_in(empty, "en", "native.quit.title", {}), "native.quit.title");
}

TEST(Locale, normalize_maps_every_text_to_one_of_three_tags) {
  struct Case {
    const char* given;
    const char* tag;
  };
  // A language code counts only when it stands alone or a separator follows: "en-" gives en, while
  // "english" and "esx" fall to pt-BR. Surrounding blanks are ignored.
  for (const Case c : {Case{"  EN  ", "en"}, Case{"en_GB.UTF-8", "en"}, Case{"es-419", "es"}, Case{"ES", "es"},
                       Case{"english", "pt-BR"}, Case{"e", "pt-BR"}, Case{"pt", "pt-BR"}, Case{"fr-FR", "pt-BR"},
                       Case{"", "pt-BR"}, Case{"en-", "en"}, Case{"esx", "pt-BR"}}) {
    EXPECT_EQ(normalize_locale(c.given), c.tag) << c.given;
  }
}

TEST(Locale, set_locale_index_changes_the_language_of_later_lookups) {
  EXPECT_EQ(set_locale_index("EN_us"), "en");
  EXPECT_EQ(current_locale(), "en");
  EXPECT_EQ(tr("native.quit.confirm"), "Quit");
  // An unknown tag does not keep the English set above; it switches the language back to pt-BR.
  EXPECT_EQ(set_locale_index("xx"), "pt-BR");
  EXPECT_EQ(tr("native.quit.confirm"), "Sair");
}

}  // namespace
}  // namespace quenda::i18n
