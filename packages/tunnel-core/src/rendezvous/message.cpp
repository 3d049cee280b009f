/*
 * Converts rendezvous messages to and from JSON payloads and puts a four-byte length in front of
 * them. Sending goes through encode_message, which validates, writes the JSON and checks its size,
 * and then frame_bytes. Receiving takes the size from frame_length and hands the payload to
 * decode_message, which parses the text, copies it into a Message and validates the result. Both
 * directions share validate_message, so a rule changed there applies to what is sent and what is
 * accepted alike. A refused frame surfaces as an Error whose Kind is frame_invalid or
 * frame_too_large, and no state is kept between calls.
 */
#include "rendezvous/message.h"

#include <limits>
#include <set>

#include "identity/identity.h"
#include "rpc/json_parse.h"
#include "rpc/json_scan.h"
#include "transport/address.h"

namespace quenda::tunnel::rendezvous {

namespace {

using Json = nlohmann::ordered_json;

Error invalid(const std::string& detail) { return Error(Kind::frame_invalid, detail); }

// Quotes and escapes a value for an error text. The replace handler matters because the value may
// come from the peer: the default handler throws on bytes that are not UTF-8, which would hide the
// error being reported.
std::string quote_text(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Accepts 1 to 64 characters from a to z and underscore, so "not_ready" passes while "Busy",
// "retry2" and the empty text do not.
bool valid_reason(std::string_view reason) {
  if (reason.empty() || reason.size() > 64) return false;
  for (char c : reason) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

// Relies on the JSON writer's default handler, which throws on malformed UTF-8; the written text
// itself is discarded.
bool valid_utf8(std::string_view text) {
  try {
    (void)Json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Counts the bodies that are set, whatever the type says. A body added to Message must be added
// here too, or a frame could carry it unnoticed beside another one.
int body_count(const Message& message) {
  return static_cast<int>(message.hello.has_value()) + message.candidates.has_value() +
         message.punch_request.has_value() + message.punch_ack.has_value() +
         message.reach_update.has_value() + message.path_report.has_value() +
         message.pong.has_value();
}

void validate_hello(const Hello& hello) {
  // Only the sign is checked here. A positive version that is not supported still passes and is
  // not reported by this file.
  if (hello.proto <= 0) throw invalid("hello protocol version must be positive");
  if (hello.role != "phone" && hello.role != "desktop") {
    throw invalid("hello role " + quote_text(hello.role) + " is unknown");
  }
  // The parsed key is dropped; the call is made for its exception, which is turned into a
  // frame_invalid error so that callers see a protocol kind.
  try {
    identity::parse_public_key(hello.key);
  } catch (const std::exception& error) {
    throw invalid(std::string("hello key: ") + error.what());
  }
}

void validate_list(const CandidateList& list) {
  // Both ends are allowed: 1000 and 600000 pass, while 600001 is refused and shown as 10m0.001s.
  if (list.ttl_ms < 1000 || list.ttl_ms > 600'000) {
    throw invalid("candidate TTL " + duration_text(list.ttl_ms) + " is outside [1s, 10m0s]");
  }
  // A list that is absent differs from an empty one: the empty list is valid, the absent one is
  // refused. encode_message dereferences the list without a test and depends on this check.
  if (!list.list || list.list->size() > list_limit) {
    throw invalid("candidate list must have between 0 and " + std::to_string(list_limit) +
                  " entries");
  }
  std::set<std::string> seen;
  for (const auto& candidate : *list.list) {
    // Repeats are found by address text alone, so the same address under two different t values is
    // refused. An insert that finds the text already present returns false in second.
    if (!pairing::valid_candidate(candidate.t, candidate.a) || !seen.insert(candidate.a).second) {
      throw invalid("candidate " + quote_text(candidate.a) + " is invalid or repeated");
    }
  }
}

void validate_ack(const PunchAck& ack) {
  // Zero also covers a frame that left the field out, since unsigned_at returns 0 for a missing
  // key.
  if (ack.request == 0) throw invalid("punch_ack must name a punch_request frame");
  if (ack.accepted && !ack.reason.empty()) throw invalid("accepted punch_ack carries no reason");
  if (!ack.accepted && !valid_reason(ack.reason)) {
    throw invalid("punch_ack refusal reason " + quote_text(ack.reason) + " is invalid");
  }
}

void validate_path(const PathReport& report) {
  if (report.path == "tor") {
    if (!report.address.empty()) throw invalid("tor path_report carries no address");
  } else if (report.path == "direct") {
    auto address = transport::parse_address(report.address);
    // Writing the parsed address back must give the same text, so an address that parses but is
    // spelled another way is refused.
    if (!address || address->port == 0 || address->text() != report.address) {
      throw invalid("direct path_report needs a canonical address, got " +
                    quote_text(report.address));
    }
  } else {
    throw invalid("path " + quote_text(report.path) + " is unknown");
  }
  if (report.rtt_ms < 0 || report.rtt_ms > 600'000) {
    throw invalid("path RTT " + std::to_string(report.rtt_ms) + " ms is out of range");
  }
  // The limit counts bytes, not characters. Testing the size first also spares the UTF-8 check
  // from copying a long text.
  if (report.reason.size() > 256 || !valid_utf8(report.reason)) {
    throw invalid("path reason must be UTF-8 up to 256 bytes");
  }
}

// Reading ------------------------------------------------------------------------------------

void only_keys(const Json& object, std::initializer_list<std::string_view> keys) {
  // Names are compared exactly and nothing is required to be present. A new protocol field must be
  // listed at its call, because one unlisted key refuses the whole frame.
  if (!object.is_object()) throw invalid("expected an object");
  for (const auto& [key, _] : object.items()) {
    bool known = false;
    for (auto name : keys) known = known || key == name;
    if (!known) throw invalid("unknown key " + quote_text(key));
  }
}

std::uint64_t unsigned_at(const Json& object, const char* key) {
  // The presence test has to come first, since indexing a const object with a missing key is
  // undefined. A missing key reads as 0, and validation refuses 0 where a frame number is needed;
  // an explicit null is refused below.
  if (!object.contains(key)) return 0;
  const auto& value = object[key];
  // The library keeps signed and unsigned integers apart, so a non-negative value stored as signed
  // is let through too. A fraction such as 1.0 is refused.
  if (!value.is_number_unsigned() &&
      !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    throw invalid(std::string(key) + " must be an unsigned integer");
  }
  return value.get<std::uint64_t>();
}

std::int64_t integer_at(const Json& object, const char* key) {
  if (!object.contains(key)) return 0;
  const auto& value = object[key];
  if (!value.is_number_integer()) throw invalid(std::string(key) + " must be an integer");
  // Values above the signed maximum are stored as unsigned, and reading them as signed would wrap:
  // 9223372036854775808 would come out negative.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    throw invalid(std::string(key) + " is out of range");
  }
  return value.get<std::int64_t>();
}

std::string text_at(const Json& object, const char* key) {
  if (!object.contains(key)) return {};
  const auto& value = object[key];
  if (!value.is_string()) throw invalid(std::string(key) + " must be text");
  return value.get<std::string>();
}

// Checks names and JSON types only. Ranges, and whether the body fits the type, are left to
// validate_message, which has to run on the result.
Message read_message(const Json& value) {
  only_keys(value, {"type", "seq", "hello", "candidates", "punchRequest", "punchAck", "reachUpdate",
                    "pathReport", "pong"});
  Message message;
  message.type = text_at(value, "type");
  message.seq = unsigned_at(value, "seq");
  // A body given as null counts as absent, so a ping with "hello": null is still a ping without a
  // body.
  auto present = [&](const char* key) { return value.contains(key) && !value[key].is_null(); };
  if (present("hello")) {
    const auto& body = value["hello"];
    only_keys(body, {"proto", "role", "key"});
    message.hello = Hello{integer_at(body, "proto"), text_at(body, "role"), text_at(body, "key")};
  }
  if (present("candidates")) {
    const auto& body = value["candidates"];
    only_keys(body, {"ttlMs", "list"});
    CandidateList list;
    list.ttl_ms = integer_at(body, "ttlMs");
    // A missing or null list stays unset and validate_list refuses it later; an empty array
    // becomes a set but empty list, which is valid.
    if (body.contains("list") && !body["list"].is_null()) {
      if (!body["list"].is_array()) throw invalid("list must be an array");
      std::vector<pairing::Candidate> read;
      for (const auto& entry : body["list"]) {
        only_keys(entry, {"t", "a"});
        read.push_back({text_at(entry, "t"), text_at(entry, "a")});
      }
      list.list = std::move(read);
    }
    message.candidates = std::move(list);
  }
  if (present("punchRequest")) {
    const auto& body = value["punchRequest"];
    only_keys(body, {"candidates"});
    message.punch_request = PunchRequest{unsigned_at(body, "candidates")};
  }
  if (present("punchAck")) {
    const auto& body = value["punchAck"];
    only_keys(body, {"request", "accepted", "reason"});
    PunchAck ack;
    ack.request = unsigned_at(body, "request");
    // A missing field keeps the default of PunchAck.
    if (body.contains("accepted")) {
      if (!body["accepted"].is_boolean()) throw invalid("accepted must be a boolean");
      ack.accepted = body["accepted"].get<bool>();
    }
    ack.reason = text_at(body, "reason");
    message.punch_ack = std::move(ack);
  }
  if (present("reachUpdate")) {
    try {
      message.reach_update = candidates::card_from_json(value["reachUpdate"]);
    } catch (const candidates::CardError& error) {
      throw invalid(error.what());
    }
  }
  if (present("pathReport")) {
    const auto& body = value["pathReport"];
    only_keys(body, {"path", "address", "rttMs", "reason"});
    message.path_report = PathReport{text_at(body, "path"), text_at(body, "address"),
                                     integer_at(body, "rttMs"), text_at(body, "reason")};
  }
  if (present("pong")) {
    const auto& body = value["pong"];
    only_keys(body, {"ping"});
    message.pong = Pong{unsigned_at(body, "ping")};
  }
  return message;
}

Json candidate_json(const std::vector<pairing::Candidate>& list) {
  // Starting from an array makes an empty list come out as [] and not null, which the reading side
  // would take for a missing list and refuse.
  Json out = Json::array();
  for (const auto& candidate : list) out.push_back({{"t", candidate.t}, {"a", candidate.a}});
  return out;
}

}  // namespace

// Writes milliseconds in units down to seconds, or in ms below one second. For 90500 the minutes
// are 1 and 30500 ms remain, giving 1m30.5s; 3600000 gives 1h0m0s, as minutes are kept once there
// are hours.
std::string duration_text(std::int64_t ms) {
  std::string sign = ms < 0 ? "-" : "";
  // Negating the smallest 64-bit value would overflow, so one is added before the negation and
  // again after it: -5 becomes 4, then 5.
  std::uint64_t left = ms < 0 ? static_cast<std::uint64_t>(-(ms + 1)) + 1 : ms;
  if (left == 0) return "0s";
  if (left < 1000) return sign + std::to_string(left) + "ms";
  std::uint64_t hours = left / 3'600'000;
  std::uint64_t minutes = left / 60'000 % 60;
  std::uint64_t millis = left % 60'000;
  std::string seconds = std::to_string(millis / 1000);
  if (millis % 1000 != 0) {
    // Adding 1000 keeps the leading zeros: 50 ms becomes 1050, then 050, then 05 after trimming.
    // The trimming loop stops because the remainder is not zero, so some digit differs from 0.
    std::string fraction = std::to_string(1000 + millis % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    seconds += "." + fraction;
  }
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + seconds + "s";
}

std::string_view kind_text(Kind kind) {
  switch (kind) {
    case Kind::frame_invalid:
      return "rendezvous frame is invalid";
    case Kind::frame_too_large:
      return "rendezvous frame exceeds 16 KiB";
    case Kind::protocol_violation:
      return "rendezvous protocol violation";
    case Kind::frame_repeated:
      return "rendezvous frame repeated";
    case Kind::peer_mismatch:
      return "rendezvous peer does not match the authenticated transport";
    case Kind::version_unsupported:
      return "rendezvous protocol version is not supported";
    case Kind::peer_silent:
      return "rendezvous peer silent past the idle timeout";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, a
  // compiler can warn when a new Kind has no text.
  return "rendezvous error";
}

std::string_view role_name(Role role) { return role == Role::phone ? "phone" : "desktop"; }

void validate_message(const Message& message) {
  if (message.seq == 0) throw invalid("seq must start at 1");
  const auto& type = message.type;
  if (type == "ping") {
    if (body_count(message) != 0) throw invalid("ping carries no body");
    return;
  }
  // Both tests are needed. The count alone would let a pong carrying only a hello through, and the
  // code after this call would then dereference an empty optional.
  auto only_own = [&](bool own) {
    if (!own || body_count(message) != 1) throw invalid(type + " must carry only its own body");
  };
  if (type == "pong") {
    only_own(message.pong.has_value());
    if (message.pong->ping == 0) throw invalid("pong must name a ping frame");
  } else if (type == "hello") {
    only_own(message.hello.has_value());
    validate_hello(*message.hello);
  } else if (type == "punch_ack") {
    only_own(message.punch_ack.has_value());
    validate_ack(*message.punch_ack);
  } else if (type == "candidates") {
    only_own(message.candidates.has_value());
    validate_list(*message.candidates);
  } else if (type == "path_report") {
    only_own(message.path_report.has_value());
    validate_path(*message.path_report);
  } else if (type == "reach_update") {
    only_own(message.reach_update.has_value());
    try {
      candidates::validate(*message.reach_update);
    } catch (const candidates::CardError& error) {
      throw invalid(error.what());
    }
  } else if (type == "punch_request") {
    only_own(message.punch_request.has_value());
    if (message.punch_request->candidates == 0) {
      throw invalid("punch_request must name a candidates frame");
    }
  } else {
    // A frame without a type ends here as well, because it reads as empty text.
    throw invalid("unknown message type " + quote_text(type));
  }
}

std::string encode_message(const Message& message) {
  // Has to come before the writing below, which takes the candidate list as present.
  validate_message(message);
  Json out;
  out["type"] = message.type;
  out["seq"] = message.seq;
  if (message.hello) {
    out["hello"] = {{"proto", message.hello->proto},
                    {"role", message.hello->role},
                    {"key", message.hello->key}};
  }
  if (message.candidates) {
    out["candidates"] = {{"ttlMs", message.candidates->ttl_ms},
                         {"list", candidate_json(*message.candidates->list)}};
  }
  if (message.punch_request) {
    out["punchRequest"] = {{"candidates", message.punch_request->candidates}};
  }
  if (message.punch_ack) {
    Json ack{{"request", message.punch_ack->request}, {"accepted", message.punch_ack->accepted}};
    // Fields left out when empty or zero, here and in the path report, read back as the same empty
    // text or 0, so the message survives the round trip.
    if (!message.punch_ack->reason.empty()) ack["reason"] = message.punch_ack->reason;
    out["punchAck"] = std::move(ack);
  }
  if (message.reach_update) out["reachUpdate"] = candidates::card_json(*message.reach_update);
  if (message.path_report) {
    Json report{{"path", message.path_report->path}};
    if (!message.path_report->address.empty()) report["address"] = message.path_report->address;
    if (message.path_report->rtt_ms != 0) report["rttMs"] = message.path_report->rtt_ms;
    if (!message.path_report->reason.empty()) report["reason"] = message.path_report->reason;
    out["pathReport"] = std::move(report);
  }
  if (message.pong) out["pong"] = {{"ping", message.pong->ping}};
  std::string bytes;
  try {
    bytes = out.dump();
  } catch (const nlohmann::json::exception& error) {
    throw invalid(error.what());
  }
  // Measures the payload alone, without the four header bytes, as frame_length does on the
  // receiving side.
  if (bytes.size() > frame_limit) {
    throw Error(Kind::frame_too_large,
                message.type + " payload has " + std::to_string(bytes.size()) + " bytes");
  }
  return bytes;
}

Message decode_message(std::string_view payload) {
  Json value;
  try {
    // Finds where the first JSON value ends. Only white space may follow it, so two values in one
    // frame are refused, and the parser is given just that first value.
    std::size_t end = rpc::scan_value(payload, 0);
    if (!rpc::only_space_after(payload, end)) throw invalid("trailing data");
    value = rpc::parse_json_unique_keys(payload.substr(0, end));
  } catch (const rpc::ScanError& error) {
    throw invalid(error.what());
  } catch (const rpc::JsonError& error) {
    throw invalid(error.what());
  }
  Message message = read_message(value);
  validate_message(message);
  return message;
}

void check_sendable(Message message) {
  // The largest number has 20 digits, the longest a seq can be, so a message that fits with it
  // also fits with whatever seq it gets later. The message is a copy, and the caller's seq stays
  // as it was.
  message.seq = std::numeric_limits<std::uint64_t>::max();
  (void)encode_message(message);
}

bool may_send(Role role, std::string_view type) {
  if (type == "punch_request" || type == "path_report") return role == Role::phone;
  if (type == "punch_ack" || type == "reach_update") return role == Role::desktop;
  // Covers hello, candidates, ping and pong, which both roles send. Unknown types also get true
  // here; validate_message is what refuses them.
  return true;
}

std::string frame_bytes(std::string_view payload) {
  std::string frame(4, '\0');
  // The length goes out with its highest byte first, so 300 becomes 0, 0, 1, 44. The size is not
  // checked here: the payload must be non-empty and within frame_limit, as encode_message returns
  // it, or frame_length will refuse the frame.
  auto size = static_cast<std::uint32_t>(payload.size());
  frame[0] = static_cast<char>(size >> 24);
  frame[1] = static_cast<char>(size >> 16);
  frame[2] = static_cast<char>(size >> 8);
  frame[3] = static_cast<char>(size);
  frame.append(payload);
  return frame;
}

std::size_t frame_length(std::span<const std::uint8_t, 4> header) {
  // Each shifted byte is widened to unsigned first; as a plain int, a top byte of 128 or more
  // would be shifted into the sign bit.
  std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                       (std::uint32_t{header[2]} << 8) | header[3];
  if (size == 0) throw invalid("empty frame");
  // Refusing here, from the header alone, means a returned length lies between 1 and frame_limit,
  // so a reader need not make room for the nearly 4 GiB a header can announce.
  if (size > frame_limit) {
    throw Error(Kind::frame_too_large, "header announces " + std::to_string(size) + " bytes");
  }
  return size;
}

}  // namespace quenda::tunnel::rendezvous
