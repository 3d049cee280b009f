/*
 * Checks the log's line format, its local time stamp, its locking between threads and the thread
 * names used in panic reports. Output tests redirect standard error through StderrCapture, emit
 * lines, and call finish to get the text back before looking at it. The stamp has a fixed width,
 * so the tests cut it off by length, match it against one pattern and compare the rest exactly.
 * Thread names are read on short-lived threads, because a name belongs to the thread that asks for
 * it.
 */
#include "lib/log.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "stderr_capture.h"

namespace quenda {
namespace {

const std::regex stamp_pattern(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )");
constexpr std::size_t stamp_prefix_size = 26;  // "[" + 23 characters + "] "

TEST(Log, log_line_puts_bracketed_time_before_message_unchanged) {
  // The second message shows that one call gives one stamp even when the text spans two lines, and
  // the empty message still yields a stamp and a line feed.
  const std::vector<std::string> messages{
      "Quenda 0.2.5 iniciado, pid 4242",
      "[rede] indisponivel: primeira linha\nsegunda linha",
      "",
      std::string("bytes \xff\xfe fora de UTF-8"),
  };
  for (const std::string& message : messages) {
    StderrCapture capture;
    log_line(message);
    std::string written = capture.finish();
    // The length is asserted first because substr throws when its start lies beyond the end of the
    // string.
    ASSERT_GE(written.size(), stamp_prefix_size) << written;
    EXPECT_TRUE(std::regex_match(written.substr(0, stamp_prefix_size), stamp_pattern)) << written;
    EXPECT_EQ(written.substr(stamp_prefix_size), message + "\n");
  }
}

TEST(Log, log_raw_adds_no_time_stamp) {
  StderrCapture capture;
  log_raw("[window] janela principal ausente\n");
  EXPECT_EQ(capture.finish(), "[window] janela principal ausente\n");
}

// Formats a moment in the stamp's own layout, but in UTC. For 1741356309042 ms the division gives
// 1741356309 seconds and the remainder prints as "042"; this split holds for moments from 1970 on.
std::string utc_text(std::chrono::system_clock::time_point moment) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(moment.time_since_epoch()).count();
  std::time_t seconds = ms / 1000;
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long long>(ms % 1000));
  return text;
}

TEST(Log, local_timestamp_follows_local_zone) {
  const char* saved = std::getenv("TZ");
  // Copied before TZ is changed, because setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> saved_tz = saved ? std::optional<std::string>(saved) : std::nullopt;
  // Five and a half hours east of UTC, with no time zone database needed.
  ::setenv("TZ", "QND-05:30", 1);
  ::tzset();
  // Adding the zone's offset to a moment and printing it in UTC gives the local text without
  // relying on the zone conversion being tested.
  const auto offset = std::chrono::hours(5) + std::chrono::minutes(30);
  auto before = std::chrono::system_clock::now();
  std::string stamp = local_timestamp();
  auto after = std::chrono::system_clock::now();
  // The zone is put back before the first assertion, so a failing ASSERT cannot return early and
  // leave later tests in the wrong zone.
  if (saved_tz) {
    ::setenv("TZ", saved_tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  ASSERT_EQ(stamp.size(), 23u);
  // The fixed-width form sorts like the moments it names.
  EXPECT_LE(utc_text(before + offset), stamp);
  // Both bounds are cut to milliseconds like the stamp, so equal text is allowed on either side.
  EXPECT_GE(utc_text(after + offset), stamp);
}

TEST(Log, lines_from_many_threads_never_interleave) {
  constexpr int threads = 16;
  constexpr int lines_per_thread = 64;
  // Longer than what a pipe takes in one atomic write, so only the lock keeps lines whole.
  constexpr std::size_t filler = 6000;
  // Every thread fills its lines with its own letter, 'a' to 'p', so a piece of another thread's
  // line makes the text match no expected message.
  auto message_of = [](int thread, int line) {
    return "t" + std::to_string(thread) + "-l" + std::to_string(line) + "-" +
           std::string(filler, static_cast<char>('a' + thread));
  };

  StderrCapture capture;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value, as the loop changes t while earlier threads are
    // still running.
    writers.emplace_back([&, t] {
      for (int l = 0; l < lines_per_thread; ++l) log_line(message_of(t, l));
    });
  }
  // All writers have to finish before the capture ends, or their last lines would be missing from
  // it.
  for (std::thread& writer : writers) writer.join();
  std::string written = capture.finish();

  // Counts start at 0 for all 16 x 64 = 1024 messages, so a lost line and a repeated one both show
  // up later.
  std::map<std::string, int> expected;
  for (int t = 0; t < threads; ++t) {
    for (int l = 0; l < lines_per_thread; ++l) expected[message_of(t, l)] = 0;
  }
  std::size_t start = 0;
  std::size_t lines = 0;
  // Splitting at line feeds is sound here because no message contains one.
  while (start < written.size()) {
    std::size_t end = written.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "last line has no line feed";
    std::string line = written.substr(start, end - start);
    ASSERT_GE(line.size(), stamp_prefix_size);
    ASSERT_TRUE(std::regex_match(line.substr(0, stamp_prefix_size), stamp_pattern))
        << line.substr(0, 80);
    auto found = expected.find(line.substr(stamp_prefix_size));
    ASSERT_NE(found, expected.end()) << "mangled line: " << line.substr(0, 80);
    ++found->second;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, expected.size());
  // Only the first 12 characters are reported, since a message runs to over 6000.
  for (const auto& [message, count] : expected) EXPECT_EQ(count, 1) << message.substr(0, 12);
}

TEST(Log, panic_line_names_thread_and_location) {
  struct Case {
    std::string thread;
    std::string description;
    std::string rest;
  };
  // With a message, the location ends in a colon and the message follows on its own line; without
  // one, both the colon and that line are left out.
  const std::vector<Case> cases{
      {"fs-watch", panic_description("src/workspace/watch/watch.cpp", 120, 9, "fila cheia"),
       "panic na thread fs-watch: panicked at src/workspace/watch/watch.cpp:120:9:\nfila cheia\n"},
      {"sem nome", panic_description("main.cpp", 3, 1, std::nullopt),
       "panic na thread sem nome: panicked at main.cpp:3:1\n"},
  };
  for (const Case& c : cases) {
    std::string line = panic_line(c.thread, c.description);
    ASSERT_GE(line.size(), stamp_prefix_size);
    EXPECT_TRUE(std::regex_match(line.substr(0, stamp_prefix_size), stamp_pattern)) << line;
    EXPECT_EQ(line.substr(stamp_prefix_size), c.rest);
  }
}

// Runs prepare and then reads the name on the same new thread. Joining at once makes it sound to
// write into the local string by reference.
std::string name_seen_on_new_thread(const std::function<void()>& prepare) {
  std::string seen;
  std::thread([&] {
    prepare();
    seen = current_thread_name();
  }).join();
  return seen;
}

TEST(Log, thread_name_tells_main_named_and_unnamed_threads_apart) {
  // Relies on the test body running on the process's first thread.
  EXPECT_EQ(current_thread_name(), "main");

  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string expected;
  };
  // The kernel keeps at most 15 bytes of a thread's name, and "terminais-estado" has 16, so the
  // full text has to be remembered apart from the kernel's copy.
  const std::vector<Case> cases{
      {"never named", [] {}, "sem nome"},
      {"named by a library", [] { ::pthread_setname_np(::pthread_self(), "gdbus"); }, "gdbus"},
      {"named past the kernel's 15 bytes", [] { set_current_thread_name("terminais-estado"); },
       "terminais-estado"},
      {"started unnamed by a named thread",
       [] {
         // A new Linux thread starts with the kernel name of the thread that made it. The inner
         // thread must still count as unnamed, so an inherited name has to be told from one given
         // on purpose.
         set_current_thread_name("quenda-awake");
         EXPECT_EQ(name_seen_on_new_thread([] {}), "sem nome");
       },
       "quenda-awake"},
  };
  for (const Case& c : cases) EXPECT_EQ(name_seen_on_new_thread(c.prepare), c.expected) << c.what;
}

}  // namespace
}  // namespace quenda
