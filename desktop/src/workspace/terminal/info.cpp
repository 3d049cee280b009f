/*
 * Turns terminal records into JSON and reads a presentation back from it. Outgoing records pass
 * through one set of templates, instantiated once for the pages' JSON type and once for
 * nlohmann::json, so both forms carry the same members and values. A full descriptor nests the
 * view and, when there is one, the presentation. Incoming presentations are checked for shape
 * first, then copied, then checked against the limits, and a single failure rejects the whole
 * value. Nothing here keeps state between calls apart from a constant set of member names.
 */
#include "workspace/terminal/info.h"

#include <set>

#include "lib/utf8.h"

namespace quenda::terminal {

namespace {

// Number of characters of valid UTF-8 text.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // Continuation bytes have the form 10xxxxxx, so only the first byte of each character counts:
    // "é" (C3 A9) adds 1, not 2.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Whether the text holds a C0 or C1 control character.
bool holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

// The limit is in bytes, which equals characters here because only ASCII is accepted. An empty
// colour passes.
bool valid_color(std::string_view color) {
  if (color.size() > kPresentationColorBytes) return false;
  for (char c : color) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '#' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// A whole number from 0 up, however the JSON reader stored it.
bool is_count(const host::Json& value) {
  // A non-negative number can be held as signed, for instance when built from an int.
  // Floating-point values fail, even 3.0.
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

template <class JsonType>
JsonType view_of(const TerminalView& view) {
  JsonType value;
  // The pages' form keeps the order of these assignments, so moving one changes that output.
  value["id"] = view.id;
  value["cols"] = view.cols;
  value["rows"] = view.rows;
  value["owner"] = view.remote ? "remote" : "local";
  value["leaseId"] = view.lease_id;
  value["revision"] = view.revision;
  return value;
}

template <class JsonType>
JsonType presentation_of(const TerminalPresentation& presentation) {
  JsonType value;
  value["name"] = presentation.name;
  value["subtitle"] = presentation.subtitle;
  value["color"] = presentation.color ? JsonType(*presentation.color) : JsonType(nullptr);
  value["pinned"] = presentation.pinned;
  value["order"] = presentation.order;
  value["revision"] = presentation.revision;
  return value;
}

template <class JsonType>
JsonType info_of(const TerminalInfo& info) {
  JsonType value;
  value["id"] = info.id;
  value["tag"] = info.tag;
  value["cwd"] = info.cwd;
  // The JSON library throws when it serialises a string that is not valid UTF-8, so the shell text
  // is made valid first.
  value["shell"] = lossy_utf8(info.shell);
  value["shellFlavor"] = flavor_word(info.shell_flavor);
  value["pid"] = info.pid ? JsonType(*info.pid) : JsonType(nullptr);
  value["alive"] = info.alive;
  value["exitCode"] = info.exit_code ? JsonType(*info.exit_code) : JsonType(nullptr);
  value["cols"] = info.cols;
  value["rows"] = info.rows;
  value["view"] = view_of<JsonType>(info.view);
  // Left out entirely when absent, unlike pid and exitCode, which are written as null.
  if (info.presentation) value["presentation"] = presentation_of<JsonType>(*info.presentation);
  return value;
}

}  // namespace

std::optional<TerminalPresentation> read_presentation(const host::Json& value) {
  if (!value.is_object()) return std::nullopt;
  static const std::set<std::string> known{"name",   "subtitle", "color",
                                           "pinned", "order",    "revision"};
  for (const auto& [key, member] : value.items()) {
    if (!known.contains(key)) return std::nullopt;
  }
  auto name = value.find("name");
  auto subtitle = value.find("subtitle");
  auto pinned = value.find("pinned");
  auto order = value.find("order");
  if (name == value.end() || !name->is_string() || subtitle == value.end() ||
      !subtitle->is_string() || pinned == value.end() || !pinned->is_boolean() ||
      order == value.end() || !is_count(*order)) {
    return std::nullopt;
  }
  auto color = value.find("color");
  // A missing colour and a null one are equivalent: both leave the field empty.
  if (color != value.end() && !color->is_null() && !color->is_string()) return std::nullopt;
  auto revision = value.find("revision");
  // The revision is checked but not copied, so the result keeps 0 whatever was sent.
  if (revision != value.end() && !is_count(*revision)) return std::nullopt;

  TerminalPresentation presentation;
  presentation.name = name->get<std::string>();
  presentation.subtitle = subtitle->get<std::string>();
  if (color != value.end() && color->is_string()) presentation.color = color->get<std::string>();
  presentation.pinned = pinned->get<bool>();
  // Compared at 64 bits before narrowing: 4294967297 cast first would become 1 and pass the limit.
  std::uint64_t order_value = order->get<std::uint64_t>();
  if (order_value > kPresentationOrderMax) return std::nullopt;
  presentation.order = static_cast<std::uint32_t>(order_value);

  if (character_count(presentation.name) > kPresentationNameChars ||
      character_count(presentation.subtitle) > kPresentationSubtitleChars ||
      holds_control(presentation.name) || holds_control(presentation.subtitle) ||
      (presentation.color && !valid_color(*presentation.color))) {
    return std::nullopt;
  }
  return presentation;
}

host::Json view_json(const TerminalView& view) { return view_of<host::Json>(view); }
host::Json info_json(const TerminalInfo& info) { return info_of<host::Json>(info); }
nlohmann::json view_value(const TerminalView& view) { return view_of<nlohmann::json>(view); }
nlohmann::json info_value(const TerminalInfo& info) { return info_of<nlohmann::json>(info); }

}  // namespace quenda::terminal
