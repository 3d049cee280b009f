// The bridge's frames: what a phone's text must be to be read, and the exact bytes the desktop
// writes back.
#include "bridge/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenda::bridge {
namespace {

using Json = nlohmann::json;

// Checks the bridge's wire format in both directions. Texts go through parse_incoming and must
// come out as a Hello, a Call or nothing, while the frame writers are compared with literal text
// or bytes, so key order and spacing count too. Method names are checked against is_remote_method
// and is_ordered_method. The tests share no state and can run in any order. nested_args supplies
// the call frames that probe the parser's nesting limit.
std::string nested_args(int depth) {
  // The frame object is one level; `args` adds `depth` more.
  return R"({"type":"call","id":1,"cmd":"pty_list","args":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Rejection means an empty result, not an exception. The rows fix the edges: a version must fit 32
// bits (4294967295 passes, 4294967296 does not), an id may use all 64, and 1.0 is refused although
// its value is whole. A repeated key is refused at the top level and inside args alike, as is any
// text after the first object except white space. For nesting, nested_args(127) makes 1 + 127 =
// 128 levels and is read; nested_args(128) makes 129 and is refused.
TEST(BridgeFrames, incoming_frames_are_read_strictly_and_unknown_keys_ignored) {
  struct Case {
    std::string text;
    enum { hello, call, invalid } read;
    // 64 bits wide so that the largest id, 18446744073709551615, can be compared exactly; rows
    // marked invalid leave it at 0 and it is not looked at.
    std::uint64_t number = 0;  // hello's version or call's id
  };
  const std::vector<Case> cases = {
      {R"({"type":"hello","version":1,"token":null,"client":"x","app":"0.1.0"})", Case::hello, 1},
      {R"(  {"version":2,"type":"hello"}  )", Case::hello, 2},
      {R"({"type":"hello","version":4294967295})", Case::hello, 4294967295u},
      {R"({"type":"hello","version":4294967296})", Case::invalid},
      {R"({"type":"hello","version":"1"})", Case::invalid},
      {R"({"type":"hello","version":-1})", Case::invalid},
      {R"({"type":"hello","version":1.0})", Case::invalid},
      {R"({"type":"hello"})", Case::invalid},
      {R"({"type":"hello","version":1,"token":5})", Case::invalid},
      {R"({"type":"hello","version":1,"client":false})", Case::invalid},
      {R"({"type":"hello","version":1,"version":1})", Case::invalid},
      {R"({"id":0,"cmd":"pty_list","type":"call"})", Case::call, 0},
      {R"({"type":"call","id":18446744073709551615,"cmd":"x","args":[]})", Case::call, 18446744073709551615u},
      {R"({"type":"call","id":-1,"cmd":"pty_list"})", Case::invalid},
      {R"({"type":"call","id":1.5,"cmd":"pty_list"})", Case::invalid},
      {R"({"type":"call","id":1,"id":2,"cmd":"pty_list"})", Case::invalid},
      {R"({"type":"call","cmd":"pty_list"})", Case::invalid},
      {R"({"type":"call","id":1,"cmd":7})", Case::invalid},
      {R"({"type":"call","id":1,"cmd":"pty_list","args":{"a":1,"a":2}})", Case::invalid},
      {R"({"type":"call","id":1,"cmd":"pty_list"} {"type":"call","id":2,"cmd":"pty_list"})", Case::invalid},
      {R"({"type":"call","id":1,"cmd":"pty_list"}x)", Case::invalid},
      {R"({"type":"Call","id":1,"cmd":"pty_list"})", Case::invalid},
      {R"({"type":1,"id":1,"cmd":"pty_list"})", Case::invalid},
      {R"({"id":1,"cmd":"pty_list"})", Case::invalid},
      {R"(["call"])", Case::invalid},
      {R"("hello")", Case::invalid},
      {"", Case::invalid},
      {"{\"type\":\"call\",\"id\":1,\"cmd\":\"\xff\"}", Case::invalid},
      {nested_args(127), Case::call, 1},
      {nested_args(128), Case::invalid},
  };
  for (const Case& c : cases) {
    const auto read = parse_incoming(c.text);
    // The cut at 120 characters keeps the deeply nested rows from filling the failure output; on
    // the empty text substr(0, 120) is still valid and gives an empty string.
    SCOPED_TRACE(c.text.substr(0, 120));
    switch (c.read) {
      case Case::hello:
        // Testing read first keeps an empty optional from being dereferenced, and the fatal
        // assertion keeps std::get from throwing on the wrong alternative.
        ASSERT_TRUE(read && std::holds_alternative<Hello>(*read));
        EXPECT_EQ(std::get<Hello>(*read).version, c.number);
        break;
      case Case::call:
        ASSERT_TRUE(read && std::holds_alternative<Call>(*read));
        EXPECT_EQ(std::get<Call>(*read).id, c.number);
        break;
      case Case::invalid: EXPECT_FALSE(read); break;
    }
  }
}

// A missing args becomes {} and not null, so a handler can look up keys without a separate case.
// An args that is sent need not be an object: the array comes through with its nested null intact.
TEST(BridgeFrames, call_without_args_gets_an_empty_object_and_other_args_stay_as_sent) {
  const auto bare = parse_incoming(R"({"type":"call","id":3,"cmd":"pty_list"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<Call>(*bare).args, Json::object());
  EXPECT_EQ(std::get<Call>(*bare).cmd, "pty_list");
  const auto listed = parse_incoming(R"({"type":"call","id":3,"cmd":"pty_list","args":[1,{"b":null}]})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::get<Call>(*listed).args, Json::parse(R"([1,{"b":null}])"));
}

// Matching has no folding, trimming or prefix rule: "PTY_LIST", "pty_list " with its trailing
// space and the bare "pty_" are all refused. Ordered methods are a subset of the remote ones, so a
// name added to the ordered set must be accepted by is_remote_method as well.
TEST(BridgeFrames, remote_methods_match_byte_for_byte) {
  const std::vector<std::string> ordered = {"pty_ack", "pty_kill", "pty_spawn", "pty_write", "pty_attach",
                                            "pty_view_claim", "pty_view_renew", "pty_view_release"};
  const std::vector<std::string> unordered = {"pty_list", "pty_metrics", "pty_presentation", "pty_launch_agent",
                                              "agent_profiles", "agent_profile_select", "agent_profile_create",
                                              "ai_usage", "list_dirs", "list_repo_dirs", "pty_files_list",
                                              "pty_file_read"};
  for (const auto& name : ordered) EXPECT_TRUE(is_remote_method(name) && is_ordered_method(name)) << name;
  for (const auto& name : unordered) EXPECT_TRUE(is_remote_method(name) && !is_ordered_method(name)) << name;
  for (const char* name : {"PTY_LIST", "pty_list ", "fs_read_text", "tunnel_call", "", "pty_"}) {
    EXPECT_FALSE(is_remote_method(name)) << name;
  }
}

// The comparison is with the whole text, so the key order of the welcome is part of the format
// here, unlike the sorted keys of result frames. Absent peers are written as null, not left out,
// and the quotes in the device's name must come out escaped.
TEST(BridgeFrames, welcome_is_written_byte_exact) {
  std::string device;
  write_welcome({"device", NamedPeer{"dev_1", "Pixel \"8\""}, NamedPeer{"d_2", "Mesa"}}, device);
  EXPECT_EQ(device,
            R"({"type":"welcome","version":1,"auth":"device","user":null,"device":{"id":"dev_1","name":"Pixel \"8\""},)"
            R"("desktop":{"id":"d_2","name":"Mesa"},"capabilities":["pty"],"features":["terminal-mobile-v1"]})");
  std::string open;
  write_welcome({"open", std::nullopt, std::nullopt}, open);
  EXPECT_EQ(open, R"({"type":"welcome","version":1,"auth":"open","user":null,"device":null,"desktop":null,)"
                  R"("capabilities":["pty"],"features":["terminal-mobile-v1"]})");
}

TEST(BridgeFrames, result_keys_are_sorted_at_every_level) {
  // ordered_json keeps insertion order, so b stands before a and z before y; the conversion to
  // Json, whose objects are sorted maps, has to give a before b and y before z.
  nlohmann::ordered_json value = {{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}};
  EXPECT_EQ(result_frame(7, Json(value)), R"({"id":7,"ok":true,"type":"result","value":{"a":{"y":null,"z":true},"b":1}})");
  EXPECT_EQ(result_frame(0, RemoteFailure{"Argumentos inválidos."}),
            R"({"error":"Argumentos inválidos.","id":0,"ok":false,"type":"result"})");
  // A text that is not UTF-8 still makes a valid text frame.
  EXPECT_EQ(result_frame(1, Json("a\xff")), "{\"id\":1,\"ok\":true,\"type\":\"result\",\"value\":\"a\xEF\xBF\xBD\"}");
}

TEST(BridgeFrames, event_and_channel_frames_carry_their_json_unchanged) {
  // The space after the first comma is deliberate test data: parsing the payload and writing it
  // again would drop it, so the comparison shows that the text is inserted as it stands.
  const std::string payload = R"({"id":3, "cols":80,"owner":"local"})";
  EXPECT_EQ(event_frame("pty://view", payload), R"({"type":"event","name":"pty://view","payload":)" + payload + "}");
  EXPECT_EQ(channel_frame(7, R"({"type":"replay","offset":0,"length":5})"),
            R"({"type":"channel","channel":7,"message":{"type":"replay","offset":0,"length":5}})");
  EXPECT_EQ(lag_notice(4294967295u),
            R"({"type":"channel","channel":4294967295,"message":{"type":"detached","reason":"lagged"}})");
}

// Each frame is a 4-byte channel number, high byte first, followed by at most kMaxChannelPayload
// bytes. One byte gives a frame of 4 + 1 = 5; one byte over the limit gives a full frame and one
// of 5; exactly twice the limit gives two full frames with no empty third. No bytes give no frame
// at all.
TEST(BridgeFrames, binary_channel_frames_split_at_the_payload_limit) {
  struct Case {
    std::size_t bytes;
    std::vector<std::size_t> frames;
  };
  const Case cases[] = {{0, {}}, {1, {5}}, {kMaxChannelPayload, {kMaxChannelPayload + 4}},
                        {kMaxChannelPayload + 1, {kMaxChannelPayload + 4, 5}},
                        {2 * kMaxChannelPayload, {kMaxChannelPayload + 4, kMaxChannelPayload + 4}}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes(c.bytes);
    // The cast wraps modulo 256 and neighbouring bytes differ, so a byte lost or doubled at a
    // split shows in the joined text.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    const auto frames = channel_binary_frames(0x01020304, bytes);
    // Fatal, because the loop below indexes c.frames by the positions in frames.
    ASSERT_EQ(frames.size(), c.frames.size()) << c.bytes;
    std::string joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].size(), c.frames[i]);
      // The literal is compared as a C string, which works because none of the four bytes of
      // 0x01020304 is zero; a channel number with a zero byte would cut the expected text short.
      EXPECT_EQ(frames[i].substr(0, 4), "\x01\x02\x03\x04");
      joined += frames[i].substr(4);
    }
    EXPECT_EQ(joined, std::string(bytes.begin(), bytes.end()));
  }
}

}  // namespace
}  // namespace quenda::bridge
