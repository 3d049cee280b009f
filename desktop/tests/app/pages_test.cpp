/*
 * Tests the store of embedded page files from two sides: the table linked into the program, and
 * small hand-made tables that are each damaged in one way. The linked checks share one store,
 * unpack its Brotli streams and compare the recorded script hashes with hashes computed separately
 * by the test helpers. The hand-made tables go through the constructor, which has to throw a
 * std::runtime_error naming the entry at fault.
 */
#include "app/pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "host/config.h"
#include "support.h"

namespace quenda::appconfig {
namespace {

using testing::brotli_unpack;
using testing::reference_script_hash;

// Built on the first call and shared by the LinkedPages tests. If the constructor throws, the
// static stays uninitialised, so the next test that calls this tries again and reports the same
// error.
const EmbeddedPages& linked_pages() {
  static const EmbeddedPages pages(linked_page_data());
  return pages;
}

// A script's hash is taken over its unpacked bytes, not the stored stream. The final comparison
// also fixes script_hashes() to the order of entries(), with no hash dropped or added.
TEST(LinkedPages, script_hash_differs_from_unpacked_bytes) {
  const EmbeddedPages& pages = linked_pages();
  std::vector<std::string> listed;
  for (const PageEntry& entry : pages.entries()) {
    const auto stream = pages.find(entry.path);
    ASSERT_TRUE(stream) << entry.path;
    std::string unpacked;
    ASSERT_NO_THROW(unpacked = brotli_unpack(*stream)) << entry.path;
    if (is_script_path(entry.path)) {
      EXPECT_EQ(entry.script_hash, reference_script_hash(unpacked)) << entry.path;
      listed.emplace_back(entry.script_hash);
    } else {
      EXPECT_EQ(entry.script_hash, "") << entry.path;
    }
  }
  EXPECT_FALSE(listed.empty()) << "the page runs scripts, so some must be listed";
  EXPECT_EQ(std::vector<std::string>(pages.script_hashes().begin(), pages.script_hashes().end()), listed);
}

TEST(LinkedPages, page_files_missing_or_misnamed) {
  const EmbeddedPages& pages = linked_pages();
  for (const PageEntry& entry : pages.entries()) {
    const bool top_level = entry.path == "/index.html" || entry.path == "/mobile.html";
    // The search for a further slash starts at index 8, just past the prefix: "/assets/a.js"
    // passes, while "/assets/x/a.js" has a slash at index 9 and fails.
    const bool asset = entry.path.starts_with("/assets/") &&
                       entry.path.find('/', std::string_view("/assets/").size()) == std::string_view::npos;
    EXPECT_TRUE(top_level || asset) << entry.path;
  }
  const host::Config defaults;
  const std::string index = brotli_unpack(*pages.find("/index.html"));
  EXPECT_NE(index.find(defaults.nonce_placeholder), std::string::npos)
      << "the boot style carries no nonce placeholder, so the policy would block it";
  EXPECT_TRUE(pages.find("/mobile.html"));
  EXPECT_FALSE(pages.host_script().empty());
}

TEST(LinkedPages, lookup_answers_for_inexact_path) {
  const EmbeddedPages& pages = linked_pages();
  for (const char* path : {"", "/", "index.html", "/INDEX.HTML", "/index.htm", "/index.html/",
                           "//index.html", "/./index.html", "/assets", "/assets/", "/assets/../index.html",
                           "/index.html?x=1", "/index.html%00"}) {
    EXPECT_FALSE(pages.find(path)) << path;
  }
  using namespace std::string_view_literals;
  // The sv literal keeps the zero byte, giving a 12-character path. As a plain C string it would
  // end at that byte and become the valid "/index.html".
  EXPECT_FALSE(pages.find("/index.html\0"sv));
}

PageStoreData data_of(std::span<const PageEntry> entries, std::span<const std::uint8_t> blob) {
  return {entries, blob, "host"};
}

TEST(EmbeddedPages, damaged_table_taken_as_store) {
  static const std::uint8_t blob[16] = {};
  constexpr std::string_view hash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
  // Added to the offset 8, this length wraps round to 7, which would seem to fit the 16-byte blob
  // if the sum were compared unchecked.
  constexpr std::size_t huge = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* fault;
    std::vector<PageEntry> entries;
    const char* named;  // the entry the error names
  };
  // The bounds rows sit just outside the 16-byte blob: 10 + 7 ends at 17, and offset 17 is refused
  // even with length 0.
  const Case cases[] = {
      {"unsorted", {{"/mobile.html", 0, 1, ""}, {"/index.html", 1, 1, ""}}, "/index.html"},
      {"repeated path", {{"/index.html", 0, 1, ""}, {"/index.html", 1, 1, ""}}, "/index.html"},
      {"relative path", {{"index.html", 0, 1, ""}}, "index.html"},
      {"past the blob", {{"/index.html", 10, 7, ""}}, "/index.html"},
      {"offset past the blob", {{"/index.html", 17, 0, ""}}, "/index.html"},
      {"length wraps around", {{"/index.html", 8, huge, ""}}, "/index.html"},
      {"script without hash", {{"/assets/main-a1b2c3d4.js", 0, 1, ""}}, "/assets/main-a1b2c3d4.js"},
      {"script with bad hash", {{"/assets/main-a1b2c3d4.mjs", 0, 1, "'sha256-x'"}}, "/assets/main-a1b2c3d4.mjs"},
      {"hash on a stylesheet", {{"/assets/main-a1b2c3d4.css", 0, 1, hash}}, "/assets/main-a1b2c3d4.css"},
  };
  for (const auto& c : cases) {
    try {
      EmbeddedPages pages(data_of(c.entries, blob));
      ADD_FAILURE() << c.fault << ": accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << c.fault << ": " << error.what();
    }
  }

  // The counterpart that must be accepted: 4 + 12 ends exactly at 16, so an entry may touch the
  // end of the blob. The pointer check below shows that find() returns a view into the blob, not a
  // copy.
  const std::vector<PageEntry> sound = {{"/assets/main-a1b2c3d4.js", 0, 4, hash}, {"/index.html", 4, 12, ""}};
  const EmbeddedPages pages(data_of(sound, blob));
  EXPECT_EQ(pages.find("/index.html")->data(), blob + 4);
  EXPECT_EQ(pages.find("/index.html")->size(), 12u);
  ASSERT_EQ(pages.script_hashes().size(), 1u);
  EXPECT_EQ(pages.script_hashes()[0], hash);
}

}  // namespace
}  // namespace quenda::appconfig
