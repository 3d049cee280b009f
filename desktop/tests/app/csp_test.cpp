/*
 * Composes content security policy headers and checks them by splitting them back into directives,
 * so order and placement are compared exactly rather than by searching the text. The tests cover
 * where hashes and nonces go, what the release policy admits, which inputs are refused with an
 * exception, and the form of generated nonces. As elsewhere in these tests, a test's name states
 * the fault that makes it fail.
 */
#include "app/csp.h"
#include "host/nonce.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace quenda::appconfig {
namespace {

// In the form the policy accepts: single quotes included, and base64 with its closing "=".
const std::vector<std::string> hashes = {
    "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='",
    "'sha256-LCa0a2j/xo/5m0U8HTBBNBNCLXBkg7+g+YpeiGJm564='",
};

// The header split into its directives, in order, each with its sources.
std::vector<std::pair<std::string, std::vector<std::string>>> parse(const std::string& header) {
  // A list of pairs rather than a map, so that a misplaced or repeated directive stays visible.
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::istringstream parts(header);
  for (std::string part; std::getline(parts, part, ';');) {
    std::istringstream words(part);
    std::string name;
    words >> name;
    std::vector<std::string> sources;
    for (std::string word; words >> word;) sources.push_back(word);
    directives.emplace_back(name, sources);
  }
  return directives;
}

std::vector<std::string> words_of(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

TEST(PagePolicy, header_misplaces_hashes_or_nonce) {
  for (const Policy* policy : {&production_policy, &development_policy}) {
    // The nonce mixes "+" and "/" with "-" and "_", so both base64 alphabets have to be accepted.
    const auto directives = parse(content_security_policy(*policy, hashes, "AbC+/9xyz_-Q"));
    ASSERT_EQ(directives.size(), policy->size());
    for (std::size_t i = 0; i < policy->size(); ++i) {
      const auto& [name, sources] = directives[i];
      ASSERT_EQ(name, (*policy)[i].name) << "directives out of order";
      std::vector<std::string> expected = words_of((*policy)[i].sources);
      // Expected order is the policy's own sources, then the hashes, then the nonce. Styles get
      // the nonce but no hashes, and every other directive must come out unchanged.
      if (name == "script-src") expected.insert(expected.end(), hashes.begin(), hashes.end());
      if (name == "script-src" || name == "style-src") expected.push_back("'nonce-AbC+/9xyz_-Q'");
      EXPECT_EQ(sources, expected) << name;
    }
  }
}

TEST(PagePolicy, release_policy_admits_eval_or_inline_script) {
  const auto directives = parse(content_security_policy(production_policy, hashes, host::make_response_nonce()));
  std::set<std::string> names;
  for (const auto& [name, sources] : directives) {
    names.insert(name);
    for (const auto& source : sources) EXPECT_NE(source, "'unsafe-eval'") << name;
    // default-src is checked too because browsers fall back to it when script-src is absent.
    // style-src is left out of this check.
    if (name == "script-src" || name == "default-src") {
      for (const auto& source : sources) EXPECT_NE(source, "'unsafe-inline'") << name;
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"connect-src", "default-src", "font-src", "frame-src",
                                          "img-src", "script-src", "style-src", "worker-src"}));
}

TEST(PagePolicy, text_smuggled_into_header) {
  // Each text would end the directive, add a source, close the quotes, start a new header line or
  // break base64's padding rules. With no hashes given, the nonce alone can cause the exception.
  for (const char* nonce : {"", "abc;script-src *", "abc def", "'abc'", "abc\r\nX-Evil: 1", "ab=c", "abc==="}) {
    EXPECT_THROW(content_security_policy(production_policy, {}, nonce), std::invalid_argument) << nonce;
  }
  // In turn: an extra source after a valid hash, a keyword in place of a hash, a hash without its
  // padding, and one without its quotes.
  for (const char* hash : {"'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=' *",
                           "'unsafe-eval'", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU'",
                           "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="}) {
    const std::vector<std::string> bad = {hash};
    EXPECT_THROW(content_security_policy(production_policy, bad, "abc"), std::invalid_argument) << hash;
  }
}

TEST(PagePolicy, nonce_repeats_or_is_short) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string nonce = host::make_response_nonce();
    // 18 is a multiple of 3, so the text is 18 / 3 * 4 = 24 characters with no padding.
    EXPECT_EQ(nonce.size(), 24u) << "18 random bytes in base64";
    EXPECT_NO_THROW(content_security_policy(production_policy, {}, nonce)) << nonce;
    EXPECT_TRUE(seen.insert(nonce).second) << "repeated nonce " << nonce;
  }
}

}  // namespace
}  // namespace quenda::appconfig
