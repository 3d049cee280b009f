/*
 * Turns the JSON arguments of a phone's call into typed values, or throws with the name of the
 * argument that does not fit. Lookups start in find, which folds null into missing; present turns
 * missing into a refusal, and the typed readers check the kind before they convert. The optional
 * readers ask find first and then hand over to the strict reader, so both apply the same checks.
 * Nothing is kept between reads.
 */
#include "bridge/remote_arguments.h"

#include <limits>

#include "bridge/remote_channel.h"

namespace quenda::bridge {

namespace {

// A parsed integer written without fraction or exponent is stored signed or unsigned; anything
// with a point or an exponent is a float and never an integer here, whatever its value.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value, std::uint64_t max) {
  // The JSON parser stores a non-negative integer as unsigned, a negative one as signed and one
  // too large for 64 bits as a float, so -1, 7.0, 1e3 and 18446744073709551616 all stop here.
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  // Compared in 64 bits before the caller narrows: with the 16-bit maximum, 65535 passes and 65536
  // gives none instead of wrapping to 0.
  if (number > max) return std::nullopt;
  return number;
}

[[noreturn]] void refuse(std::string_view name) { throw ArgumentInvalid{std::string(name)}; }

// A member of a presentation: null when the object has no such key.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

const nlohmann::json* RemoteArguments::find(std::string_view name) const {
  if (!args_.is_object()) return nullptr;
  auto found = args_.find(name);
  if (found == args_.end() || found->is_null()) return nullptr;
  return &*found;
}

const nlohmann::json& RemoteArguments::present(std::string_view name) const {
  const nlohmann::json* value = find(name);
  if (value == nullptr) refuse(name);
  return *value;
}

std::uint16_t RemoteArguments::u16(std::string_view name) const {
  auto number = whole_number(present(name), std::numeric_limits<std::uint16_t>::max());
  if (!number) refuse(name);
  return static_cast<std::uint16_t>(*number);
}

// Only a missing or null value gives none. One of the wrong kind or out of range still throws
// through u16, so a phone's mistake is not taken for an omission.
std::optional<std::uint16_t> RemoteArguments::optional_u16(std::string_view name) const {
  if (find(name) == nullptr) return std::nullopt;
  return u16(name);
}

std::uint32_t RemoteArguments::u32(std::string_view name) const {
  auto number = whole_number(present(name), std::numeric_limits<std::uint32_t>::max());
  if (!number) refuse(name);
  return static_cast<std::uint32_t>(*number);
}

std::optional<std::uint32_t> RemoteArguments::optional_u32(std::string_view name) const {
  if (find(name) == nullptr) return std::nullopt;
  return u32(name);
}

std::uint64_t RemoteArguments::u64(std::string_view name) const {
  auto number = whole_number(present(name), std::numeric_limits<std::uint64_t>::max());
  if (!number) refuse(name);
  return *number;
}

std::string RemoteArguments::text(std::string_view name) const {
  const nlohmann::json& value = present(name);
  if (!value.is_string()) refuse(name);
  return value.get<std::string>();
}

std::optional<std::string> RemoteArguments::optional_text(std::string_view name) const {
  if (find(name) == nullptr) return std::nullopt;
  return text(name);
}

// Missing and null read as false, but a present value must be a real boolean: 1 or "true" is
// refused, not converted.
bool RemoteArguments::flag(std::string_view name) const {
  const nlohmann::json* value = find(name);
  if (value == nullptr) return false;
  if (!value->is_boolean()) refuse(name);
  return value->get<bool>();
}

std::uint32_t RemoteArguments::channel(std::string_view name) const {
  auto number = parse_channel_ref(present(name));
  if (!number) refuse(name);
  return *number;
}

// Whatever is wrong inside the object, the refusal names the argument itself, not the inner key.
host::Json RemoteArguments::presentation(std::string_view name) const {
  const nlohmann::json& value = present(name);
  if (!value.is_object()) refuse(name);
  for (const auto& [key, ignored] : value.items()) {
    if (key != "name" && key != "subtitle" && key != "color" && key != "pinned" && key != "order" &&
        key != "revision") {
      refuse(name);
    }
  }
  // Unlike find, member keeps null apart from missing. The check below needs that: a null color is
  // accepted, a null revision is refused.
  const nlohmann::json* title = member(value, "name");
  const nlohmann::json* subtitle = member(value, "subtitle");
  const nlohmann::json* color = member(value, "color");
  const nlohmann::json* pinned = member(value, "pinned");
  const nlohmann::json* order = member(value, "order");
  const nlohmann::json* revision = member(value, "revision");
  // Each pointer is tested for null before it is used, so the order within every pair of
  // conditions matters.
  if (title == nullptr || !title->is_string() || subtitle == nullptr || !subtitle->is_string() ||
      (color != nullptr && !color->is_string() && !color->is_null()) || pinned == nullptr ||
      !pinned->is_boolean() || order == nullptr ||
      !whole_number(*order, std::numeric_limits<std::uint32_t>::max()) ||
      (revision != nullptr && !whole_number(*revision, std::numeric_limits<std::uint64_t>::max()))) {
    refuse(name);
  }
  // The revision is the terminals' to set, so it is not passed on.
  host::Json checked{{"name", *title}, {"subtitle", *subtitle}, {"pinned", *pinned}, {"order", *order}};
  // A null color is left out just like a missing one: color null with revision 9 gives a result
  // holding only name, subtitle, pinned and order.
  if (color != nullptr && color->is_string()) checked["color"] = *color;
  return checked;
}

}  // namespace quenda::bridge
