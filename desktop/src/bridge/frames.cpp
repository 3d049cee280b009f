/*
 * Turns a phone's text message into a Hello or a Call and builds the frames that go back. Incoming
 * text runs through nlohmann's SAX parser into FrameReader, which builds the value under stricter
 * rules than the DOM parser; parse_incoming then checks the fields by kind and answers every
 * refusal with nullopt, giving no reason. Outgoing event and channel frames are joined by hand
 * around payloads that are already JSON text, while peer names, error texts and result values go
 * through the library's dump for escaping. No state is kept between calls.
 */
#include "bridge/frames.h"

#include <algorithm>
#include <array>
#include <limits>

namespace quenda::bridge {

namespace {

using Json = nlohmann::json;

// Builds the value of a phone's frame event by event, refusing what the DOM parser would let
// through: a key repeated in one object and nesting deeper than kMaxFrameDepth.
class FrameReader {
 public:
  // The parser calls these handlers in document order; the first one to return false ends the
  // parse and makes sax_parse return false.
  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
  bool string(Json::string_t& value) { return put(std::move(value)); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  // Makes the member before its value arrives and leaves its address in slot_ for place to fill.
  // In {"a":1,"a":2} the second "a" is found already there and the parse ends.
  bool key(Json::string_t& name) {
    Json& object = *open_.back();
    if (object.contains(name)) return false;
    slot_ = &object[name];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json& value() { return root_; }

 private:
  // Puts `value` where the next value of the document goes; the address it now has.
  template <class Value>
  Json* place(Value&& value) {
    if (open_.empty()) {
      root_ = std::forward<Value>(value);
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::forward<Value>(value));
      return &container.back();
    }
    *slot_ = std::forward<Value>(value);
    return slot_;
  }
  template <class Value>
  bool put(Value&& value) {
    place(std::forward<Value>(value));
    return true;
  }
  bool open(Json container) {
    // Counts the containers already open: the 128th array or object finds 127 and opens, the 129th
    // finds 128 and is refused.
    if (open_.size() >= kMaxFrameDepth) return false;
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json root_;
  // The containers still open, outermost first. The pointers stay good because a container gets a
  // new element only while it is the innermost one, so an array that reallocates never moves a
  // child that is still open.
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
};

// "token" and "client" of a hello: a text or null, when given.
bool optional_text(const Json& frame, const char* key) {
  auto it = frame.find(key);
  return it == frame.end() || it->is_string() || it->is_null();
}

// Quotes and escapes the text. Invalid UTF-8 becomes U+FFFD; the default handler would throw
// instead.
std::string json_text(std::string_view text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write_peer(const std::optional<NamedPeer>& peer, std::string& out) {
  if (!peer) {
    out += "null";
    return;
  }
  out += "{\"id\":";
  out += json_text(peer->id);
  out += ",\"name\":";
  out += json_text(peer->name);
  out += '}';
}

// A count smaller than the list fails to build, but a larger one leaves an empty entry that an
// empty method name would match. The same holds for the list below.
constexpr std::array<std::string_view, 8> kOrderedMethods = {
    "pty_ack", "pty_kill", "pty_spawn", "pty_write", "pty_attach", "pty_view_claim", "pty_view_renew", "pty_view_release"};
constexpr std::array<std::string_view, 12> kUnorderedMethods = {
    "pty_list", "pty_metrics", "pty_presentation", "pty_launch_agent", "agent_profiles", "agent_profile_select",
    "agent_profile_create", "ai_usage", "list_dirs", "list_repo_dirs", "pty_files_list", "pty_file_read"};

}  // namespace

std::optional<Incoming> parse_incoming(std::string_view text) {
  FrameReader reader;
  // The last two arguments refuse anything but blanks after the value and keep comments a syntax
  // error.
  if (!Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true, false)) {
    return std::nullopt;
  }
  Json& frame = reader.value();
  if (!frame.is_object()) return std::nullopt;
  auto type = frame.find("type");
  if (type == frame.end() || !type->is_string()) return std::nullopt;

  if (*type == "hello") {
    auto version = frame.find("version");
    // Kinds are strict: -1 arrives as a signed integer and 1.0 as a float, so both are refused.
    if (version == frame.end() || !version->is_number_unsigned()) return std::nullopt;
    const auto number = version->get<std::uint64_t>();
    // Checked before narrowing, since 4294967297 cast to 32 bits would become 1 and pass for the
    // current version.
    if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    if (!optional_text(frame, "token") || !optional_text(frame, "client")) return std::nullopt;
    return Hello{static_cast<std::uint32_t>(number)};
  }
  if (*type == "call") {
    auto id = frame.find("id");
    auto cmd = frame.find("cmd");
    if (id == frame.end() || !id->is_number_unsigned()) return std::nullopt;
    if (cmd == frame.end() || !cmd->is_string()) return std::nullopt;
    Call call{id->get<std::uint64_t>(), cmd->get<std::string>(), Json::object()};
    // Any JSON kind is accepted here, even null; the empty object stands only when the key is
    // missing.
    if (auto args = frame.find("args"); args != frame.end()) call.args = std::move(*args);
    return call;
  }
  return std::nullopt;
}

bool is_ordered_method(std::string_view name) {
  return std::ranges::find(kOrderedMethods, name) != kOrderedMethods.end();
}

bool is_remote_method(std::string_view name) {
  return is_ordered_method(name) || std::ranges::find(kUnorderedMethods, name) != kUnorderedMethods.end();
}

// Joined by hand because nlohmann::json would sort the keys and lose the promised order.
void write_welcome(const WelcomeFrame& frame, std::string& out) {
  out += "{\"type\":\"welcome\",\"version\":";
  out += std::to_string(kProtocolVersion);
  out += ",\"auth\":";
  out += json_text(frame.auth);
  out += ",\"user\":null,\"device\":";
  write_peer(frame.device, out);
  out += ",\"desktop\":";
  write_peer(frame.desktop, out);
  out += R"(,"capabilities":["pty"],"features":["terminal-mobile-v1"]})";
}

std::string result_frame(std::uint64_t id, const RemoteOutcome& outcome) {
  // nlohmann::json keeps object keys sorted, which gives every object its ascending order.
  Json frame = {{"id", id}, {"type", "result"}};
  if (const auto* value = std::get_if<Json>(&outcome)) {
    frame["ok"] = true;
    frame["value"] = *value;
  } else {
    frame["ok"] = false;
    frame["error"] = std::get<RemoteFailure>(outcome).text;
  }
  return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string event_frame(std::string_view name, std::string_view payload) {
  std::string frame;
  // The fixed text takes 37 characters, so 40 covers the whole frame in one allocation.
  frame.reserve(name.size() + payload.size() + 40);
  frame += R"({"type":"event","name":")";
  frame += name;
  frame += R"(","payload":)";
  frame += payload;
  frame += '}';
  return frame;
}

std::string channel_frame(std::uint32_t channel, std::string_view message) {
  std::string frame;
  frame.reserve(message.size() + 48);
  frame += R"({"type":"channel","channel":)";
  frame += std::to_string(channel);
  frame += R"(,"message":)";
  frame += message;
  frame += '}';
  return frame;
}

std::string lag_notice(std::uint32_t channel) {
  return channel_frame(channel, R"({"type":"detached","reason":"lagged"})");
}

std::vector<std::string> channel_binary_frames(std::uint32_t channel, std::span<const std::uint8_t> bytes) {
  std::vector<std::string> frames;
  // 2,500,000 bytes give two full frames of 1,048,512 bytes and a last one of 402,976. The channel
  // number comes on top of each.
  for (std::size_t at = 0; at < bytes.size(); at += kMaxChannelPayload) {
    const std::size_t n = std::min(kMaxChannelPayload, bytes.size() - at);
    std::string& frame = frames.emplace_back();
    frame.reserve(4 + n);
    // The highest byte goes first whatever the machine's own order: channel 258 is written as 0,
    // 0, 1, 2.
    for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((channel >> shift) & 0xff));
    frame.append(reinterpret_cast<const char*>(bytes.data() + at), n);
  }
  return frames;
}

}  // namespace quenda::bridge
