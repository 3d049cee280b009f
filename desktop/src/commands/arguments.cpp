/*
 * Turns the payload of a page call into typed C++ values, or ends the call with one exception that
 * holds the whole rejection text. CallReader finds a member by key, and the static read of an
 * argument kind then checks its JSON type and range before converting it. Every refusal ends in a
 * throw of CallRejected, so a reader that returns has a usable value. Nothing is changed in the
 * payload: readers copy out of it, and the reader object only borrows the call, which must outlive
 * it.
 */
#include "commands/arguments.h"

#include <limits>

namespace quenda::commands {

namespace {

// How a rejected value is named after "found": numbers by their own text, since a number of the
// wrong range or sign is the common mistake; other values by their type alone, so no page data
// ends up in the text.
std::string describe(const host::Json& value) {
  switch (value.type()) {
    case host::Json::value_t::null:
      return "null";
    case host::Json::value_t::boolean:
      // A boolean is shown by its value, so a number reader given true reports "found true".
      return value.get<bool>() ? "true" : "false";
    case host::Json::value_t::number_integer:
    case host::Json::value_t::number_unsigned:
    case host::Json::value_t::number_float:
      return value.dump();
    case host::Json::value_t::string:
      return "a string";
    case host::Json::value_t::array:
      return "an array";
    case host::Json::value_t::object:
      return "an object";
    default:
      // Covers the kinds of value that have no case above, so each path returns a text.
      return "binary data";
  }
}

// Being noreturn, it lets a reader that must return a value end on this call. A string sent as
// `cols` to pty_resize gives "expected an integer from 0 to 65535 (u16), found a string" after the
// prefix.
[[noreturn]] void reject_kind(const CallReader& reader, std::string_view key,
                              std::string_view expected, const host::Json& found) {
  std::string reason = "expected ";
  reason += expected;
  reason += ", found ";
  reason += describe(found);
  reader.reject_argument(key, reason);
}

// Accepts whole numbers from 0 to `max`, both included. A float is refused even when it has no
// fraction, so 3.0 fails where 3 passes. With a `max` of 65535, 65536 skips the return and reaches
// the rejection at the end.
std::uint64_t read_unsigned(const CallReader& reader, std::string_view key,
                            const host::Json& value, std::uint64_t max,
                            std::string_view expected) {
  // A parsed non-negative integer is stored unsigned and a negative one signed; a value built in
  // code may hold a non-negative number as signed.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number <= max) return number;
  } else if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    // The sign is tested before the cast: -1 turned unsigned would be 18446744073709551615 and
    // would pass the 64-bit limit.
    if (number >= 0 && static_cast<std::uint64_t>(number) <= max) {
      return static_cast<std::uint64_t>(number);
    }
  }
  reject_kind(reader, key, expected, value);
}

}  // namespace

// The pointer leads into the call's own payload and is valid only as long as that call.
const host::Json* CallReader::member(std::string_view key) const {
  if (std::holds_alternative<host::Bytes>(call_.payload)) {
    std::string reason = "command ";
    reason += call_.command;
    reason += " expected a value for key ";
    reason += key;
    reason += " but the IPC call used a bytes payload";
    reject_argument(key, reason);
  }
  const auto& payload = std::get<host::Json>(call_.payload);
  // A payload that is not an object has no members: every key is missing.
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  // A member that holds null gives a pointer to that null, not a null pointer. Opt relies on the
  // difference to treat both as absent, and Value to accept a null.
  return it == payload.end() ? nullptr : &*it;
}

host::ChannelRef CallReader::channel(const host::Json& value) const {
  // The resolver is optional in the call; without one no value stands for a channel.
  return call_.channel ? call_.channel(value) : nullptr;
}

void CallReader::reject_argument(std::string_view key, std::string_view reason) const {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += call_.command;
  text += "`: ";
  text += reason;
  throw CallRejected{std::move(text)};
}

// The command and key appear twice in the result: "invalid args `id` for command `pty_kill`:
// command pty_kill missing required key id".
void CallReader::reject_missing(std::string_view key) const {
  std::string reason = "command ";
  reason += call_.command;
  reason += " missing required key ";
  reason += key;
  reject_argument(key, reason);
}

// Throws directly instead of going through reject_argument, because the fault lies in the
// program's setup and not in what the page sent.
void CallReader::reject_unmanaged(std::string_view state_key) const {
  std::string text = "state not managed for field `";
  text += state_key;
  text += "` on command `";
  text += call_.command;
  text += "`. You must call `.manage()` before using this command";
  throw CallRejected{std::move(text)};
}

Text::Type Text::read(const CallReader& reader, std::string_view key, const host::Json& value) {
  if (!value.is_string()) reject_kind(reader, key, "a string", value);
  return value.get<std::string>();
}

U16::Type U16::read(const CallReader& reader, std::string_view key, const host::Json& value) {
  // The range check comes first, so the narrowing cast cannot drop bits.
  return static_cast<Type>(read_unsigned(reader, key, value, std::numeric_limits<Type>::max(),
                                         "an integer from 0 to 65535 (u16)"));
}

U32::Type U32::read(const CallReader& reader, std::string_view key, const host::Json& value) {
  return static_cast<Type>(read_unsigned(reader, key, value, std::numeric_limits<Type>::max(),
                                         "an integer from 0 to 4294967295 (u32)"));
}

U64::Type U64::read(const CallReader& reader, std::string_view key, const host::Json& value) {
  // The limit is the type's own maximum, so only negative numbers, floats and values that are not
  // numbers are refused.
  return read_unsigned(reader, key, value, std::numeric_limits<Type>::max(),
                       "an integer from 0 to 18446744073709551615 (u64)");
}

// The same range as U64; only the wording of the expectation differs.
Size::Type Size::read(const CallReader& reader, std::string_view key, const host::Json& value) {
  return read_unsigned(reader, key, value, std::numeric_limits<Type>::max(),
                       "a non-negative integer count (size)");
}

Bool::Type Bool::read(const CallReader& reader, std::string_view key, const host::Json& value) {
  // Nothing is converted: 0, 1 and "true" are all refused.
  if (!value.is_boolean()) reject_kind(reader, key, "true or false (bool)", value);
  return value.get<bool>();
}

// One bad item refuses the whole argument, and an empty array reads as an empty list.
Texts::Type Texts::read(const CallReader& reader, std::string_view key, const host::Json& value) {
  constexpr std::string_view expected = "an array of strings";
  if (!value.is_array()) reject_kind(reader, key, expected, value);
  Type texts;
  texts.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const host::Json& item = value[i];
    if (!item.is_string()) {
      // Built here rather than by reject_kind, to add the position: ["a", 7] gives "expected an
      // array of strings, found 7 at index 1".
      std::string reason = "expected ";
      reason += expected;
      reason += ", found ";
      reason += describe(item);
      reason += " at index ";
      reason += std::to_string(i);
      reader.reject_argument(key, reason);
    }
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

Value::Type Value::read(const CallReader&, std::string_view, const host::Json& value) {
  return value;
}

Channel::Type Channel::read(const CallReader& reader, std::string_view key,
                            const host::Json& value) {
  constexpr std::string_view expected = "a channel of the calling page";
  if (value.is_object()) {
    // A resolved channel returns at once, so the lines below only choose the wording of a refusal.
    if (auto channel = reader.channel(value)) return channel;
    auto id = value.find(host::kChannelKey);
    // An object with a numeric channel id is named by that id. An object without one falls through
    // and is reported as "an object".
    if (id != value.end() && id->is_number()) {
      std::string reason = "expected ";
      reason += expected;
      reason += ", found channel ";
      reason += describe(*id);
      reason += ", which that page does not own";
      reader.reject_argument(key, reason);
    }
  }
  reject_kind(reader, key, expected, value);
}

}  // namespace quenda::commands
