/*
 * Turns a request line into a Request and builds the objects sent back. Decoding goes through
 * stages: a scan for syntax and depth, a check for trailing data, the parse, then the typed field
 * reads. Failures of these stages leave as FrameError.
 */
#include "rpc/frames.h"

#include "logx/timestamp.h"
#include "rpc/args.h"
#include "rpc/json_parse.h"
#include "rpc/json_scan.h"

namespace quenda::tunnel::rpc {

Request decode_request(std::string_view line) {
  std::size_t end = 0;
  try {
    end = scan_value(line, 0);
  } catch (const ScanError& error) {
    throw FrameError(std::string("decode rpc request: ") + error.what());
  }
  if (!only_space_after(line, end)) throw FrameError("rpc frame contains trailing data");

  // The scan has bounded the nesting, but parsing can still fail: 1e999 is valid syntax yet too
  // large for a double.
  Json value;
  try {
    value = parse_json(line.substr(0, end));
  } catch (const JsonError& error) {
    throw FrameError(std::string("decode rpc request: ") + error.what());
  }
  Request request;
  bool has_args = false;
  try {
    Fields fields(value, {"id", "cmd", "args"});
    request.id = fields.unsigned_integer("id").value_or(0);
    request.cmd = fields.text("cmd").value_or("");
    // raw() tells "args": null, which is accepted, from a missing key. The value is copied because
    // fields only points into the local value.
    if (const Json* args = fields.raw("args")) {
      has_args = true;
      request.args = *args;
    }
  } catch (const ArgsError& error) {
    throw FrameError(std::string("decode rpc request: ") + error.what());
  }
  if (request.id == 0 || request.cmd.empty() || !has_args) {
    throw FrameError("rpc request requires id, cmd and args");
  }
  return request;
}

Json success(std::uint64_t id, Json result) {
  // Insertion order is kept, so the order of these assignments is the key order on the wire.
  Json frame;
  frame["id"] = id;
  frame["ok"] = true;
  frame["result"] = std::move(result);
  return frame;
}

Json failure(std::uint64_t id, std::string_view code, std::string_view message, bool retryable) {
  Json error;
  error["code"] = code;
  error["message"] = message;
  error["retryable"] = retryable;
  Json frame;
  frame["id"] = id;
  frame["ok"] = false;
  frame["error"] = std::move(error);
  return frame;
}

Json event(std::string_view name, Json data, std::chrono::system_clock::time_point time) {
  if (name.empty()) throw std::invalid_argument("rpc event name is required");
  Json frame;
  frame["event"] = name;
  frame["data"] = std::move(data);
  frame["ts"] = utc_timestamp(time);
  return frame;
}

}  // namespace quenda::tunnel::rpc
