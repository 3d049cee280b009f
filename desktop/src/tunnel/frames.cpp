/*
 * Encodes requests into single lines and reads incoming lines back into replies or events.
 * Incoming text passes through parse_strict_json, where a SAX builder enforces depth and unique
 * member names; read_frame then picks the record type, and its reader checks the fields. The
 * readers rely on that uniqueness: a member count together with a list of allowed names is enough
 * to prove that every field is present.
 */
#include "tunnel/frames.h"

#include <set>
#include <utility>
#include <vector>

#include "lib/utf8.h"

namespace quenda::tunnel {

namespace {

using Json = host::Json;

// Builds the value while it is parsed, refusing a repeated member and nesting past the limit the
// moment they appear, so a hostile line costs no more than it takes to find its fault.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t&) { return put(value); }
  bool string(string_t& value) { return put(std::move(value)); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  // The set on top belongs to the innermost open object. Returning false stops the parser at once.
  // One key_ is enough, because the value that follows uses it before another name can be read.
  bool key(string_t& name) {
    if (!names_.back().insert(name).second) return false;
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json take() { return std::move(root_); }

 private:
  // Stores the value as the root, as the next array element or under the pending key, and returns
  // its address so that open() can descend into it.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  // Only the open containers are held by address: each is its parent's newest element, and its
  // parent grows again only once it is closed.
  bool open(Json container) {
    // With 128 containers open, the 129th is refused.
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) return false;
    // Read before the container is moved away. Arrays push no name set, so close() must pop one
    // only for an object.
    const bool object = container.is_object();
    open_.push_back(place(std::move(container)));
    if (object) names_.emplace_back();
    return true;
  }
  bool close() {
    if (open_.back()->is_object()) names_.pop_back();
    open_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> open_;
  std::vector<std::set<std::string>> names_;
  std::string key_;
};

// True when `object` has only members named in `allowed`.
bool only_members(const Json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, value] : object.items()) {
    bool known = false;
    for (std::string_view each : allowed) known = known || name == each;
    if (!known) return false;
  }
  return true;
}

std::optional<RpcProblem> read_problem(const Json& value) {
  // Three members, all from the allowed names and none repeated, mean that each is present. The
  // const lookups below need this, as they may not be used on a missing key.
  if (!value.is_object() || value.size() != 3 || !only_members(value, {"code", "message", "retryable"})) {
    return std::nullopt;
  }
  const Json& code = value["code"];
  const Json& message = value["message"];
  const Json& retryable = value["retryable"];
  if (!code.is_string() || !message.is_string() || !retryable.is_boolean()) return std::nullopt;
  return RpcProblem{code.get<std::string>(), message.get<std::string>(), retryable.get<bool>()};
}

std::optional<Frame> read_event(Json& value) {
  if (value.size() != 3 || !only_members(value, {"event", "data", "ts"})) return std::nullopt;
  Json& event = value["event"];
  Json& ts = value["ts"];
  if (!event.is_string() || !ts.is_string()) return std::nullopt;
  // The data is moved out unchecked, so null or any other JSON value passes.
  EventFrame frame{event.get<std::string>(), std::move(value["data"]), ts.get<std::string>()};
  if (frame.event.empty() || frame.ts.empty()) return std::nullopt;
  return frame;
}

std::optional<Frame> read_reply(Json& value) {
  // No count is checked here, since result and error may each be left out.
  if (!value.is_object() || !value.contains("id") || !value.contains("ok") ||
      !only_members(value, {"id", "ok", "result", "error"})) {
    return std::nullopt;
  }
  const Json& id = value["id"];
  const Json& ok = value["ok"];
  // A non-negative integer parses as unsigned; a negative or fractional one is no id.
  if (!id.is_number_unsigned() || !ok.is_boolean()) return std::nullopt;
  // A null counts as absent: {"id":7,"ok":true,"result":{},"error":null} is accepted, while
  // {"id":7,"ok":true,"result":null} is refused. The contains() test comes first because the
  // lookup would insert a missing member.
  const bool has_result = value.contains("result") && !value["result"].is_null();
  const bool has_error = value.contains("error") && !value["error"].is_null();
  ReplyFrame frame{id.get<std::uint64_t>(), Json()};
  if (frame.id == 0) return std::nullopt;
  std::optional<RpcProblem> problem;
  if (has_error) {
    // A malformed error object makes the whole line invalid.
    problem = read_problem(value["error"]);
    if (!problem) return std::nullopt;
  }
  if (ok.get<bool>()) {
    if (!has_result || has_error) return std::nullopt;
    frame.outcome = std::move(value["result"]);
  } else {
    if (!has_error || has_result) return std::nullopt;
    frame.outcome = std::move(*problem);
  }
  return frame;
}

}  // namespace

std::variant<std::string, RpcProblem> encode_request(std::uint64_t id, std::string_view cmd,
                                                     const host::Json& args) {
  if (cmd.empty() || id == 0 || !args.is_object()) {
    return RpcProblem{"rpc_invalid", "requisição stdio inválida", false};
  }
  std::string line;
  try {
    Json frame = Json::object();
    frame["id"] = id;
    frame["cmd"] = std::string(cmd);
    frame["args"] = args;
    // The strict handler throws on text that is not UTF-8, which becomes rpc_invalid below.
    // Compact output escapes line feeds inside strings, so the one appended later is the only one
    // in the line.
    line = frame.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return RpcProblem{"rpc_invalid", "não foi possível codificar a requisição stdio", false};
  }
  // Measured before the line feed is added: 262144 bytes pass, 262145 do not.
  if (line.size() > kMaxLineBytes) {
    return RpcProblem{"rpc_invalid", "requisição stdio maior que 256 KiB", false};
  }
  line.push_back('\n');
  return line;
}

std::optional<host::Json> parse_strict_json(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  StrictBuilder builder;
  bool parsed = false;
  try {
    // The final true makes the parser demand the end of the text after the value, so "{} {}"
    // fails.
    parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) return std::nullopt;
  return builder.take();
}

std::optional<Frame> read_frame(std::string_view line) {
  std::optional<Json> value = parse_strict_json(line);
  if (!value) return std::nullopt;
  // The event member alone decides: an object that has both "event" and "id" is read as an event
  // and refused for its extra member.
  if (value->is_object() && value->contains("event")) return read_event(*value);
  return read_reply(*value);
}

}  // namespace quenda::tunnel
