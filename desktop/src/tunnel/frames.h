// The desktop's side of the stdio lines exchanged with quenda-tunnel: the request line it writes,
// and the strict reading of each line the tunnel program writes back (a reply or an event). A line
// that breaks these rules is not a message at all: it ends the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/ipc.h"
#include "tunnel/problem.h"

namespace quenda::tunnel {

// The longest request line, not counting its line feed; the longest incoming line, counting it.
inline constexpr std::size_t kMaxLineBytes = 262144;
// Incoming JSON nested deeper than this does not parse.
inline constexpr int kMaxJsonDepth = 128;

// {"id":…,"cmd":…,"args":…} in that order, compact, with one line feed; or the rpc_invalid problem
// of a request unfit to be written (empty method, id 0, arguments not an object, not encodable,
// too long), of which nothing may reach the tunnel program.
std::variant<std::string, RpcProblem> encode_request(std::uint64_t id, std::string_view cmd,
                                                     const host::Json& args);

struct ReplyFrame {
  std::uint64_t id = 0;
  Outcome outcome;  // the result when "ok" was true, else the problem exactly as sent
};

struct EventFrame {
  std::string event;  // never empty
  host::Json data;    // possibly null
  std::string ts;     // never empty; the sender's time stamp, passed on as it came
};

using Frame = std::variant<ReplyFrame, EventFrame>;

// One line without its line feed and carriage return. None when it breaks the protocol: not
// UTF-8, not exactly one JSON value, deeper than kMaxJsonDepth, a member unknown to its record or
// given twice, a missing or mistyped field, an empty event name or time stamp, or a reply that is
// not consistent (id 0; "ok" true without a result or with an error; "ok" false without an error
// or with a result).
std::optional<Frame> read_frame(std::string_view line);

// The JSON value of `text` read with the same strictness as a line: no repeated member, at most
// kMaxJsonDepth levels, one value with only blanks around it.
std::optional<host::Json> parse_strict_json(std::string_view text);

}  // namespace quenda::tunnel
