/*
 * Checks the logging helpers from the inside out: hiding secrets in text and in JSON fields,
 * formatting times, the logger that turns entries into lines and keeps recent ones, reading files
 * with a size limit, and the log file that rotates. The logger tests collect lines in memory,
 * while the file tests work on real files in temporary folders. The hook for refused files
 * outlives a single call, so the test that sets it also clears it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "logx/file_read.h"
#include "logx/logger.h"
#include "logx/redact.h"
#include "logx/rotating_file.h"
#include "logx/timestamp.h"
#include "support.h"

namespace quenda::tunnel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// A value ends at a blank or an ampersand, and an empty one is left alone. Names match in any case
// and keep their spelling. The qdt1 and Quenda1 prefixes stay visible, while a QUENDA2 code
// vanishes whole. A token inside a hidden value gives one marker, not two.
TEST(Redact, secrets_in_text_are_hidden_and_the_rest_kept) {
  struct Case {
    const char* text;
    const char* redacted;
  } cases[] = {
      {"token=abc&x=1", "token=[redacted]&x=1"},
      {"Secret=a b", "Secret=[redacted] b"},
      {"apikey=value", "apikey=[redacted]"},
      {"KEY=", "KEY="},
      {"key=&x", "key=&x"},
      {"device qdt1.dev_123.KEY-xyz~ ok", "device qdt1.[redacted] ok"},
      {"QDT1.abc", "QDT1.[redacted]"},
      {"code QUENDA2.AbC.def end", "code [redacted] end"},
      {"quenda2.x", "[redacted]"},
      {"Quenda1.secret", "Quenda1.[redacted]"},
      {"qdt1. alone", "qdt1. alone"},
      {"nodekey:abcdef privkey:0123 mkey:9 tskey-auth-k1",
       "nodekey:[redacted] privkey:[redacted] "
       "mkey:[redacted] tskey-[redacted]"},
      {"url?token=qdt1.abc", "url?token=[redacted]"},
      {"plain words stay", "plain words stay"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.text), c.redacted) << c.text;
}

// An escaped quote does not end a value, and a value cut off before its closing quote is hidden to
// the end. A secret word that stands as a value, or has no value after it, is left as it is.
TEST(Redact, quoted_values_of_secret_keys_are_hidden) {
  struct Case {
    const char* text;
    const char* redacted;
  } cases[] = {
      {R"({"proxySecret":"hunter2","name":"pc"})", R"({"proxySecret":"[redacted]","name":"pc"})"},
      {R"("deviceToken" : "a\"b", "x": 1)", R"("deviceToken" : "[redacted]", "x": 1)"},
      {R"(last read: '"proxySecret":"hunter2)", R"(last read: '"proxySecret":"[redacted])"},
      {R"(map {'apiKey': 'v1', 'user': 'ana'})", R"(map {'apiKey': '[redacted]', 'user': 'ana'})"},
      {R"(body "{\"proxySecret\":\"hunter2\"}")", R"(body "{\"proxySecret\":\"[redacted]\"}")"},
      {R"({"token":12345,"id":2})", R"({"token":[redacted],"id":2})"},
      {R"({"name":"the token","id":"key"})", R"({"name":"the token","id":"key"})"},
      {R"(unknown field "proxySecret")", R"(unknown field "proxySecret")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_text(c.text), c.redacted) << c.text;
    // Redacting twice must change nothing more, as text may pass through here again on its way to
    // the log.
    EXPECT_EQ(redact_text(c.redacted), c.redacted) << c.text;
  }
}

TEST(Redact, long_lines_are_redacted_in_one_pass) {
  std::string line;
  for (int i = 0; i < 20000; ++i) line += "token=" + std::to_string(i) + "&";
  std::string redacted = redact_text(line);
  // Many of the numbers contain the digit 1 and the marker does not, so one missed value would
  // show.
  EXPECT_EQ(redacted.find('1'), std::string::npos);
  // Nothing here is secret, so the long run must come back unchanged.
  EXPECT_EQ(redact_text(std::string(262144, 'k')), std::string(262144, 'k'));
}

TEST(Redact, fields_named_like_secrets_are_hidden_whatever_they_hold) {
  // A braced list becomes a JSON object only if each element is a pair that starts with a string.
  // So "nested" is an object here, and "list" and "tokens" are arrays.
  json fields = {{"publicKey", "abc"},
                 {"deviceKey", 12},
                 {"tokens", {1, 2}},
                 {"keyboard", true},
                 {"path", "key=1"},
                 {"count", 3},
                 {"nested", {{"secret", "x"}, {"name", "qdt1.tok"}}},
                 {"list", {"token=a", 5}}};
  json redacted = redact_fields(fields);
  EXPECT_EQ(redacted["publicKey"], "[redacted]");
  EXPECT_EQ(redacted["deviceKey"], "[redacted]");
  EXPECT_EQ(redacted["tokens"], "[redacted]");
  // The name merely contains "key". Hiding too much is accepted here in preference to missing a
  // secret.
  EXPECT_EQ(redacted["keyboard"], "[redacted]");
  // This name is harmless, so the value is kept but still goes through the text rules.
  EXPECT_EQ(redacted["path"], "key=[redacted]");
  EXPECT_EQ(redacted["count"], 3);
  EXPECT_EQ(redacted["nested"]["secret"], "[redacted]");
  EXPECT_EQ(redacted["nested"]["name"], "qdt1.[redacted]");
  EXPECT_EQ(redacted["list"], json({"token=[redacted]", 5}));
  // An object without fields turns into null, not into an empty object.
  EXPECT_TRUE(redact_fields(json::object()).is_null());
}

TEST(Timestamp, fraction_drops_trailing_zeros) {
  using namespace std::chrono;
  sys_days day = year(2025) / 3 / 4;
  auto at = day + hours(5) + minutes(6) + seconds(7);
  // 250 milliseconds would be .250 and lose the last zero. Without a fraction the point goes too,
  // and a single nanosecond needs all nine digits.
  EXPECT_EQ(utc_timestamp(at + milliseconds(250)), "2025-03-04T05:06:07.25Z");
  EXPECT_EQ(utc_timestamp(at), "2025-03-04T05:06:07Z");
  EXPECT_EQ(utc_timestamp(at + nanoseconds(1)), "2025-03-04T05:06:07.000000001Z");
}

// The logger's callback holds a pointer to this object, so it must not be copied or moved. The
// lines come first so that they exist before the logger and are destroyed after it.
struct Captured {
  std::vector<std::string> lines;
  Logger logger{[this](std::string_view line) { lines.emplace_back(line); }};
};

TEST(Logger, debug_is_dropped_at_info_and_kept_at_debug) {
  Captured log;
  log.logger.debug("hidden");
  log.logger.warn("shown");
  EXPECT_EQ(log.lines.size(), 1u);
  // The dropped entry is missing from the ring as well as from the output.
  EXPECT_EQ(log.logger.tail(0).size(), 1u);
  // Blanks around the level and its case are ignored.
  log.logger.set_level(" DEBUG ");
  log.logger.debug("now shown");
  EXPECT_EQ(log.lines.size(), 2u);
  EXPECT_THROW(log.logger.set_level("warn"), std::invalid_argument);
  // The refused level must leave the previous one in force.
  log.logger.debug("still debug");
  EXPECT_EQ(log.lines.size(), 3u);
}

TEST(Logger, line_escapes_markup_and_sorts_fields) {
  Captured log;
  log.logger.info("a<b>&c", {{"zeta", 1}, {"alpha", "x"}});
  ASSERT_EQ(log.lines.size(), 1u);
  const std::string& line = log.lines[0];
  // The fields come out in alphabetical order, not in the order given, and the entry ends with a
  // line break.
  EXPECT_NE(
      line.find(
          R"("level":"info","message":"a\u003cb\u003e\u0026c","fields":{"alpha":"x","zeta":1}})"
          "\n"),
      std::string::npos)
      << line;
  // A search that may only match at position 0 checks that the time comes first.
  EXPECT_EQ(line.rfind(R"({"ts":")", 0), 0u);
}

// JSON has no form for infinity. The fields are replaced as a whole by a marker, and the entry is
// still written.
TEST(Logger, non_finite_field_becomes_serialization_marker) {
  Captured log;
  log.logger.info("m", {{"value", std::numeric_limits<double>::infinity()}});
  EXPECT_NE(log.lines[0].find(R"("fields":{"serialization":"[redacted]"})"), std::string::npos);
}

TEST(Logger, ring_keeps_the_newest_500) {
  Captured log;
  for (int i = 0; i < 501; ++i) log.logger.info("entry " + std::to_string(i));
  // Zero, a negative count and one beyond the ring's size all mean everything. Of the 501 entries
  // only "entry 0" has been pushed out.
  for (long long count : {0LL, -1LL, 10000LL}) {
    auto all = log.logger.tail(count);
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front().message, "entry 1");
    EXPECT_EQ(all.back().message, "entry 500");
  }
  auto three = log.logger.tail(3);
  ASSERT_EQ(three.size(), 3u);
  // The three newest are 498, 499 and 500, given oldest first.
  EXPECT_EQ(three.front().message, "entry 498");
}

// A missing file is an ordinary answer without content, distinct from an empty file. A refusal is
// an exception that also reaches the reporting hook once, with the same text.
TEST(FileRead, only_a_regular_file_within_its_limit_is_read) {
  TempDir dir;
  auto outside = dir.path() / "outside";
  testing::write_file(outside, "outside");
  struct Case {
    std::string what;
    std::function<fs::path()> plant;
    std::optional<FileRefused::Why> refused;
    std::string reason;   // when refused
    std::string content;  // when read
  } cases[] = {
      {"missing", [&] { return dir.path() / "missing"; }, std::nullopt, "", ""},
      {"empty",
       [&] {
         testing::write_file(dir.path() / "empty", "");
         return dir.path() / "empty";
       },
       std::nullopt, "", ""},
      {"at the limit",
       [&] {
         testing::write_file(dir.path() / "full", std::string(16, 'a'));
         return dir.path() / "full";
       },
       std::nullopt, "", std::string(16, 'a')},
      {"over the limit",
       [&] {
         // One byte more than the limit of 16 used below.
         testing::write_file(dir.path() / "big", std::string(17, 'a'));
         return dir.path() / "big";
       },
       FileRefused::Why::too_large, "is larger than 16 bytes", ""},
      {"FIFO without a writer",
       [&] {
         ::mkfifo((dir.path() / "fifo").c_str(), 0600);
         // Opening a FIFO to read normally waits for a writer, so a careless reader would hang
         // here.
         return dir.path() / "fifo";
       },
       FileRefused::Why::not_regular, "is not a regular file (a FIFO)", ""},
      {"folder",
       [&] {
         fs::create_directory(dir.path() / "folder");
         return dir.path() / "folder";
       },
       FileRefused::Why::not_regular, "is not a regular file (a folder)", ""},
      {"device", [] { return fs::path("/dev/zero"); }, FileRefused::Why::not_regular,
       "is not a regular file (a character device)", ""},
      {"link to a file elsewhere",
       [&] {
         // The target is small and regular, so it is refused for being a link and nothing else.
         fs::create_symlink(outside, dir.path() / "link");
         return dir.path() / "link";
       },
       FileRefused::Why::link, "is a symbolic link", ""},
      {"link to a device",
       [&] {
         // The link is reported as such; what it points to does not matter.
         fs::create_symlink("/dev/zero", dir.path() / "zero");
         return dir.path() / "zero";
       },
       FileRefused::Why::link, "is a symbolic link", ""},
  };
  std::vector<std::string> reported;
  report_refused_files([&](const FileRefused& refused) { reported.push_back(refused.what()); });
  for (const auto& c : cases) {
    fs::path path = c.plant();
    reported.clear();
    try {
      auto content = read_regular_file(path, 16);
      EXPECT_FALSE(c.refused) << c.what;
      // Only the missing file may come back without a value; the empty one has a value of length
      // zero.
      EXPECT_EQ(content.has_value(), c.what != "missing") << c.what;
      EXPECT_EQ(content.value_or(""), c.content) << c.what;
      EXPECT_TRUE(reported.empty()) << c.what;
    } catch (const FileRefused& refused) {
      ASSERT_TRUE(c.refused) << c.what << ": " << refused.what();
      EXPECT_EQ(refused.why(), *c.refused) << c.what;
      EXPECT_EQ(refused.what(), path.native() + ": " + c.reason) << c.what;
      EXPECT_EQ(reported, std::vector<std::string>{refused.what()}) << c.what;
    }
  }
  // The hook refers to a local variable of this test and must be gone before that variable is.
  report_refused_files({});
  EXPECT_EQ(testing::read_file(outside), "outside");
}

// 2,097,100 bytes and 100 more make 2,097,200, which is above 2,097,152. The old content therefore
// moves away first, and the new write lands whole in a fresh file.
TEST(RotatingFile, rotates_before_a_write_that_would_pass_the_limit) {
  TempDir dir;
  auto path = dir.path() / "tunnel.log";
  testing::write_file(path, std::string(2'097'100, 'a'));
  {
    RotatingFile file(path, 2'097'152, 5);
    // The mode is tightened on a file that already existed.
    EXPECT_EQ(testing::mode_of(path), 0600u);
    file.write(std::string(100, 'b'));
    file.close();
    // Closing a second time must do no harm.
    file.close();
  }
  EXPECT_EQ(fs::file_size(dir.path() / "tunnel.log.1"), 2'097'100u);
  EXPECT_EQ(testing::read_file(path), std::string(100, 'b'));
}

// Rotating an empty file would gain no room, so the write goes through whole although it passes
// the limit.
TEST(RotatingFile, oversized_write_into_an_empty_file_stays_whole) {
  TempDir dir;
  auto path = dir.path() / "tunnel.log";
  RotatingFile file(path, 1024, 5);
  file.write(std::string(3000, 'x'));
  EXPECT_EQ(fs::file_size(path), 3000u);
  EXPECT_FALSE(fs::exists(dir.path() / "tunnel.log.1"));
}

// Each write fills the file to its limit exactly, so each later one rotates first. After seven
// writes "g" is current, "f" to "b" are in files 1 to 5, and "a" is gone.
TEST(RotatingFile, keeps_five_rotations_dropping_the_oldest) {
  TempDir dir;
  auto path = dir.path() / "tunnel.log";
  RotatingFile file(path, 10, 5);
  for (char c = 'a'; c <= 'g'; ++c) file.write(std::string(10, c));
  EXPECT_EQ(testing::read_file(path), std::string(10, 'g'));
  EXPECT_EQ(testing::read_file(dir.path() / "tunnel.log.1"), std::string(10, 'f'));
  EXPECT_EQ(testing::read_file(dir.path() / "tunnel.log.5"), std::string(10, 'b'));
  EXPECT_FALSE(fs::exists(dir.path() / "tunnel.log.6"));
}

// The link points to an ordinary empty file, which would be fine on its own.
TEST(RotatingFile, refuses_links_and_missing_settings) {
  TempDir dir;
  auto target = dir.path() / "elsewhere";
  testing::write_file(target, "");
  fs::create_symlink(target, dir.path() / "tunnel.log");
  try {
    RotatingFile file(dir.path() / "tunnel.log", 10, 5);
    FAIL() << "opened a symbolic link";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "tunnel log must be a regular file, not a symbolic link");
  }
  // Both the size limit and the number of rotations must be above zero.
  EXPECT_THROW(RotatingFile(dir.path() / "x.log", 0, 5), std::runtime_error);
  EXPECT_THROW(RotatingFile(dir.path() / "x.log", 10, 0), std::runtime_error);
}

}  // namespace
}  // namespace quenda::tunnel
