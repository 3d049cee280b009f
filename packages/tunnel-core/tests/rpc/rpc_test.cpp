/*
 * Drives the rpc layer from incoming bytes to outgoing frames. The decoding and scanning tests are
 * tables in which an empty failure text, or a nonzero end, marks input that must pass, and a
 * refusal is compared by its whole message. The line reader and the writer run over real pipes,
 * with a second thread feeding or stopping the reader while the test thread waits in it. The
 * argument and event tests work on JSON values in memory and need no order of calls.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "rpc/args.h"
#include "rpc/frames.h"
#include "rpc/json_scan.h"
#include "rpc/line_reader.h"
#include "rpc/writer.h"

namespace quenda::tunnel::rpc {
namespace {

// A null args counts as given while a missing one does not, and an id of 0 is refused as if it
// were absent. The largest accepted id is the top of the 64-bit range. The cut-off line in the
// last row is 26 bytes long, so offset 26 is the position just past its end.
TEST(DecodeRequest, strict_request_lines) {
  struct Case {
    std::string line;
    std::string failure;  // empty: decodes
  } cases[] = {
      {R"({"id":1,"cmd":"hello","args":{"protocol":1}})", ""},
      {R"( {"ID":2,"Cmd":"x","ARGS":null} )", ""},
      {R"({"id":18446744073709551615,"cmd":"x","args":[]})", ""},
      {R"({"id":1,"cmd":"x","args":{},"extra":1})", "decode rpc request: unknown field \"extra\""},
      {R"({"id":1,"cmd":"x","args":{}} {"id":2})", "rpc frame contains trailing data"},
      {R"({"id":1,"cmd":"x","args":{}}x)", "rpc frame contains trailing data"},
      {R"({"id":0,"cmd":"x","args":{}})", "rpc request requires id, cmd and args"},
      {R"({"id":1,"cmd":"","args":{}})", "rpc request requires id, cmd and args"},
      {R"({"id":1,"cmd":"x"})", "rpc request requires id, cmd and args"},
      {R"({"id":-1,"cmd":"x","args":{}})",
       "decode rpc request: cannot decode number into "
       "unsigned integer field \"id\""},
      {R"({"id":"1","cmd":"x","args":{}})",
       "decode rpc request: cannot decode string into "
       "unsigned integer field \"id\""},
      {R"({"id":1.5,"cmd":"x","args":{}})",
       "decode rpc request: cannot decode number into "
       "unsigned integer field \"id\""},
      {R"({"id":1e2,"cmd":"x","args":{}})",
       "decode rpc request: cannot decode number into "
       "unsigned integer field \"id\""},
      {R"([1,2])", "decode rpc request: cannot decode array into a record"},
      {R"({"id":1,"cmd":"x","args":{)",
       "decode rpc request: unexpected end of input, expected a "
       "key or '}' at offset 26"},
  };
  // One loop serves both outcomes. A line that decodes although a failure was expected trips the
  // comparison with the empty text, and a line that throws although it should decode trips the
  // comparison in the handler.
  for (const auto& c : cases) {
    try {
      Request request = decode_request(c.line);
      EXPECT_EQ(c.failure, "") << c.line;
      EXPECT_NE(request.id, 0u);
    } catch (const FrameError& error) {
      EXPECT_EQ(error.what(), c.failure) << c.line;
    }
  }
}

// These failures are logged: whatever the line carried must not come back in them.
TEST(DecodeRequest, failures_name_the_fault_and_its_offset_never_the_input) {
  const std::string secret = "hunter2-SECRET";
  // Ends inside an open string, so a row can append the secret and then whatever breaks the line
  // after it.
  std::string head = R"({"id":1,"cmd":"net.start","args":{"proxySecret":")";
  // Made of one repeated digit so that a leaked part of the number can be found by searching for
  // "7777".
  std::string digits(5000, '7');
  // Two rows add the same 1 to the lengths for different reasons: the library counts bytes from
  // one, while the escape's offset counts from zero and points at the "u" after the backslash.
  // Byte 5006 is the 6 bytes of {"id": plus 5000 digits. The unknown key starts with 70 letters
  // and is cut at 64, so the secret behind them is dropped.
  struct Case {
    std::string what;
    std::string line;
    std::string failure;
  } cases[] = {
      {"broken byte in the secret", head + secret + "\xff" + secret + R"("}})",
       // The library counts the bytes it read, the broken one included.
       "decode rpc request: parse_error.101 at byte " +
           std::to_string(head.size() + secret.size() + 1)},
      {"cut-off escape after the secret", head + secret + R"(\u12"}})",
       "decode rpc request: invalid \\u escape at offset " +
           std::to_string(head.size() + secret.size() + 1)},
      {"5000-digit id", R"({"id":)" + digits + R"(,"cmd":"x","args":{}})",
       "decode rpc request: out_of_range.406 at byte 5006"},
      {"5000-digit number in the arguments",
       head + secret + R"(","n":)" + digits + "}}",
       "decode rpc request: out_of_range.406 at byte " +
           std::to_string(head.size() + secret.size() + 6 + digits.size())},
      {"over-long unknown key", R"({"id":1,"cmd":"x","args":{},")" + std::string(70, 'k') + secret +
                                    R"(":1})",
       "decode rpc request: unknown field \"" + std::string(64, 'k') + "...\""},
  };
  for (const auto& c : cases) {
    try {
      decode_request(c.line);
      ADD_FAILURE() << c.what;
    } catch (const FrameError& error) {
      EXPECT_EQ(error.what(), c.failure) << c.what;
      // Kept apart from the exact comparison so that a leak still fails if someone changes the
      // expected text.
      EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos) << c.what;
      EXPECT_EQ(std::string(error.what()).find("7777"), std::string::npos) << c.what;
    }
  }
}

// A parser that recursed per bracket could exhaust the stack at 200000 levels and take the process
// down instead of throwing. The second line, with 60 arrays inside one object, must still pass, so
// the limit lies somewhere between the two.
TEST(DecodeRequest, deep_nesting_is_refused_without_recursion) {
  std::string deep =
      R"({"id":1,"cmd":"x","args":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_THROW(decode_request(deep), FrameError);
  std::string within =
      R"({"id":1,"cmd":"x","args":)" + std::string(60, '[') + std::string(60, ']') + "}";
  EXPECT_EQ(decode_request(within).cmd, "x");
}

// The end is the offset just past the value: leading blanks count and trailing ones do not, so "
// 7 " gives 3. "01" gives 1 because the value ends after the zero, and what follows is left to the
// caller. A value takes at least one byte, which leaves 0 free to mark malformed text.
TEST(JsonScan, finds_the_end_of_one_value) {
  struct Case {
    const char* text;
    std::size_t end;  // 0: malformed
  } cases[] = {
      {R"({"a":[1,-2.5e+3,true,null,"\u00e9\n"]})", 38},
      {"  7 ", 3},
      {"[]", 2},
      {R"({"a" 1})", 0},
      {"[1,]", 0},
      {"01", 1},
      {"\"\x01\"", 0},
      {R"("\x")", 0},
      {"tru", 0},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(scan_value(c.text, 0), c.end) << c.text;
    } catch (const ScanError&) {
      EXPECT_EQ(c.end, 0u) << c.text;
    }
  }
}

// Nothing is converted: the string "3" is no integer and the number 1 is no boolean. A listed
// field that is missing reads as no value, whereas arguments that are not an object are refused on
// construction.
TEST(Fields, typed_reads_refuse_other_types) {
  nlohmann::ordered_json args = {{"lines", "3"}, {"flag", 1}};
  Fields fields(args, {"lines", "flag", "absent"});
  EXPECT_THROW(fields.integer("lines"), ArgsError);
  EXPECT_THROW(fields.boolean("flag"), ArgsError);
  EXPECT_EQ(fields.text("absent"), std::nullopt);
  EXPECT_THROW(Fields(nlohmann::ordered_json(5), {}), ArgsError);
  EXPECT_NO_THROW(expect_no_fields(nullptr));
  EXPECT_THROW(expect_no_fields({{"a", 1}}), ArgsError);
}

// Feeds `input` through a pipe and collects what the reader makes of it.
std::vector<ReadOutcome> read_all(const std::string& input) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  // Writing needs its own thread because a pipe holds a limited amount: an input of 256 KiB could
  // block the writer until someone reads. Closing the write end afterwards is what gives the
  // reader its end of input.
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t done = ::write(ends[1], rest.data(), rest.size());
      if (done <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(done));
    }
    ::close(ends[1]);
  });
  LineReader reader(ends[0]);
  std::vector<ReadOutcome> outcomes;
  for (;;) {
    outcomes.push_back(reader.next());
    // The outcome that stops the loop is kept too, so the result is never empty and its last
    // element tells how the reading ended.
    if (outcomes.back().kind != ReadOutcome::Kind::line) break;
  }
  ::close(ends[0]);
  writer.join();
  return outcomes;
}

TEST(LineReader, framing_and_its_limit) {
  using Kind = ReadOutcome::Kind;
  // Exactly at the limit without its line feed, so the feed is not counted but a carriage return
  // before it is, even though that is stripped from the text. After a failure nothing more is
  // returned: the "b" behind the empty line does not appear.
  std::string exact(max_frame_bytes, 'a');
  struct Case {
    std::string what;
    std::string input;
    std::vector<std::string> lines;
    Kind last;
    std::string failure;
  } cases[] = {
      {"crlf and a last line without feed", "a\r\nb\nc", {"a", "b", "c"}, Kind::end, ""},
      {"exactly 256 KiB", exact + "\n", {exact}, Kind::end, ""},
      {"one byte more",
       exact + "a\n",
       {},
       Kind::failure,
       "rpc frame exceeds 256 KiB or cannot be read: token too long"},
      {"carriage return counts",
       exact + "\r\n",
       {},
       Kind::failure,
       "rpc frame exceeds 256 KiB or cannot be read: token too long"},
      {"empty line", "a\n\nb\n", {"a"}, Kind::failure, "empty rpc frame"},
      {"long last line",
       exact + "a",
       {},
       Kind::failure,
       "rpc frame exceeds 256 KiB or cannot be read: token too long"},
  };
  for (const auto& c : cases) {
    auto outcomes = read_all(c.input);
    ASSERT_EQ(outcomes.size(), c.lines.size() + 1) << c.what;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(outcomes[i].text, c.lines[i]) << c.what;
    }
    EXPECT_EQ(outcomes.back().kind, c.last) << c.what;
    EXPECT_EQ(outcomes.back().text, c.failure) << c.what;
  }
}

// The write end stays open and unused until the read returns, so neither data nor end of input can
// end it, only the stop. The stop may come before or after the read blocks.
TEST(LineReader, stop_ends_a_blocked_read) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  LineReader reader(ends[0]);
  std::thread stopper([&] { reader.stop(); });
  EXPECT_EQ(reader.next().kind, ReadOutcome::Kind::end);
  stopper.join();
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(Writer, frames_keep_markup_and_report_a_closed_output) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  int closed = 0;
  Writer writer(ends[1], [&] { ++closed; });
  ASSERT_TRUE(writer.write(failure(3, "code", "<a&b>", true)));
  char buffer[256];
  ssize_t got = ::read(ends[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)),
            R"({"id":3,"ok":false,"error":{"code":"code","message":"<a&b>","retryable":true}})"
            "\n");
  ::close(ends[0]);
  ::signal(SIGPIPE, SIG_IGN);
  // The read end is closed by now, so the write fails; SIGPIPE has to be ignored first or the
  // signal would end the process. Two failed writes must still run the callback once.
  EXPECT_FALSE(writer.write(success(4, Json::object())));
  EXPECT_FALSE(writer.write(success(5, Json::object())));
  EXPECT_EQ(closed, 1);
  ::close(ends[1]);
}

TEST(Event, needs_a_name_and_stamps_utc) {
  EXPECT_THROW(event("", nullptr, std::chrono::system_clock::now()), std::invalid_argument);
  // A default time point is the Unix epoch, which gives a fixed stamp. "event" standing before
  // "data" shows that keys keep their insertion order.
  Json frame = event("net.state", {{"a", 1}}, std::chrono::system_clock::time_point{});
  EXPECT_EQ(frame.dump(), R"({"event":"net.state","data":{"a":1},"ts":"1970-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace quenda::tunnel::rpc
